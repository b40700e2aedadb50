// SPDX-License-Identifier: MIT
// The three exported checks end to end, through the shared library's functions only,
// against loopback HTTPS servers (the legacy endpoint over HTTPS, its default).
#include "support/loopbackserver.h"
#include "support/testsecrets.h"
#include "support/workerkinds.h"
#include "vaviradur.h"
#include "wirecheck.h"

#include <QtTest>

namespace {

// The library gets these three values in initTestCase() and check() verifies with the same ones,
// so a signature passes only if the library signed with what it was given.
const QString AppId = TestSecrets::Of(TestSecrets::Set::Delta).appId;
const QString SecretId = TestSecrets::Of(TestSecrets::Set::Delta).secretId;
const QString SecretKey = TestSecrets::Of(TestSecrets::Set::Delta).secretKey;

} // namespace

// The slots share the library's process-wide settings, and Qt Test runs them in declaration order.
// The signature has to be chosen before check() runs the first cloud check, and
// signatureFixedByFirstCheck() holds only after it.
class tst_ExportedChecks : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void signatureChosenBeforeFirstCheck();
    void check_data();
    void check();
    void signatureFixedByFirstCheck();

private:
    // With two servers, a request sent to the wrong endpoint shows up as a missing one, since
    // check() counts requests on the server its row belongs to.
    LoopbackServer cloud{&TestCertificates::Trusted().server};
    LoopbackServer legacy{&TestCertificates::Trusted().server};
};

void tst_ExportedChecks::initTestCase()
{
    QVERIFY(cloud.Start());
    QVERIFY(legacy.Start());
    QCOMPARE(KX_ConfigureTencentFaceApp(cloud.HostPort(), legacy.HostPort(), false, 0), RSLT_OK);
    KX_InitTencentFaceApp(AppId, SecretId, SecretKey, false);
}

void tst_ExportedChecks::signatureChosenBeforeFirstCheck()
{
    QCOMPARE(KX_SetTencentCloudSignature(QStringLiteral("hmacsha256")), RSLT_FAILED); // names match exactly
    QCOMPARE(KX_SetTencentCloudSignature(QString()), RSLT_FAILED);
    // Until a check has run, a later choice replaces an earlier one. TC3 has to come last here,
    // because check() verifies the cloud requests as TC3.
    QCOMPARE(KX_SetTencentCloudSignature(QStringLiteral("HmacSHA256")), RSLT_OK);
    QCOMPARE(KX_SetTencentCloudSignature(QStringLiteral("TC3-HMAC-SHA256")), RSLT_OK);
}

void tst_ExportedChecks::signatureFixedByFirstCheck()
{
    // A different scheme is refused now, while naming the one in force still succeeds and an
    // unknown name stays RSLT_FAILED. Run without check(), this first call would return RSLT_OK.
    QCOMPARE(KX_SetTencentCloudSignature(QStringLiteral("HmacSHA256")), RSLT_REJECTED);
    QCOMPARE(KX_SetTencentCloudSignature(QStringLiteral("TC3-HMAC-SHA256")), RSLT_OK);
    QCOMPARE(KX_SetTencentCloudSignature(QStringLiteral("TC3")), RSLT_FAILED);
}

// The reply column is both the body served and the message expected back.
void tst_ExportedChecks::check_data()
{
    QTest::addColumn<WorkerKind>("kind");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<int>("result");
    QTest::addColumn<double>("score");

    QTest::newRow("legacy/success") << WorkerKind::Legacy << QByteArray(R"({"code":0,"data":{"similarity":80.5}})")
                                    << int(RSLT_OK) << 80.5;
    QTest::newRow("legacy/face-detect-failed") << WorkerKind::Legacy << QByteArray(R"({"code":-1101,"message":"m"})")
                                               << int(RSLT_FACE_DETECT_FAILED) << 0.0;
    QTest::newRow("legacy/rejected") << WorkerKind::Legacy << QByteArray(R"({"code":14})") << int(RSLT_REJECTED) << 0.0;
    QTest::newRow("compare/success") << WorkerKind::Compare
                                         << QByteArray(R"({"Response":{"Score":75.25,"RequestId":"c1"}})")
                                         << int(RSLT_OK) << 75.25;
    QTest::newRow("compare/no-face")
        << WorkerKind::Compare
        << QByteArray(R"({"Response":{"Error":{"Code":"InvalidParameterValue.NoFaceInPhoto","Message":"m"},"RequestId":"c2"}})")
        << int(RSLT_NO_FACE) << 0.0;
    QTest::newRow("live/success") << WorkerKind::Live << QByteArray(R"({"Response":{"Score":99,"RequestId":"l1"}})")
                                      << int(RSLT_OK) << 99.0;
    QTest::newRow("live/service-error")
        << WorkerKind::Live << QByteArray(R"({"Response":{"Error":{"Code":"ResourceInsufficient","Message":"m"}}})")
        << int(RSLT_SERVICE_ERROR) << 0.0;
    QTest::newRow("live/not-json") << WorkerKind::Live << QByteArray("<html></html>") << int(RSLT_FAILED) << 0.0;
}

void tst_ExportedChecks::check()
{
    QFETCH(WorkerKind, kind);
    QFETCH(QByteArray, reply);
    QFETCH(int, result);
    QFETCH(double, score);

    const CheckKind& row = KindOf(kind);
    LoopbackServer& server = row.Legacy() ? legacy : cloud;
    server.SetReply(200, reply);
    server.ClearRecords();
    RecordingLog log;
    // Both outputs start at values no row expects, so a check that leaves either one unwritten
    // fails, also on the error rows that expect score 0.
    QString message = QStringLiteral("left over");
    double gotScore = -1;
    const QString urlA = QStringLiteral("https://a/1.jpg");
    const QString urlB = QStringLiteral("https://b/2.jpg");
    const EN_VAVirAdur_RSLT got = CheckOf(kind)(row.Request(urlA, urlB), message, gotScore);
    QCOMPARE(int(got), result);
    QCOMPARE(gotScore, score);
    // The message is the whole reply body, not its message member: legacy/face-detect-failed
    // expects the full JSON text, not "m".
    QCOMPARE(message, QString::fromUtf8(reply));

    QCOMPARE(server.Requests().size(), 1);
    const RecordedRequest sent = server.Requests().first();
    if (row.Legacy()) {
        QCOMPARE(sent.path, QStringLiteral("/face/compare"));
        const ReferenceSigner::LegacyToken token = ReferenceSigner::ReadLegacyToken(sent.Header("authorization"), SecretKey);
        QVERIFY(token.wellFormed && token.digestMatches);
        QCOMPARE(token.appId, AppId);
        QCOMPARE(token.secretId, SecretId);
    } else {
        // TC3-signed by default, with the service's member names in a JSON body.
        qint64 timestamp = 0;
        WireCheck::VerifyTc3(sent, row.action, SecretId, SecretKey, &timestamp);
        // A failed QCOMPARE or QVERIFY in a helper returns from the helper only, so the caller has
        // to stop by itself.
        if (QTest::currentTestFailed())
            return;
        // A live check sends the first address alone. Comparing whole objects also catches surplus
        // members, whatever their order.
        QJsonObject expected{{QStringLiteral("Url"), urlA}};
        if (row.shape == RequestShape::Pair)
            expected = {{QStringLiteral("UrlA"), urlA}, {QStringLiteral("UrlB"), urlB}};
        QCOMPARE(QJsonDocument::fromJson(sent.body).object(), expected);
    }

    QString problem;
    const LogLines lines = WireCheck::Unwrap(log.Lines(), row.Source(), &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QVERIFY(!lines.isEmpty());
    // Every row is served with HTTP 200, so this first line is the same for error replies, and for
    // live checks as well as comparisons.
    QCOMPARE(lines.first(), qMakePair(6, QStringLiteral("人脸比对网络请求返回码0,网络状态码：200")));
}

QTEST_GUILESS_MAIN(tst_ExportedChecks)
#include "tst_exportedchecks.moc"
