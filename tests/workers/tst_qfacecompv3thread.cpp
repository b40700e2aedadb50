// SPDX-License-Identifier: MIT
// The TC3-signed CompareFace worker against a loopback HTTPS server: the JSON body
// and headers on the wire, the signature recomputed from the recorded bytes, the
// signature headers replaced on every call, and what the worker makes of the reply.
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

// 2026-03-01T23:59:59.500Z, then 2026-03-02T00:00:00.734Z.
const qint64 LateInTheDayMs = Q_INT64_C(1772409599500);
const qint64 NextDayMs = LateInTheDayMs + 1234;

// Raw string literals stay out of macros, where moc cannot read them.
QString Text(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

int Compare(const QString& request)
{
    QString message;
    double score = -1;
    return CallWorker(WorkerKind::Tc3, request, message, score);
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
    void replyWithoutLogSink_data() { reply_data(); }
    void replyWithoutLogSink();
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
    WireCheck::VerifyTc3(sent, KindOf(WorkerKind::Tc3).action, secretId, secretKey, timestamp);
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

// The reply is read by the cloud reply rules, and message hands back the reply text.
void tst_QFaceCompV3Thread::reply_data()
{
    WorkerCases::AddCloudReplyRows({WorkerKind::Tc3});
}

void tst_QFaceCompV3Thread::reply()
{
    const QString request = Text(R"({"urlA":"https://a/1.jpg","urlB":"https://b/2.jpg"})");
    WorkerCases::Reply(server, WorkerKind::Tc3, request, true);
}

void tst_QFaceCompV3Thread::replyWithoutLogSink()
{
    WorkerCases::Reply(server, WorkerKind::Tc3, QStringLiteral("{}"), false);
}

// No reply text comes back, so message is empty like the other checks'.
void tst_QFaceCompV3Thread::timeout()
{
    WorkerCases::Timeout(server, WorkerKind::Tc3, QStringLiteral("{}"));
}

QTEST_GUILESS_MAIN(tst_QFaceCompV3Thread)
#include "tst_qfacecompv3thread.moc"
