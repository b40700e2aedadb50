// SPDX-License-Identifier: MIT
// The legacy face comparison worker against a loopback server: the request on the
// wire with its token checked independently, and the verdict and log lines of every
// kind of reply. Built twice: over plain HTTP and over HTTPS with a trusted test CA.
#include "call/credentialstore.h"
#include "signing/pinnedclock.h"
#include "support/loopbackserver.h"
#include "support/testsecrets.h"
#include "vaviradur.h"
#include "workercases.h"
#include "call/servicehosts.h"

#include <QDateTime>
#include <QtTest>

namespace {

// Raw string literals stay out of macros, where moc cannot read them.
QString Text(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

// The first log line expected for every reply with HTTP 200, even when its body cannot be read.
const QString IntakeOk = QStringLiteral("人脸比对网络请求返回码0,网络状态码：200");
const qint64 NewYear2026Ms = Q_INT64_C(1767225600000);
// One day more than the 864000 seconds, or ten days, that a token is valid.
const qint64 ElevenDaysMs = Q_INT64_C(11) * 86400 * 1000;

#ifdef LEGACY_OVER_HTTPS
const TestPki::KeyPair* ServerCertificate()
{
    return &TestCertificates::Trusted().server;
}
#else
// Without a certificate the loopback server speaks plain HTTP. This has to agree with plainHttp in
// initTestCase(), which hangs on the same macro.
const TestPki::KeyPair* ServerCertificate()
{
    return nullptr;
}
#endif

// Runs one legacy check and returns only its result code, for tests that look at the request. The
// reply has to be set on the server beforehand.
int Compare(const QString& request)
{
    QString message;
    double score = -1;
    return CallWorker(WorkerKind::Legacy, request, message, score);
}

} // namespace

// All slots share one loopback server and the process-wide credential store, so each sets the
// credentials, the reply or the cleared records it depends on. The token test has to stay the
// first after initTestCase(): it needs a process that has made no check yet, and it counts
// requests from the server's start. The later slots look at the request body and headers, then at
// the verdict and log lines for each reply, with and without a log sink, and last at the timeout.
class tst_QFaceCompThread : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void tokenIsMadeForEveryRequest();
    void request_data();
    void request();
    void reply_data();
    void reply();
    // Qt Test finds a slot's rows by the suffix _data, so this forwards to the same table and both
    // slots run the same replies.
    void replyWithoutLogSink_data() { reply_data(); }
    void replyWithoutLogSink();
    void timeout();

private:

    LoopbackServer server{ServerCertificate()};
};

void tst_QFaceCompThread::initTestCase()
{
    QVERIFY(WireCheck::UseCodePageAsLocalEncoding());
    QVERIFY(server.Start());
#ifdef LEGACY_OVER_HTTPS
    const bool plainHttp = false;
#else
    const bool plainHttp = true;
#endif
    // The cloud host stays empty because only legacy checks are made here. The scheme has to match
    // the server, or no request would get through.
    QCOMPARE(ServiceHosts::Configure(QString(), server.HostPort(), plainHttp, 0), 0);
}

// Runs first, so its first call is the first check of the process, made before any
// credentials were stored.
void tst_QFaceCompThread::tokenIsMadeForEveryRequest()
{
    CredentialStore::ResetForTesting();
    server.SetReply(200, R"({"code":0,"data":{"similarity":50}})");
    const TestSecrets::Credential& wideId = TestSecrets::Of(TestSecrets::Set::WideId);
    {
        // The clock is pinned for this block only and is released before the later one is set up,
        // so the two never overlap.
        PinnedClock clock(NewYear2026Ms);
        QCOMPARE(Compare(QStringLiteral("first")), 0);
        // A check made without stored credentials still sends a well-formed token, with both ids
        // empty.
        const ReferenceSigner::LegacyToken empty = ReferenceSigner::ReadLegacyToken(server.LastRequest().Header("authorization"), QString());
        QVERIFY2(empty.wellFormed, empty.plainText.constData());
        QVERIFY(empty.digestMatches);
        QCOMPARE(empty.appId, QString());
        QCOMPARE(empty.secretId, QString());
        QCOMPARE(empty.now, NewYear2026Ms / 1000);
        // With the pinned time this is 1767225600 + 864000 = 1768089600.
        QCOMPARE(empty.expiry, NewYear2026Ms / 1000 + 864000);

        // Credentials stored after the first call reach the next request.
        CredentialStore::Store(wideId.appId, wideId.secretId, wideId.secretKey, true);
        // The clock has not moved since the first call, so a token cached by time would still
        // carry the empty ids and fail here.
        QCOMPARE(Compare(QStringLiteral("second")), 0);
        const ReferenceSigner::LegacyToken first = ReferenceSigner::ReadLegacyToken(server.LastRequest().Header("authorization"),
                                                                        wideId.secretKey);
        QVERIFY2(first.wellFormed, first.plainText.constData());
        QVERIFY(first.digestMatches);
        QCOMPARE(first.appId, wideId.appId);
        QCOMPARE(first.secretId, wideId.secretId);
        QCOMPARE(first.now, NewYear2026Ms / 1000);
    }

    // Eleven days on, past the validity of any earlier token, with replaced credentials.
    const TestSecrets::Credential& bravo = TestSecrets::Of(TestSecrets::Set::Bravo);
    CredentialStore::Store(bravo.appId, bravo.secretId, bravo.secretKey, true);
    // The time is now 1767225600 + 950400 = 1768176000, a day past the first token's expiry of
    // 1768089600. Reusing an earlier token would show in the ids as well as in the times.
    PinnedClock later(NewYear2026Ms + ElevenDaysMs);
    QCOMPARE(Compare(QStringLiteral("third")), 0);
    const RecordedRequest third = server.LastRequest();
    QCOMPARE(third.HeaderCount("authorization"), 1);
    const ReferenceSigner::LegacyToken token = ReferenceSigner::ReadLegacyToken(third.Header("authorization"), bravo.secretKey);
    QVERIFY2(token.wellFormed, token.plainText.constData());
    QVERIFY(token.digestMatches);
    QCOMPARE(token.appId, bravo.appId);
    QCOMPARE(token.secretId, bravo.secretId);
    QCOMPARE(token.now, (NewYear2026Ms + ElevenDaysMs) / 1000);
    QCOMPARE(token.expiry, token.now + 864000);
    // The records were never cleared, so this also proves that each of the three calls sent
    // exactly one request.
    QCOMPARE(server.Requests().size(), 3);
}

// The worker has to pass its request text on as it is, so these rows include texts that are no
// valid form.
void tst_QFaceCompThread::request_data()
{
    QTest::addColumn<QString>("request");

    QTest::newRow("form-body") << QStringLiteral("appid=1250011111&image_a=https%3A%2F%2Fa.example%2F1.jpg&image_b=x");
    // The body is not examined: JSON goes out unchanged and still under the form content type.
    QTest::newRow("json-body-not-read") << Text(R"({"appid":"1","urlA":"a","urlB":"b"})");
    // Leading and trailing blanks and the newline have to survive, so the text must be neither
    // trimmed nor encoded beyond UTF-8.
    QTest::newRow("non-ascii-and-blanks") << QStringLiteral(" 名前=顔 写真&x=1 \n");
    QTest::newRow("empty-body") << QString();
}

void tst_QFaceCompThread::request()
{
    QFETCH(QString, request);
    const TestSecrets::Credential& wide = TestSecrets::Of(TestSecrets::Set::Wide);
    // The store still holds what an earlier slot or row left, so the credentials are set again for
    // each row.
    CredentialStore::Store(wide.appId, wide.secretId, wide.secretKey, true);
    server.SetReply(200, R"({"code":0})");
    server.ClearRecords();

    // No clock is pinned here, so the token's time is bracketed by readings before and after the
    // call. Both bounds are inclusive, because all of it may happen within one second.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    QCOMPARE(Compare(request), 0);
    const qint64 after = QDateTime::currentSecsSinceEpoch();

    QCOMPARE(server.Requests().size(), 1);
    const RecordedRequest sent = server.LastRequest();
    QCOMPARE(sent.method, QStringLiteral("POST"));
    QCOMPARE(sent.path, QStringLiteral("/face/compare"));
    QCOMPARE(sent.HeaderCount("content-type"), 1);
    QCOMPARE(sent.Header("content-type"), QByteArray("application/x-www-form-urlencoded"));
    QCOMPARE(sent.body, request.toUtf8());

    QCOMPARE(sent.HeaderCount("authorization"), 1);
    const ReferenceSigner::LegacyToken token = ReferenceSigner::ReadLegacyToken(sent.Header("authorization"), wide.secretKey);
    QVERIFY2(token.wellFormed, sent.Header("authorization").constData());
    QVERIFY(token.digestMatches);
    QCOMPARE(token.appId, wide.appId);
    QCOMPARE(token.secretId, wide.secretId);
    QVERIFY(token.now >= before && token.now <= after);
    QCOMPARE(token.expiry - token.now, Q_INT64_C(864000));
    QVERIFY(token.random >= 0 && token.random <= 32767);
}

// The values of a row follow the order of AddReplyColumns(): HTTP status, body, result, score and
// log lines. A readable reply logs the intake line and then its code and message; the score line
// follows only on success.
void tst_QFaceCompThread::reply_data()
{
    WorkerCases::AddReplyColumns();

    QTest::newRow("success") << 200 << QByteArray(R"({"code":0,"message":"OK","data":{"similarity":87.5}})") << 0
                             << 87.5
                             << LogLines{{6, IntakeOk},
                                         {6, QStringLiteral("TCS_tencent人脸比对,code：0, Msg:OK")},
                                         {6, QStringLiteral("TCS_tencent人脸比对,scroe：87.5")}};
    // The caller gets the score in full, 0.123456789, while the log rounds it to six significant
    // digits, 0.123457.
    QTest::newRow("score-six-significant-digits")
        << 200 << QByteArray(R"({"code":0,"data":{"similarity":0.123456789}})") << 0 << 0.123456789
        << LogLines{{6, IntakeOk},
                    {6, QStringLiteral("TCS_tencent人脸比对,code：0, Msg:")},
                    {6, QStringLiteral("TCS_tencent人脸比对,scroe：0.123457")}};
    // The same six digits cannot hold 1234567, so the log switches to the exponent form.
    QTest::newRow("score-exponent-form")
        << 200 << QByteArray(R"({"code":0,"data":{"similarity":1234567}})") << 0 << 1234567.0
        << LogLines{{6, IntakeOk},
                    {6, QStringLiteral("TCS_tencent人脸比对,code：0, Msg:")},
                    {6, QStringLiteral("TCS_tencent人脸比对,scroe：1.23457e+06")}};
    QTest::newRow("no-code-is-success")
        << 200 << QByteArray(R"({"data":{"similarity":12.25}})") << 0 << 12.25
        << LogLines{{6, IntakeOk},
                    {6, QStringLiteral("TCS_tencent人脸比对,code：0, Msg:")},
                    {6, QStringLiteral("TCS_tencent人脸比对,scroe：12.25")}};
    // A text that is an integer reads as that integer; other text is no verdict, and the
    // log shows it as it came.
    QTest::newRow("code-as-integer-text")
        << 200 << QByteArray(R"({"code":"15","data":{"similarity":7}})") << -3 << 0.0
        << LogLines{{6, IntakeOk}, {6, QStringLiteral("TCS_tencent人脸比对,code：15, Msg:")}};
    // The log keeps the JSON quotes around "15x", which tells text that is no integer from a
    // number.
    QTest::newRow("code-as-other-text-fails")
        << 200 << QByteArray(R"({"code":"15x","data":{"similarity":7}})") << -1 << 0.0
        << LogLines{{6, IntakeOk}, {6, QStringLiteral("TCS_tencent人脸比对,code：\"15x\", Msg:")}};
    // The code is logged as it came although it gives no verdict. The JSON escape in the message
    // becomes a real newline on parsing, and the log has to show it as a backslash and an n.
    QTest::newRow("code-beyond-int32-fails")
        << 200 << QByteArray(R"({"code":4294967296,"message":"m\n","data":{"similarity":7}})") << -1 << 0.0
        << LogLines{{6, IntakeOk}, {6, QStringLiteral("TCS_tencent人脸比对,code：4294967296, Msg:m\\n")}};
    // Success is logged with code 0 and score 0, since the code inside the array is not looked at.
    QTest::newRow("array-at-top-level-is-success")
        << 200 << QByteArray(R"([{"code":-1101}])") << 0 << 0.0
        << LogLines{{6, IntakeOk},
                    {6, QStringLiteral("TCS_tencent人脸比对,code：0, Msg:")},
                    {6, QStringLiteral("TCS_tencent人脸比对,scroe：0")}};
    QTest::newRow("face-detect-failed")
        << 200 << QByteArray(R"({"code":-1101,"message":"未检测到人脸"})") << int(RSLT_FACE_DETECT_FAILED) << 0.0
        << LogLines{{6, IntakeOk}, {6, QStringLiteral("TCS_tencent人脸比对,code：-1101, Msg:未检测到人脸")}};
    // Each retry code comes with a similarity of 9, which has to be dropped: the score is 0 and no
    // score line is logged. The code is put into both the body and the expected line.
    for (int code : {-1506, -1403, -1308, 13, 15}) {
        QTest::newRow(qPrintable(QStringLiteral("retry-%1").arg(code)))
            << 200 << Text(R"({"code":%1,"message":"later","data":{"similarity":9}})").arg(code).toUtf8()
            << int(RSLT_RETRY) << 0.0
            << LogLines{{6, IntakeOk}, {6, QStringLiteral("TCS_tencent人脸比对,code：%1, Msg:later").arg(code)}};
    }
    QTest::newRow("rejected-14") << 200 << QByteArray(R"({"code":14,"message":"x"})") << int(RSLT_REJECTED) << 0.0
                                 << LogLines{{6, IntakeOk}, {6, QStringLiteral("TCS_tencent人脸比对,code：14, Msg:x")}};
    QTest::newRow("rejected--1102")
        << 200 << QByteArray(R"({"code":-1102,"message":"x"})") << int(RSLT_REJECTED) << 0.0
        << LogLines{{6, IntakeOk}, {6, QStringLiteral("TCS_tencent人脸比对,code：-1102, Msg:x")}};
    // An HTTP error does not keep the body from being read: the verdict comes from the code -1403,
    // not from the status. The 401 in the log is Qt's network error number for an internal server
    // error, not an HTTP status.
    QTest::newRow("http-500-with-json-body")
        << 500 << QByteArray(R"({"code":-1403,"message":"busy"})") << int(RSLT_RETRY) << 0.0
        << LogLines{{6, QStringLiteral("人脸比对网络请求返回码401,网络状态码：500")},
                    {6, QStringLiteral("TCS_tencent人脸比对,code：-1403, Msg:busy")}};
    // Without readable JSON there is no code to report, so the intake line stays the only one.
    QTest::newRow("not-json") << 200 << QByteArray("<html>busy</html>") << -1 << 0.0 << LogLines{{6, IntakeOk}};
    QTest::newRow("empty-body") << 200 << QByteArray() << -1 << 0.0 << LogLines{{6, IntakeOk}};
}

void tst_QFaceCompThread::reply()
{
    WorkerCases::Reply(server, WorkerKind::Legacy, QStringLiteral("image_a=1&image_b=2"), true);
}

void tst_QFaceCompThread::replyWithoutLogSink()
{
    // Same request and rows as reply(), differing only in the last argument, so the verdicts must
    // not depend on a log sink being there.
    WorkerCases::Reply(server, WorkerKind::Legacy, QStringLiteral("image_a=1&image_b=2"), false);
}

void tst_QFaceCompThread::timeout()
{
    WorkerCases::Timeout(server, WorkerKind::Legacy, QStringLiteral("image_a=1"));
}

QTEST_GUILESS_MAIN(tst_QFaceCompThread)
#include "tst_qfacecompthread.moc"
