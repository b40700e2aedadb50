// SPDX-License-Identifier: MIT
// The TC3-signed CompareFace worker against a loopback HTTPS server: the JSON body
// and headers on the wire, the signature recomputed from the recorded bytes, the
// signature headers replaced on every call, and what the worker makes of the reply.
#include "call/credentialstore.h"
#include "signing/pinnedclock.h"
#include "support/loopbackserver.h"
#include "support/testsecrets.h"
#include "support/timelimit.h"
#include "vaviradur.h"
#include "wirecheck.h"
#include "workers/qfacecompv3thread.h"
#include "call/servicehosts.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QtTest>

namespace {

const QString IntakeOk = QStringLiteral("人脸比对网络请求返回码0,网络状态码：200");
const QString Source = QStringLiteral("src/workers/qfacecompv3thread.cpp");
// 2026-03-01T23:59:59.500Z, then 2026-03-02T00:00:00.734Z.
const qint64 LateInTheDayMs = Q_INT64_C(1772409599500);
const qint64 NextDayMs = LateInTheDayMs + 1234;

// Raw string literals stay out of macros, where moc cannot read them.
QString Text(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

int Compare(const QString& request, QString* message = nullptr, double* score = nullptr)
{
    return WireCheck::Run<QFaceCompV3Thread>(request, message, score);
}

} // namespace

class tst_QFaceCompV3Thread : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void request_data();
    void request();
    void signatureHeadersReplacedOnEveryCall();
    void reply_data();
    void reply();
    void timeout();

private:
    // Checks headers and signature of a recorded request; returns its timestamp.
    void VerifySigned(const RecordedRequest& sent, const QString& secretId, const QString& secretKey, qint64* timestamp);

    LoopbackServer server{&TestCertificates::Trusted().server};
};

void tst_QFaceCompV3Thread::initTestCase()
{
    QVERIFY(WireCheck::UseCodePageAsLocalEncoding());
    QVERIFY(server.Start());
    QCOMPARE(ServiceHosts::Configure(server.HostPort(), QString(), false, 0), 0);
}

void tst_QFaceCompV3Thread::VerifySigned(const RecordedRequest& sent, const QString& secretId,
                                         const QString& secretKey, qint64* timestamp)
{
    WireCheck::VerifyTc3(sent, "CompareFace", secretId, secretKey, timestamp);
}

void tst_QFaceCompV3Thread::request_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("third-member-dropped")
        << Text(R"({"urlB":"https://b.example/2.jpg","extra":true,"urlA":"https://a.example/1.jpg"})")
        << QByteArray("{\n    \"UrlA\": \"https://a.example/1.jpg\",\n    \"UrlB\": \"https://b.example/2.jpg\"\n}\n");
    QTest::newRow("not-json") << QStringLiteral("urlA=a&urlB=b")
                              << QByteArray("{\n    \"UrlA\": \"\",\n    \"UrlB\": \"\"\n}\n");
    QTest::newRow("top-level-array") << Text(R"(["urlA","urlB"])")
                                     << QByteArray("{\n    \"UrlA\": \"\",\n    \"UrlB\": \"\"\n}\n");
    QTest::newRow("urlA-a-number") << Text(R"({"urlA":12,"urlB":"b"})")
                                   << QByteArray("{\n    \"UrlA\": \"\",\n    \"UrlB\": \"b\"\n}\n");
    QTest::newRow("non-ascii-urls")
        << Text(R"({"urlA":"https://例え.jp/顔.jpg","urlB":"https://b.example/\u00f6.png"})")
        << QByteArray("{\n    \"UrlA\": \"https://例え.jp/顔.jpg\",\n    \"UrlB\": \"https://b.example/ö.png\"\n}\n");
    QTest::newRow("quotes-and-backslashes")
        << Text(R"({"urlA":"a\"b\\c","urlB":"x&y=%20"})")
        << QByteArray("{\n    \"UrlA\": \"a\\\"b\\\\c\",\n    \"UrlB\": \"x&y=%20\"\n}\n");
}

void tst_QFaceCompV3Thread::request()
{
    QFETCH(QString, request);
    QFETCH(QByteArray, body);

    const TestSecrets::Credential& wide = TestSecrets::Of(TestSecrets::Set::Wide);
    CredentialStore::Store(wide.appId, wide.secretId, wide.secretKey, true);
    server.SetReply(200, R"({"Response":{"Score":1,"RequestId":"r"}})");
    server.ClearRecords();
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    QCOMPARE(Compare(request), 0);
    const qint64 after = QDateTime::currentSecsSinceEpoch();

    QCOMPARE(server.Requests().size(), 1);
    const RecordedRequest sent = server.LastRequest();
    QCOMPARE(sent.body, body);
    qint64 timestamp = 0;
    VerifySigned(sent, wide.secretId, wide.secretKey, &timestamp);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(timestamp >= before && timestamp <= after);
}

// The second call carries its own timestamp and authorization, each once, signed with
// the credentials stored by then; nothing of the first call's headers is left.
void tst_QFaceCompV3Thread::signatureHeadersReplacedOnEveryCall()
{
    server.SetReply(200, R"({"Response":{"Score":1,"RequestId":"r"}})");
    server.ClearRecords();
    const QString request = Text(R"({"urlA":"https://a/1.jpg","urlB":"https://b/2.jpg"})");
    const TestSecrets::Credential& alpha = TestSecrets::Of(TestSecrets::Set::Alpha);
    const TestSecrets::Credential& bravo = TestSecrets::Of(TestSecrets::Set::Bravo);
    qint64 timestamp = 0;
    {
        PinnedClock clock(LateInTheDayMs);
        CredentialStore::Store(alpha.appId, alpha.secretId, alpha.secretKey, true);
        QCOMPARE(Compare(request), 0);
        VerifySigned(server.LastRequest(), alpha.secretId, alpha.secretKey, &timestamp);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(timestamp, LateInTheDayMs / 1000);
        QVERIFY(server.LastRequest().Header("authorization").contains("/2026-03-01/127/tc3_request"));
    }
    PinnedClock clock(NextDayMs);
    CredentialStore::Store(bravo.appId, bravo.secretId, bravo.secretKey, true);
    QCOMPARE(Compare(request), 0);
    VerifySigned(server.LastRequest(), bravo.secretId, bravo.secretKey, &timestamp);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(timestamp, NextDayMs / 1000);
    QVERIFY(server.LastRequest().Header("authorization").contains("/2026-03-02/127/tc3_request"));
    QCOMPARE(server.Requests().size(), 2);
}

void tst_QFaceCompV3Thread::reply_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("result");
    QTest::addColumn<double>("score");
    QTest::addColumn<LogLines>("lines");

    QTest::newRow("success")
        << QByteArray(R"({"Response":{"Score":92.345678,"RequestId":"v1"}})") << 0 << 92.345678
        << LogLines{{6, IntakeOk}, {6, QStringLiteral("TCS_tencentFaceComp,scroe：92.3457,RequestId:v1")}};
    QTest::newRow("service-error")
        << QByteArray(R"({"Response":{"Error":{"Code":"RequestLimitExceeded","Message":"slow down"},"RequestId":"v2"}})")
        << int(RSLT_SERVICE_ERROR) << 0.0
        << LogLines{{6, IntakeOk},
                    {3, QStringLiteral("TCS_tencent人脸比对,code：RequestLimitExceeded, Msg:slow down,reqID:v2.")}};
    QTest::newRow("no-face")
        << QByteArray(R"({"Response":{"Error":{"Code":"InvalidParameterValue.NoFaceInPhoto","Message":"m"},"RequestId":"v3"}})")
        << int(RSLT_NO_FACE) << 0.0
        << LogLines{{6, IntakeOk},
                    {3, QStringLiteral("TCS_tencent人脸比对,code：InvalidParameterValue.NoFaceInPhoto, Msg:m,reqID:v3.")}};
    QTest::newRow("neither-score-nor-error") << QByteArray(R"({"Response":{"RequestId":"v4"}})") << -1 << 0.0
                                             << LogLines{{6, IntakeOk}};
    QTest::newRow("not-json") << QByteArray("gateway timeout") << -1 << 0.0 << LogLines{{6, IntakeOk}};
}

// The reply is read by the cloud reply rules, and message hands back the reply text.
void tst_QFaceCompV3Thread::reply()
{
    QFETCH(QByteArray, body);
    QFETCH(int, result);
    QFETCH(double, score);
    QFETCH(LogLines, lines);

    server.SetReply(200, body);
    RecordingLog log;
    const QString request = Text(R"({"urlA":"https://a/1.jpg","urlB":"https://b/2.jpg"})");
    QString message;
    double gotScore = -1;
    QCOMPARE(Compare(request, &message, &gotScore), result);
    QCOMPARE(gotScore, score);
    QCOMPARE(message, QString::fromUtf8(body));

    QString problem;
    const LogLines got = WireCheck::Unwrap(log.Lines(), Source, &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QVERIFY2(got == lines, qPrintable(WireCheck::Describe(got)));
}

// A reply that does not arrive in time is logged once and ends as -1; no reply text
// comes back, so message is empty like the other checks'.
void tst_QFaceCompV3Thread::timeout()
{
    const int limitMs = 300;
    server.ClearRecords();
    server.Hold();
    QCOMPARE(ServiceHosts::Configure(QString(), QString(), false, limitMs), 0);
    RecordingLog log;
    QString message = QStringLiteral("left over");
    double score = -1;
    QElapsedTimer clock;
    clock.start();
    const int result = Compare(QStringLiteral("{}"), &message, &score);
    const qint64 elapsedMs = clock.elapsed();
    server.Release();
    QCOMPARE(ServiceHosts::Configure(QString(), QString(), false, 30000), 0);

    QCOMPARE(result, -1);
    const QString outside = OutsideTimeLimit(elapsedMs, limitMs);
    QVERIFY2(outside.isEmpty(), qPrintable(outside));
    QCOMPARE(message, QString());
    QCOMPARE(score, 0.0);
    QCOMPARE(server.Requests().size(), 1);
    QString problem;
    const LogLines lines = WireCheck::Unwrap(log.Lines(), Source, &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(lines, LogLines({{6, QStringLiteral("人脸比对网络请求返回码5,网络状态码：0")}}));
}

QTEST_GUILESS_MAIN(tst_QFaceCompV3Thread)
#include "tst_qfacecompv3thread.moc"
