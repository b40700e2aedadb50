// SPDX-License-Identifier: MIT
// The two cloud workers (CompareFace and liveness) against a loopback HTTPS server: with
// the parameter signature chosen, the form on the wire with its signature recomputed from
// the recorded body, the credentials each request carries, and the verdict and log lines
// of every kind of reply for both workers; by default, the TC3-signed JSON request.
#include "call/credentialstore.h"
#include "signing/cloudsignature.h"
#include "support/loopbackserver.h"
#include "support/testsecrets.h"
#include "vaviradur.h"
#include "workercases.h"
#include "call/servicehosts.h"

#include <QDateTime>
#include <QtTest>

#include <functional>

#include <memory>
#include <thread>

namespace {

// Raw string literals stay out of macros, where moc cannot read them.
QString Text(const char* utf8)
{
    // Decodes as UTF-8 whatever the local encoding is, which matters because initTestCase changes
    // that encoding.
    return QString::fromUtf8(utf8);
}

// The line expected first in the log of a successful call; tc3Request compares it together with
// its level.
const QString IntakeOk = QStringLiteral("人脸比对网络请求返回码0,网络状态码：200");

int Check(WorkerKind kind, const QString& request)
{
    QString message;
    // Message and score are dropped here; tests that use this helper look at the result code and
    // at what reached the server.
    double score = -1;
    return CallWorker(kind, request, message, score);
}

QString ValueOf(const FormPairs& pairs, const QString& key)
{
    // The first pair with the key wins and a missing key gives a null string, which QCOMPARE takes
    // as equal to an empty one. Where that difference matters, check the keys with KeysOf as well.
    for (const auto& pair : pairs) {
        if (pair.first == key)
            return pair.second;
    }
    return QString();
}

QStringList KeysOf(const FormPairs& pairs)
{
    // Keeps the order on the wire and any repeated key, so a caller can check both.
    QStringList keys;
    for (const auto& pair : pairs)
        keys << pair.first;
    return keys;
}

} // namespace

class tst_CloudWorkers : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    // QtTest runs the slots in the order they are declared. This test has to stay ahead of the
    // others, which store credentials and make calls that would create the workers of Instance()
    // earlier.
    void secretIdFollowsCredentials_data();
    void secretIdFollowsCredentials();
    void request_data();
    void request();
    void reply_data();
    void reply();
    void replyWithoutLogSink_data() { reply_data(); }
    void replyWithoutLogSink();
    // Borrows the rows of secretIdFollowsCredentials, one for each cloud worker, as
    // furtherWorkerHasItsOwnClaim does; a kind added there joins all three tests.
    void timeout_data() { secretIdFollowsCredentials_data(); }
    void timeout();
    void furtherWorkerHasItsOwnClaim_data() { secretIdFollowsCredentials_data(); }
    void furtherWorkerHasItsOwnClaim();
    void tc3Request_data();
    void tc3Request();

private:

    // One server is shared by the whole run, so a test that counts requests has to clear the
    // records first, and one that needs a certain reply has to set it.
    LoopbackServer server{&TestCertificates::Trusted().server};
};

void tst_CloudWorkers::initTestCase()
{
    QVERIFY(WireCheck::UseCodePageAsLocalEncoding());
    // The server starts before the hosts are configured, because its address is what the workers
    // are pointed at.
    QVERIFY(server.Start());
    QCOMPARE(ServiceHosts::Configure(server.HostPort(), QString(), false, 0), 0);
    // The workers of Instance() sign with the parameter signature; tc3Request makes its own.
    CloudSignature::SetForTesting(CloudSignature::Method::Parameter);
}

void tst_CloudWorkers::secretIdFollowsCredentials_data()
{
    AddWorkerRows({WorkerKind::Compare, WorkerKind::Live});
}

// Runs first for each worker, so the worker is created by a check made before any
// credentials were stored; each request must still carry the id stored at that moment,
// signed with the key of the same moment.
void tst_CloudWorkers::secretIdFollowsCredentials()
{
    QFETCH(WorkerKind, kind);
    // Needed for the second row as well: by then the Compare row has left the WideId credentials
    // in the store.
    CredentialStore::ResetForTesting();
    server.SetReply(200, R"({"Response":{"Score":1,"RequestId":"r"}})");
    // Both workers get this text. The liveness worker takes it whole as its URL, which does no
    // harm here because only the id and the signature are looked at.
    const QString request = Text(R"({"urlA":"https://a.example/1.jpg","urlB":"https://b.example/2.jpg"})");

    // The first step has no credentials, so nothing is stored for it. The later two differ in id
    // and key, so a worker that kept the values of an earlier step would be caught by the id, the
    // signature or both.
    const QList<TestSecrets::Credential> steps{
        {}, TestSecrets::Of(TestSecrets::Set::Alpha), TestSecrets::Of(TestSecrets::Set::WideId)};
    for (const TestSecrets::Credential& step : steps) {
        if (!step.secretId.isEmpty())
            CredentialStore::Store(QStringLiteral("app"), step.secretId, step.secretKey, true);
        QCOMPARE(Check(kind, request), 0);
        const FormPairs pairs = WireCheck::DecodeForm(server.LastRequest().body);
        // Counted first, because ValueOf gives the same answer for a missing SecretId and for the
        // empty one expected in the first step.
        QCOMPARE(KeysOf(pairs).count(QStringLiteral("SecretId")), 1);
        QCOMPARE(ValueOf(pairs, QStringLiteral("SecretId")), step.secretId);
        QCOMPARE(ValueOf(pairs, QStringLiteral("Signature")),
                 ReferenceSigner::ParameterSignature(QStringLiteral("127.0.0.1"), pairs, step.secretKey));
    }
}

void tst_CloudWorkers::request_data()
{
    QTest::addColumn<WorkerKind>("kind");
    QTest::addColumn<QString>("request");
    QTest::addColumn<FormPairs>("leading"); // the pairs before "RequestClient"

    const QString a = QStringLiteral("https://a.example/1.jpg");
    const QString b = QStringLiteral("https://b.example/2.jpg");
    QTest::newRow("compare/two-urls")
        << WorkerKind::Compare << Text(R"({"urlA":"%1","urlB":"%2"})").arg(a, b)
        << FormPairs{{"UrlA", a}, {"UrlB", b}};
    // The members come in another order and bring an Action of their own. The form must still have
    // UrlA before UrlB, and request() checks that Action remains the one of the kind.
    QTest::newRow("compare/other-members-dropped")
        << WorkerKind::Compare << Text(R"({"urlB":"%2","Action":"DetectLiveFace","urlA":"%1","x":1})").arg(a, b)
        << FormPairs{{"UrlA", a}, {"UrlB", b}};
    // A missing member is sent as an empty pair, not left out, so the form has the same keys for
    // every Compare request. A number or a text that is not JSON ends the same way.
    QTest::newRow("compare/urlB-missing")
        << WorkerKind::Compare << Text(R"({"urlA":"%1"})").arg(a) << FormPairs{{"UrlA", a}, {"UrlB", ""}};
    QTest::newRow("compare/urlB-a-number")
        << WorkerKind::Compare << Text(R"({"urlA":"%1","urlB":7})").arg(a)
        << FormPairs{{"UrlA", a}, {"UrlB", ""}};
    QTest::newRow("compare/not-json")
        << WorkerKind::Compare << QStringLiteral("urlA=%1").arg(a) << FormPairs{{"UrlA", ""}, {"UrlB", ""}};
    // The & and = inside the URL must not split the pair, and "%20" and "+" must come back as they
    // were typed, not as blanks.
    QTest::newRow("compare/reserved-characters-raw")
        << WorkerKind::Compare << Text(R"({"urlA":"https://a/?x=1&y=%20+z","urlB":"b c#d"})")
        << FormPairs{{"UrlA", "https://a/?x=1&y=%20+z"}, {"UrlB", "b c#d"}};
    QTest::newRow("compare/non-ascii-urls")
        << WorkerKind::Compare << Text(R"({"urlA":"https://例え.jp/顔.jpg","urlB":"https://b.example/ö é.png"})")
        << FormPairs{{"UrlA", QStringLiteral("https://例え.jp/顔.jpg")}, {"UrlB", QStringLiteral("https://b.example/ö é.png")}};
    QTest::newRow("compare/escaped-non-ascii")
        << WorkerKind::Compare << Text(R"({"urlA":"https://a/\u9854.jpg","urlB":"\ud83d\ude00"})")
        << FormPairs{{"UrlA", QStringLiteral("https://a/顔.jpg")}, {"UrlB", QStringLiteral("😀")}};

    QTest::newRow("live/url") << WorkerKind::Live << a << FormPairs{{"Url", a}};
    // The liveness request is the URL itself, so JSON text goes out whole, braces included.
    QTest::newRow("live/json-text-not-parsed")
        << WorkerKind::Live << Text(R"({"urlA":"%1"})").arg(a)
        << FormPairs{{"Url", Text(R"({"urlA":"%1"})").arg(a)}};
    QTest::newRow("live/reserved-characters-raw")
        << WorkerKind::Live << QStringLiteral("https://a/?x=1&y=%20+z=") << FormPairs{{"Url", "https://a/?x=1&y=%20+z="}};
    // The URL is not trimmed: the blanks and the line break at its ends are sent and signed too.
    QTest::newRow("live/blanks-kept") << WorkerKind::Live << QStringLiteral(" https://a/1.jpg \n")
                                          << FormPairs{{"Url", " https://a/1.jpg \n"}};
    QTest::newRow("live/non-ascii-url") << WorkerKind::Live << QStringLiteral("https://例え.jp/顔.jpg")
                                            << FormPairs{{"Url", QStringLiteral("https://例え.jp/顔.jpg")}};
    QTest::newRow("live/empty") << WorkerKind::Live << QString() << FormPairs{{"Url", ""}};
}

void tst_CloudWorkers::request()
{
    QFETCH(WorkerKind, kind);
    QFETCH(QString, request);
    QFETCH(FormPairs, leading);

    // Id and key both lie outside ASCII, so the signature matches only if both are taken as UTF-8.
    const TestSecrets::Credential& wide = TestSecrets::Of(TestSecrets::Set::Wide);
    CredentialStore::Store(wide.appId, wide.secretId, wide.secretKey, true);
    server.SetReply(200, R"({"Response":{"Score":1,"RequestId":"r"}})");
    server.ClearRecords();
    // The clock is read on both sides of the call, so the form's timestamp can be held to an exact
    // range in whole seconds, with no tolerance to choose.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    QCOMPARE(Check(kind, request), 0);
    const qint64 after = QDateTime::currentSecsSinceEpoch();

    QCOMPARE(server.Requests().size(), 1);
    const RecordedRequest sent = server.LastRequest();
    QCOMPARE(sent.method, QStringLiteral("POST"));
    QCOMPARE(sent.path, QStringLiteral("/"));
    QCOMPARE(sent.HeaderCount("content-type"), 1);
    QCOMPARE(sent.Header("content-type"), QByteArray("application/x-www-form-urlencoded"));
    QVERIFY2(WireCheck::IsWellFormedForm(sent.body), sent.body.constData());

    const FormPairs pairs = WireCheck::DecodeForm(sent.body);
    // The whole key list is compared in order: two leading pairs and eight fixed ones make ten for
    // Compare, one and eight make nine for liveness. A pair that is added, repeated or moved fails
    // here.
    QStringList keys;
    for (const auto& pair : leading)
        keys << pair.first;
    keys << "RequestClient" << "Action" << "SecretId" << "SignatureMethod" << "Version" << "Timestamp" << "Nonce"
         << "Signature";
    QCOMPARE(KeysOf(pairs), keys);
    QCOMPARE(pairs.mid(0, leading.size()), leading);
    QCOMPARE(ValueOf(pairs, "RequestClient"), QStringLiteral("SDK_PYTHON_3.0.60"));
    QCOMPARE(ValueOf(pairs, "Action"), QString::fromLatin1(KindOf(kind).action));
    QCOMPARE(ValueOf(pairs, "SecretId"), wide.secretId);
    QCOMPARE(ValueOf(pairs, "SignatureMethod"), QStringLiteral("HmacSHA256"));
    QCOMPARE(ValueOf(pairs, "Version"), QStringLiteral("2018-03-01"));

    const QString timestamp = ValueOf(pairs, "Timestamp");
    QVERIFY(QRegularExpression(QStringLiteral("^[1-9][0-9]*$")).match(timestamp).hasMatch());
    QVERIFY(timestamp.toLongLong() >= before && timestamp.toLongLong() <= after);
    // Accepts 0 to 99999 without leading zeros: "0" and "40213" pass, "007" does not.
    QVERIFY(QRegularExpression(QStringLiteral("^(0|[1-9][0-9]{0,4})$")).match(ValueOf(pairs, "Nonce")).hasMatch());

    const QString signature = ValueOf(pairs, "Signature");
    // An HMAC-SHA256 is 32 bytes, which Base64 writes as 44 characters, padding included. A
    // shorter value would point to lost padding or to a hash of another size.
    QCOMPARE(signature.size(), 44);
    // Recomputed from the pairs as they arrived, so a value altered between signing and sending
    // shows up as a mismatch.
    QCOMPARE(signature, ReferenceSigner::ParameterSignature(QStringLiteral("127.0.0.1"), pairs, wide.secretKey));
}

void tst_CloudWorkers::reply_data()
{
    WorkerCases::AddCloudReplyRows({WorkerKind::Compare, WorkerKind::Live});
}

void tst_CloudWorkers::reply()
{
    QFETCH(WorkerKind, kind);

    const TestSecrets::Credential& charlie = TestSecrets::Of(TestSecrets::Set::Charlie);
    CredentialStore::Store(charlie.appId, charlie.secretId, charlie.secretKey, true);
    WorkerCases::Reply(server, kind, Text(R"({"urlA":"https://a/1.jpg","urlB":"https://b/2.jpg"})"), true);
}

void tst_CloudWorkers::replyWithoutLogSink()
{
    QFETCH(WorkerKind, kind);
    WorkerCases::Reply(server, kind, QStringLiteral("https://a/1.jpg"), false);
}

void tst_CloudWorkers::timeout()
{
    QFETCH(WorkerKind, kind);
    WorkerCases::Timeout(server, kind, QStringLiteral("https://a/1.jpg"));
}

// A second worker of a kind beside Instance()'s has its own claim, thread and connection:
// while Instance()'s call is in flight (and refused a second call), the further worker
// serves a call of its own, both requests at the server at once.
template <typename Worker>
void CheckFurtherWorker(LoopbackServer& server, WorkerKind kind, const QString& request)
{
    // Declared before the threads and destroyed after both are joined, so the second call cannot
    // outlive its worker.
    std::unique_ptr<Worker> further(new Worker(nullptr));
    // Both start at 1, so a call that left no result cannot pass for a success, which is 0.
    int first = 1;
    int second = 1;
    std::thread firstCall([&] { first = Check(kind, request); });
    // The result is kept and checked only after the joins. A failing QVERIFY returns from the
    // function at once, and destroying a std::thread that is still joinable ends the process.
    const bool firstInFlight = server.WaitForRequests(1);
    QString message;
    double score = 0;
    // RunClaimed and not RunAndWait: callers of the Compare kind wait their turn, so RunAndWait
    // would block here on the first call, which cannot finish until the server is released further
    // down.
    const int refused = Worker::Instance()->RunClaimed(request, message, score);
    // Needs a thread of its own, because the call blocks until its reply comes and this function
    // has yet to see both requests arrive and release them.
    std::thread secondCall([&] {
        QString m;
        double s = 0;
        second = further->RunClaimed(request, m, s);
    });
    const bool bothInFlight = server.WaitForRequests(2);
    // Has to come before the joins: both calls are waiting for replies that the server holds back,
    // so joining first would wait for calls that cannot be answered.
    server.Release();
    firstCall.join();
    secondCall.join();

    QVERIFY(firstInFlight);
    QCOMPARE(refused, int(RSLT_RETRY));
    QVERIFY(bothInFlight);
    QCOMPARE(first, 0);
    QCOMPARE(second, 0);
    // One connection for each worker: the further worker must not share that of Instance().
    QCOMPARE(server.ConnectionCount(), 2);
}

void tst_CloudWorkers::furtherWorkerHasItsOwnClaim()
{
    QFETCH(WorkerKind, kind);
    Check(kind, QStringLiteral("https://a/1.jpg")); // Instance() made and connected first
    server.SetReply(200, R"({"Response":{"Score":1,"RequestId":"r"}})");
    // Clears the record of the warm-up call above; otherwise the wait for one request would be met
    // before the first call had been sent.
    server.ClearRecords();
    // Only now, since the warm-up call needs an answer to finish.
    server.Hold();
    const QString request = Text(R"({"urlA":"https://a.example/1.jpg","urlB":"https://b.example/2.jpg"})");
    WithWorker(kind, [&](auto tag) { CheckFurtherWorker<typename decltype(tag)::type>(server, kind, request); });
    server.Release();
}

void tst_CloudWorkers::tc3Request_data()
{
    QTest::addColumn<WorkerKind>("kind");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QByteArray>("body"); // exactly as sent and signed

    // Builds the expected body byte for byte, with indents of four blanks and a line break at the
    // end. The values go in as they are, so a caller has to pass them already escaped for JSON.
    const auto pair = [](const char* a, const char* b) {
        return QByteArray("{\n    \"UrlA\": \"") + a + "\",\n    \"UrlB\": \"" + b + "\"\n}\n";
    };
    QTest::newRow("compare/two-urls") << WorkerKind::Compare
                                          << Text(R"({"urlA":"https://a.example/1.jpg","urlB":"https://b.example/2.jpg"})")
                                          << pair("https://a.example/1.jpg", "https://b.example/2.jpg");
    QTest::newRow("compare/other-members-dropped")
        << WorkerKind::Compare << Text(R"({"urlB":"https://b/2.jpg","Action":"DetectLiveFace","urlA":"https://a/1.jpg","x":1})")
        << pair("https://a/1.jpg", "https://b/2.jpg");
    QTest::newRow("compare/urlB-a-number") << WorkerKind::Compare << Text(R"({"urlA":"https://a/1.jpg","urlB":7})")
                                               << pair("https://a/1.jpg", "");
    QTest::newRow("compare/not-json") << WorkerKind::Compare << QStringLiteral("urlA=https://a") << pair("", "");
    QTest::newRow("compare/non-ascii-urls") << WorkerKind::Compare << Text(R"({"urlA":"https://例え.jp/顔.jpg","urlB":"b\"c"})")
                                                << pair("https://例え.jp/顔.jpg", "b\\\"c");
    QTest::newRow("live/url") << WorkerKind::Live << QStringLiteral("https://a.example/1.jpg")
                                  << QByteArray("{\n    \"Url\": \"https://a.example/1.jpg\"\n}\n");
    // Here the JSON text becomes a string value, so each of its quotes is escaped in the body.
    QTest::newRow("live/json-text-not-parsed") << WorkerKind::Live << Text(R"({"urlA":"https://a/1.jpg"})")
                                                   << QByteArray("{\n    \"Url\": \"{\\\"urlA\\\":\\\"https://a/1.jpg\\\"}\"\n}\n");
    // The blank in front is kept, and the line break at the end becomes the two characters \n.
    QTest::newRow("live/non-ascii-and-blanks") << WorkerKind::Live << Text(" https://例え.jp/顔.jpg\n")
                                                   << QByteArray("{\n    \"Url\": \" https://例え.jp/顔.jpg\\n\"\n}\n");
    QTest::newRow("live/empty") << WorkerKind::Live << QString() << QByteArray("{\n    \"Url\": \"\"\n}\n");
}

// The default: a worker made while TC3-HMAC-SHA256 is chosen sends the JSON body of its
// action with the signature in the headers, each request signed with the credentials
// stored at that moment, and reads the reply by the same rules.
void tst_CloudWorkers::tc3Request()
{
    QFETCH(WorkerKind, kind);
    QFETCH(QString, request);
    QFETCH(QByteArray, body);

    CloudSignature::SetForTesting(CloudSignature::Method::Tc3);
    // Restores the parameter signature that the other tests rely on, even when a failed check
    // returns early. It is declared before the worker, so the worker is gone by the time the
    // method changes back.
    const auto back = qScopeGuard([] { CloudSignature::SetForTesting(CloudSignature::Method::Parameter); });
    // A worker of its own, made while TC3 is chosen; its calls run claimed, as Instance()'s do.
    std::unique_ptr<QThread> worker;
    // The worker's class is known only inside the lambda below, so the call is kept behind a plain
    // signature. It holds a bare pointer and is valid only as long as the worker above lives.
    std::function<int(const QString&, QString&, double&)> run;
    WithWorker(kind, [&](auto tag) {
        using Worker = typename decltype(tag)::type;
        Worker* const made = new Worker(nullptr);
        // Ownership passes to a QThread pointer, which is enough to delete any worker class
        // because the destructor of QThread is virtual.
        worker.reset(made);
        run = [made](const QString& r, QString& m, double& s) { return made->RunClaimed(r, m, s); };
    });
    QCOMPARE(CloudSignature::Current(), CloudSignature::Method::Tc3);

    server.SetReply(200, R"({"Response":{"Score":87.5,"RequestId":"r1"}})");
    // The same worker sends both requests, so one that kept the id or key of its first call would
    // fail the check of the second.
    for (const TestSecrets::Set set : {TestSecrets::Set::Wide, TestSecrets::Set::Alpha}) {
        const TestSecrets::Credential& credential = TestSecrets::Of(set);
        CredentialStore::Store(credential.appId, credential.secretId, credential.secretKey, true);
        server.ClearRecords();
        // Made anew for each call, so the comparison below sees the lines of this call alone.
        RecordingLog log;
        QString message;
        double score = -1;
        const int result = run(request, message, score);
        QCOMPARE(result, 0);
        QCOMPARE(score, 87.5);
        // On success the caller gets the reply's text unchanged as the message.
        QCOMPARE(message, QStringLiteral(R"({"Response":{"Score":87.5,"RequestId":"r1"}})"));
        QCOMPARE(server.Requests().size(), 1);
        const RecordedRequest sent = server.LastRequest();
        qint64 timestamp = 0;
        WireCheck::VerifyTc3(sent, KindOf(kind).action, credential.secretId, credential.secretKey, &timestamp);
        // The reply is the same for every row; what a row really tests is this body, compared byte
        // for byte because the TC3 signature covers a hash of it.
        QCOMPARE(sent.body, body);
        QCOMPARE(sent.HeaderCount("X-TC-Action") + sent.HeaderCount("authorization"), 2);

        QString problem;
        const LogLines lines = WireCheck::Unwrap(log.Lines(), KindOf(kind).Source(), &problem);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // Exactly these two lines in this order, both at level 6: an extra line fails the test as
        // much as a missing one.
        QCOMPARE(lines, LogLines({{6, IntakeOk}, {6, QStringLiteral("TCS_tencentFaceComp,scroe：87.5,RequestId:r1")}}));
    }
}

QTEST_GUILESS_MAIN(tst_CloudWorkers)
#include "tst_cloudworkers.moc"
