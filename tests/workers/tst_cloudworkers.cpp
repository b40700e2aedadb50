// SPDX-License-Identifier: MIT
// The two cloud workers (CompareFace and liveness) against a loopback HTTPS server: with
// the parameter signature chosen, the form on the wire with its signature recomputed from
// the recorded body, the credentials each request carries, and the verdict and log lines
// of every kind of reply for both workers; by default, the TC3-signed JSON request.
#include "call/credentialstore.h"
#include "signing/cloudsignature.h"
#include "support/loopbackserver.h"
#include "support/testsecrets.h"
#include "support/timelimit.h"
#include "vaviradur.h"
#include "wirecheck.h"
#include "workers/qfacecomp19thread.h"
#include "workers/qtencentlivechkthread.h"
#include "call/servicehosts.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QtTest>

#include <memory>
#include <thread>

namespace {

// Raw string literals stay out of macros, where moc cannot read them.
QString Text(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

enum class Worker { CompareFace, Liveness };

const QString IntakeOk = QStringLiteral("人脸比对网络请求返回码0,网络状态码：200");

QString Source(Worker worker)
{
    return worker == Worker::CompareFace ? QStringLiteral("src/workers/qfacecomp19thread.cpp")
                                         : QStringLiteral("src/workers/qtencentlivechkthread.cpp");
}

int Check(Worker worker, const QString& request, QString* message = nullptr, double* score = nullptr)
{
    return worker == Worker::CompareFace ? WireCheck::Run<QFaceComp19Thread>(request, message, score)
                                         : WireCheck::Run<QTencentLiveChkThread>(request, message, score);
}

QString ValueOf(const FormPairs& pairs, const QString& key)
{
    for (const auto& pair : pairs) {
        if (pair.first == key)
            return pair.second;
    }
    return QString();
}

QStringList KeysOf(const FormPairs& pairs)
{
    QStringList keys;
    for (const auto& pair : pairs)
        keys << pair.first;
    return keys;
}

} // namespace

Q_DECLARE_METATYPE(Worker)

class tst_CloudWorkers : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void secretIdFollowsCredentials_data();
    void secretIdFollowsCredentials();
    void request_data();
    void request();
    void reply_data();
    void reply();
    void replyWithoutLogSink_data() { reply_data(); }
    void replyWithoutLogSink();
    void timeout_data() { secretIdFollowsCredentials_data(); }
    void timeout();
    void furtherWorkerHasItsOwnClaim_data() { secretIdFollowsCredentials_data(); }
    void furtherWorkerHasItsOwnClaim();
    void tc3Request_data();
    void tc3Request();

private:

    LoopbackServer server{&TestCertificates::Trusted().server};
};

void tst_CloudWorkers::initTestCase()
{
    QVERIFY(WireCheck::UseCodePageAsLocalEncoding());
    QVERIFY(server.Start());
    QCOMPARE(ServiceHosts::Configure(server.HostPort(), QString(), false, 0), 0);
    // The workers of Instance() sign with the parameter signature; tc3Request makes its own.
    CloudSignature::SetForTesting(CloudSignature::Method::Parameter);
}

void tst_CloudWorkers::secretIdFollowsCredentials_data()
{
    QTest::addColumn<Worker>("worker");
    QTest::newRow("compareface") << Worker::CompareFace;
    QTest::newRow("liveness") << Worker::Liveness;
}

// Runs first for each worker, so the worker is created by a check made before any
// credentials were stored; each request must still carry the id stored at that moment,
// signed with the key of the same moment.
void tst_CloudWorkers::secretIdFollowsCredentials()
{
    QFETCH(Worker, worker);
    CredentialStore::ResetForTesting();
    server.SetReply(200, R"({"Response":{"Score":1,"RequestId":"r"}})");
    const QString request = Text(R"({"urlA":"https://a.example/1.jpg","urlB":"https://b.example/2.jpg"})");

    const QList<TestSecrets::Credential> steps{
        {}, TestSecrets::Of(TestSecrets::Set::Alpha), TestSecrets::Of(TestSecrets::Set::WideId)};
    for (const TestSecrets::Credential& step : steps) {
        if (!step.secretId.isEmpty())
            CredentialStore::Store(QStringLiteral("app"), step.secretId, step.secretKey, true);
        QCOMPARE(Check(worker, request), 0);
        const FormPairs pairs = WireCheck::DecodeForm(server.LastRequest().body);
        QCOMPARE(KeysOf(pairs).count(QStringLiteral("SecretId")), 1);
        QCOMPARE(ValueOf(pairs, QStringLiteral("SecretId")), step.secretId);
        QCOMPARE(ValueOf(pairs, QStringLiteral("Signature")),
                 ReferenceSigner::ParameterSignature(QStringLiteral("127.0.0.1"), pairs, step.secretKey));
    }
}

void tst_CloudWorkers::request_data()
{
    QTest::addColumn<Worker>("worker");
    QTest::addColumn<QString>("request");
    QTest::addColumn<FormPairs>("leading"); // the pairs before "RequestClient"

    const QString a = QStringLiteral("https://a.example/1.jpg");
    const QString b = QStringLiteral("https://b.example/2.jpg");
    QTest::newRow("compareface/two-urls")
        << Worker::CompareFace << Text(R"({"urlA":"%1","urlB":"%2"})").arg(a, b)
        << FormPairs{{"UrlA", a}, {"UrlB", b}};
    QTest::newRow("compareface/other-members-dropped")
        << Worker::CompareFace << Text(R"({"urlB":"%2","Action":"DetectLiveFace","urlA":"%1","x":1})").arg(a, b)
        << FormPairs{{"UrlA", a}, {"UrlB", b}};
    QTest::newRow("compareface/urlB-missing")
        << Worker::CompareFace << Text(R"({"urlA":"%1"})").arg(a) << FormPairs{{"UrlA", a}, {"UrlB", ""}};
    QTest::newRow("compareface/urlB-a-number")
        << Worker::CompareFace << Text(R"({"urlA":"%1","urlB":7})").arg(a)
        << FormPairs{{"UrlA", a}, {"UrlB", ""}};
    QTest::newRow("compareface/not-json")
        << Worker::CompareFace << QStringLiteral("urlA=%1").arg(a) << FormPairs{{"UrlA", ""}, {"UrlB", ""}};
    QTest::newRow("compareface/reserved-characters-raw")
        << Worker::CompareFace << Text(R"({"urlA":"https://a/?x=1&y=%20+z","urlB":"b c#d"})")
        << FormPairs{{"UrlA", "https://a/?x=1&y=%20+z"}, {"UrlB", "b c#d"}};
    QTest::newRow("compareface/non-ascii-urls")
        << Worker::CompareFace << Text(R"({"urlA":"https://例え.jp/顔.jpg","urlB":"https://b.example/ö é.png"})")
        << FormPairs{{"UrlA", QStringLiteral("https://例え.jp/顔.jpg")}, {"UrlB", QStringLiteral("https://b.example/ö é.png")}};
    QTest::newRow("compareface/escaped-non-ascii")
        << Worker::CompareFace << Text(R"({"urlA":"https://a/\u9854.jpg","urlB":"\ud83d\ude00"})")
        << FormPairs{{"UrlA", QStringLiteral("https://a/顔.jpg")}, {"UrlB", QStringLiteral("😀")}};

    QTest::newRow("liveness/url") << Worker::Liveness << a << FormPairs{{"Url", a}};
    QTest::newRow("liveness/json-text-not-parsed")
        << Worker::Liveness << Text(R"({"urlA":"%1"})").arg(a)
        << FormPairs{{"Url", Text(R"({"urlA":"%1"})").arg(a)}};
    QTest::newRow("liveness/reserved-characters-raw")
        << Worker::Liveness << QStringLiteral("https://a/?x=1&y=%20+z=") << FormPairs{{"Url", "https://a/?x=1&y=%20+z="}};
    QTest::newRow("liveness/blanks-kept") << Worker::Liveness << QStringLiteral(" https://a/1.jpg \n")
                                          << FormPairs{{"Url", " https://a/1.jpg \n"}};
    QTest::newRow("liveness/non-ascii-url") << Worker::Liveness << QStringLiteral("https://例え.jp/顔.jpg")
                                            << FormPairs{{"Url", QStringLiteral("https://例え.jp/顔.jpg")}};
    QTest::newRow("liveness/empty") << Worker::Liveness << QString() << FormPairs{{"Url", ""}};
}

void tst_CloudWorkers::request()
{
    QFETCH(Worker, worker);
    QFETCH(QString, request);
    QFETCH(FormPairs, leading);

    const TestSecrets::Credential& wide = TestSecrets::Of(TestSecrets::Set::Wide);
    CredentialStore::Store(wide.appId, wide.secretId, wide.secretKey, true);
    server.SetReply(200, R"({"Response":{"Score":1,"RequestId":"r"}})");
    server.ClearRecords();
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    QCOMPARE(Check(worker, request), 0);
    const qint64 after = QDateTime::currentSecsSinceEpoch();

    QCOMPARE(server.Requests().size(), 1);
    const RecordedRequest sent = server.LastRequest();
    QCOMPARE(sent.method, QStringLiteral("POST"));
    QCOMPARE(sent.path, QStringLiteral("/"));
    QCOMPARE(sent.HeaderCount("content-type"), 1);
    QCOMPARE(sent.Header("content-type"), QByteArray("application/x-www-form-urlencoded"));
    QVERIFY2(WireCheck::IsWellFormedForm(sent.body), sent.body.constData());

    const FormPairs pairs = WireCheck::DecodeForm(sent.body);
    QStringList keys;
    for (const auto& pair : leading)
        keys << pair.first;
    keys << "RequestClient" << "Action" << "SecretId" << "SignatureMethod" << "Version" << "Timestamp" << "Nonce"
         << "Signature";
    QCOMPARE(KeysOf(pairs), keys);
    QCOMPARE(pairs.mid(0, leading.size()), leading);
    QCOMPARE(ValueOf(pairs, "RequestClient"), QStringLiteral("SDK_PYTHON_3.0.60"));
    QCOMPARE(ValueOf(pairs, "Action"),
             worker == Worker::CompareFace ? QStringLiteral("CompareFace") : QStringLiteral("DetectLiveFace"));
    QCOMPARE(ValueOf(pairs, "SecretId"), wide.secretId);
    QCOMPARE(ValueOf(pairs, "SignatureMethod"), QStringLiteral("HmacSHA256"));
    QCOMPARE(ValueOf(pairs, "Version"), QStringLiteral("2018-03-01"));

    const QString timestamp = ValueOf(pairs, "Timestamp");
    QVERIFY(QRegularExpression(QStringLiteral("^[1-9][0-9]*$")).match(timestamp).hasMatch());
    QVERIFY(timestamp.toLongLong() >= before && timestamp.toLongLong() <= after);
    QVERIFY(QRegularExpression(QStringLiteral("^(0|[1-9][0-9]{0,4})$")).match(ValueOf(pairs, "Nonce")).hasMatch());

    const QString signature = ValueOf(pairs, "Signature");
    QCOMPARE(signature.size(), 44);
    QCOMPARE(signature, ReferenceSigner::ParameterSignature(QStringLiteral("127.0.0.1"), pairs, wide.secretKey));
}

void tst_CloudWorkers::reply_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("result");
    QTest::addColumn<double>("score");
    QTest::addColumn<LogLines>("compareLines");
    QTest::addColumn<LogLines>("livenessLines");

    const auto success = [](const QString& score, const QString& requestId) {
        return LogLines{{6, IntakeOk}, {6, QStringLiteral("TCS_tencentFaceComp,scroe：%1,RequestId:%2").arg(score, requestId)}};
    };
    QTest::newRow("success") << 200 << QByteArray(R"({"Response":{"Score":87.5,"RequestId":"r1"}})") << 0 << 87.5
                             << success("87.5", "r1") << success("87.5", "r1");
    QTest::newRow("score-six-significant-digits")
        << 200 << QByteArray(R"({"Response":{"Score":99.1234567,"RequestId":"r2"}})") << 0 << 99.1234567
        << success("99.1235", "r2") << success("99.1235", "r2");
    QTest::newRow("score-zero") << 200 << QByteArray(R"({"Response":{"Score":0,"RequestId":"r3"}})") << 0 << 0.0
                                << success("0", "r3") << success("0", "r3");
    QTest::newRow("score-as-text") << 200 << QByteArray(R"({"Response":{"Score":"90","RequestId":"r4"}})") << 0 << 0.0
                                   << success("0", "r4") << success("0", "r4");
    QTest::newRow("score-and-error")
        << 200 << QByteArray(R"({"Response":{"Error":{"Code":"InternalError","Message":"m"},"Score":61,"RequestId":"r5"}})")
        << 0 << 61.0 << success("61", "r5") << success("61", "r5");
    QTest::newRow("success-without-request-id") << 200 << QByteArray(R"({"Response":{"Score":1e-7}})") << 0 << 1e-7
                                                << success("1e-07", "") << success("1e-07", "");

    struct ErrorRow
    {
        const char* tag;
        const char* code;
        int result;
    };
    const ErrorRow errors[] = {
        {"image-download-error", "FailedOperation.ImageDownloadError", RSLT_RETRY},
        {"face-detect-failed", "FailedOperation.ImageFacedetectFailed", RSLT_FACE_DETECT_FAILED},
        {"request-timeout-lower-case", "failedoperation.requesttimeout", RSLT_RETRY},
        {"no-face", "InvalidParameterValue.NoFaceInPhoto", RSLT_NO_FACE},
        {"signature-expire-upper-case", "AUTHFAILURE.SIGNATUREEXPIRE", RSLT_SERVICE_ERROR},
        {"resource-unavailable", "ResourceUnavailable", RSLT_SERVICE_ERROR},
        {"extends-listed-code", "LimitExceeded.FaceCount", RSLT_FAILED},
        {"unknown-code", "AuthFailure.SecretIdNotFound", RSLT_FAILED},
    };
    for (const ErrorRow& row : errors) {
        const QString code = QString::fromLatin1(row.code);
        QTest::newRow(row.tag)
            << 200
            << Text(R"({"Response":{"Error":{"Code":"%1","Message":"说明"},"RequestId":"r6"}})").arg(code).toUtf8()
            << row.result << 0.0
            << LogLines{{6, IntakeOk}, {3, QStringLiteral("TCS_tencent人脸比对,code：%1, Msg:说明,reqID:r6.").arg(code)}}
            << LogLines{{6, IntakeOk}, {6, QStringLiteral("TCS_tencent人脸比对,code：%1, Msg:说明").arg(code)}};
    }
    QTest::newRow("score-null-then-error")
        << 200 << QByteArray(R"({"Response":{"Score":null,"Error":{"Code":"InternalError","Message":"m"},"RequestId":"r7"}})")
        << int(RSLT_SERVICE_ERROR) << 0.0
        << LogLines{{6, IntakeOk}, {3, QStringLiteral("TCS_tencent人脸比对,code：InternalError, Msg:m,reqID:r7.")}}
        << LogLines{{6, IntakeOk}, {6, QStringLiteral("TCS_tencent人脸比对,code：InternalError, Msg:m")}};
    QTest::newRow("error-without-code")
        << 200 << QByteArray(R"({"Response":{"Error":{"Message":"m"},"RequestId":"r8"}})") << -1 << 0.0
        << LogLines{{6, IntakeOk}, {3, QStringLiteral("TCS_tencent人脸比对,code：, Msg:m,reqID:r8.")}}
        << LogLines{{6, IntakeOk}, {6, QStringLiteral("TCS_tencent人脸比对,code：, Msg:m")}};
    QTest::newRow("http-400-with-error-body")
        << 400 << QByteArray(R"({"Response":{"Error":{"Code":"AuthFailure.SignatureExpire","Message":"old"},"RequestId":"r9"}})")
        << int(RSLT_SERVICE_ERROR) << 0.0
        << LogLines{{6, QStringLiteral("人脸比对网络请求返回码302,网络状态码：400")},
                    {3, QStringLiteral("TCS_tencent人脸比对,code：AuthFailure.SignatureExpire, Msg:old,reqID:r9.")}}
        << LogLines{{6, QStringLiteral("人脸比对网络请求返回码302,网络状态码：400")},
                    {6, QStringLiteral("TCS_tencent人脸比对,code：AuthFailure.SignatureExpire, Msg:old")}};
    QTest::newRow("score-null-alone") << 200 << QByteArray(R"({"Response":{"Score":null,"RequestId":"r10"}})") << -1
                                      << 0.0 << LogLines{{6, IntakeOk}} << LogLines{{6, IntakeOk}};
    QTest::newRow("error-as-text") << 200 << QByteArray(R"({"Response":{"Error":"InternalError"}})") << -1 << 0.0
                                   << LogLines{{6, IntakeOk}} << LogLines{{6, IntakeOk}};
    QTest::newRow("array-at-top-level") << 200 << QByteArray(R"([{"Response":{"Score":1}}])") << -1 << 0.0
                                        << LogLines{{6, IntakeOk}} << LogLines{{6, IntakeOk}};
    QTest::newRow("not-json") << 200 << QByteArray("Service Unavailable") << -1 << 0.0 << LogLines{{6, IntakeOk}}
                              << LogLines{{6, IntakeOk}};
}

void tst_CloudWorkers::reply()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, result);
    QFETCH(double, score);
    QFETCH(LogLines, compareLines);
    QFETCH(LogLines, livenessLines);

    const TestSecrets::Credential& charlie = TestSecrets::Of(TestSecrets::Set::Charlie);
    CredentialStore::Store(charlie.appId, charlie.secretId, charlie.secretKey, true);
    server.SetReply(status, body);
    for (Worker worker : {Worker::CompareFace, Worker::Liveness}) {
        const char* name = worker == Worker::CompareFace ? "compareface" : "liveness";
        RecordingLog log;
        QString message;
        double gotScore = -1;
        const int got = Check(worker, Text(R"({"urlA":"https://a/1.jpg","urlB":"https://b/2.jpg"})"),
                              &message, &gotScore);
        QVERIFY2(got == result, qPrintable(QStringLiteral("%1: result %2").arg(name).arg(got)));
        QVERIFY2(gotScore == score, qPrintable(QStringLiteral("%1: score %2").arg(name).arg(gotScore)));
        QVERIFY2(message == QString::fromUtf8(body), name);

        QString problem;
        const LogLines lines = WireCheck::Unwrap(log.Lines(), Source(worker), &problem);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        const LogLines& expected = worker == Worker::CompareFace ? compareLines : livenessLines;
        QVERIFY2(lines == expected, qPrintable(QStringLiteral("%1: %2").arg(name, WireCheck::Describe(lines))));
    }
}

void tst_CloudWorkers::replyWithoutLogSink()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, result);
    QFETCH(double, score);

    QVERIFY(!QKXLogFile::GetInstance());
    server.SetReply(status, body);
    for (Worker worker : {Worker::CompareFace, Worker::Liveness}) {
        QString message;
        double gotScore = -1;
        QCOMPARE(Check(worker, QStringLiteral("https://a/1.jpg"), &message, &gotScore), result);
        QCOMPARE(gotScore, score);
        QCOMPARE(message, QString::fromUtf8(body));
    }
}

// A reply that does not arrive in time is logged once and ends as -1, empty message.
void tst_CloudWorkers::timeout()
{
    const int limitMs = 300;
    QFETCH(Worker, worker);
    server.ClearRecords();
    server.Hold();
    QCOMPARE(ServiceHosts::Configure(QString(), QString(), false, limitMs), 0);
    RecordingLog log;
    QString message = QStringLiteral("left over");
    double score = -1;
    QElapsedTimer clock;
    clock.start();
    const int result = Check(worker, QStringLiteral("https://a/1.jpg"), &message, &score);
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
    const LogLines lines = WireCheck::Unwrap(log.Lines(), Source(worker), &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(lines, LogLines({{6, QStringLiteral("人脸比对网络请求返回码5,网络状态码：0")}}));
}

// A second worker of a kind beside Instance()'s has its own claim, thread and connection:
// while Instance()'s call is in flight (and refused a second call), the further worker
// serves a call of its own, both requests at the server at once.
template <typename Worker>
void CheckFurtherWorker(LoopbackServer& server, const QString& request)
{
    std::unique_ptr<Worker> further(new Worker(nullptr));
    int first = 1;
    int second = 1;
    std::thread firstCall([&] { first = WireCheck::Run<Worker>(request); });
    const bool firstInFlight = server.WaitForRequests(1);
    QString message;
    double score = 0;
    const int refused = Worker::Instance()->RunClaimed(request, message, score);
    std::thread secondCall([&] {
        QString m;
        double s = 0;
        second = further->RunClaimed(request, m, s);
    });
    const bool bothInFlight = server.WaitForRequests(2);
    server.Release();
    firstCall.join();
    secondCall.join();

    QVERIFY(firstInFlight);
    QCOMPARE(refused, int(RSLT_RETRY));
    QVERIFY(bothInFlight);
    QCOMPARE(first, 0);
    QCOMPARE(second, 0);
    QCOMPARE(server.ConnectionCount(), 2);
}

void tst_CloudWorkers::furtherWorkerHasItsOwnClaim()
{
    QFETCH(Worker, worker);
    Check(worker, QStringLiteral("https://a/1.jpg")); // Instance() made and connected first
    server.SetReply(200, R"({"Response":{"Score":1,"RequestId":"r"}})");
    server.ClearRecords();
    server.Hold();
    const QString request = Text(R"({"urlA":"https://a.example/1.jpg","urlB":"https://b.example/2.jpg"})");
    if (worker == Worker::CompareFace)
        CheckFurtherWorker<QFaceComp19Thread>(server, request);
    else
        CheckFurtherWorker<QTencentLiveChkThread>(server, request);
    server.Release();
}

void tst_CloudWorkers::tc3Request_data()
{
    QTest::addColumn<Worker>("worker");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QByteArray>("body"); // exactly as sent and signed

    const auto pair = [](const char* a, const char* b) {
        return QByteArray("{\n    \"UrlA\": \"") + a + "\",\n    \"UrlB\": \"" + b + "\"\n}\n";
    };
    QTest::newRow("compareface/two-urls") << Worker::CompareFace
                                          << Text(R"({"urlA":"https://a.example/1.jpg","urlB":"https://b.example/2.jpg"})")
                                          << pair("https://a.example/1.jpg", "https://b.example/2.jpg");
    QTest::newRow("compareface/other-members-dropped")
        << Worker::CompareFace << Text(R"({"urlB":"https://b/2.jpg","Action":"DetectLiveFace","urlA":"https://a/1.jpg","x":1})")
        << pair("https://a/1.jpg", "https://b/2.jpg");
    QTest::newRow("compareface/urlB-a-number") << Worker::CompareFace << Text(R"({"urlA":"https://a/1.jpg","urlB":7})")
                                               << pair("https://a/1.jpg", "");
    QTest::newRow("compareface/not-json") << Worker::CompareFace << QStringLiteral("urlA=https://a") << pair("", "");
    QTest::newRow("compareface/non-ascii-urls") << Worker::CompareFace << Text(R"({"urlA":"https://例え.jp/顔.jpg","urlB":"b\"c"})")
                                                << pair("https://例え.jp/顔.jpg", "b\\\"c");
    QTest::newRow("liveness/url") << Worker::Liveness << QStringLiteral("https://a.example/1.jpg")
                                  << QByteArray("{\n    \"Url\": \"https://a.example/1.jpg\"\n}\n");
    QTest::newRow("liveness/json-text-not-parsed") << Worker::Liveness << Text(R"({"urlA":"https://a/1.jpg"})")
                                                   << QByteArray("{\n    \"Url\": \"{\\\"urlA\\\":\\\"https://a/1.jpg\\\"}\"\n}\n");
    QTest::newRow("liveness/non-ascii-and-blanks") << Worker::Liveness << Text(" https://例え.jp/顔.jpg\n")
                                                   << QByteArray("{\n    \"Url\": \" https://例え.jp/顔.jpg\\n\"\n}\n");
    QTest::newRow("liveness/empty") << Worker::Liveness << QString() << QByteArray("{\n    \"Url\": \"\"\n}\n");
}

// The default: a worker made while TC3-HMAC-SHA256 is chosen sends the JSON body of its
// action with the signature in the headers, each request signed with the credentials
// stored at that moment, and reads the reply by the same rules.
void tst_CloudWorkers::tc3Request()
{
    QFETCH(Worker, worker);
    QFETCH(QString, request);
    QFETCH(QByteArray, body);

    CloudSignature::SetForTesting(CloudSignature::Method::Tc3);
    const auto back = qScopeGuard([] { CloudSignature::SetForTesting(CloudSignature::Method::Parameter); });
    std::unique_ptr<QFaceComp19Thread> compare;
    std::unique_ptr<QTencentLiveChkThread> live;
    if (worker == Worker::CompareFace)
        compare.reset(new QFaceComp19Thread(nullptr));
    else
        live.reset(new QTencentLiveChkThread(nullptr));
    QCOMPARE(CloudSignature::Current(), CloudSignature::Method::Tc3);

    server.SetReply(200, R"({"Response":{"Score":87.5,"RequestId":"r1"}})");
    for (const TestSecrets::Set set : {TestSecrets::Set::Wide, TestSecrets::Set::Alpha}) {
        const TestSecrets::Credential& credential = TestSecrets::Of(set);
        CredentialStore::Store(credential.appId, credential.secretId, credential.secretKey, true);
        server.ClearRecords();
        RecordingLog log;
        QString message;
        double score = -1;
        const int result = compare ? compare->RunClaimed(request, message, score) : live->RunClaimed(request, message, score);
        QCOMPARE(result, 0);
        QCOMPARE(score, 87.5);
        QCOMPARE(message, QStringLiteral(R"({"Response":{"Score":87.5,"RequestId":"r1"}})"));
        QCOMPARE(server.Requests().size(), 1);
        const RecordedRequest sent = server.LastRequest();
        qint64 timestamp = 0;
        WireCheck::VerifyTc3(sent, compare ? "CompareFace" : "DetectLiveFace", credential.secretId, credential.secretKey, &timestamp);
        QCOMPARE(sent.body, body);
        QCOMPARE(sent.HeaderCount("X-TC-Action") + sent.HeaderCount("authorization"), 2);

        QString problem;
        const LogLines lines = WireCheck::Unwrap(log.Lines(), Source(worker), &problem);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QCOMPARE(lines, LogLines({{6, IntakeOk}, {6, QStringLiteral("TCS_tencentFaceComp,scroe：87.5,RequestId:r1")}}));
    }
}

QTEST_GUILESS_MAIN(tst_CloudWorkers)
#include "tst_cloudworkers.moc"
