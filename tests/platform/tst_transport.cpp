// SPDX-License-Identifier: MIT
// The libcurl network manager beside Qt's own, on the same exchanges with real servers
// on loopback: it must report what Qt reports, and deliver it the way Qt does.
#include "faceemulator.h"
#include "qnetthreadbase.h"
#include "reliability/faulthandlers.h"
#include "support/loopbackserver.h"
#include "support/testtransport.h"
#include "support/timelimit.h"
#include "support/underwine.h"
#include "transport/qcurlnetworkmanager.h"
#include "transport/qlimitednetworkmanager.h"
#include "transport/replylimit.h"
#include "transport/transport.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include "httplibcompat.h"

#include "netcompat.h"

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>
#include <memory>


namespace {

struct Exchange
{
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QByteArray body;
    bool timedOut = false;
};

// Posts on the given manager and waits for the reply's end on this thread's event loop.
Exchange Post(QNetworkAccessManager& manager, const QUrl& url, const QByteArray& body = "a=1",
              const QByteArray& type = "application/x-www-form-urlencoded")
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, type);
    QNetworkReply* reply = manager.post(request, body);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!reply->isFinished() && !finished.wait(15000))
        reply->abort();
    Exchange e;
    e.error = reply->error();
    e.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    e.body = reply->readAll();
    e.timedOut = reply->property(QNetThreadBase::TimedOutProperty()).toBool();
    delete reply;
    return e;
}

// Writes raw bytes as the whole answer, then closes (after holdMs).
LoopbackServer::Handler RawAnswer(const QByteArray& bytes, int holdMs = 0)
{
    const std::string raw = bytes.toStdString();
    return [raw, holdMs](const httplib::Request& request, httplib::Response&) {
        const int fd = FaultHandlers::SocketOf(request);
        if (::send(fd, raw.data(), int(raw.size()), 0) < 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
        shutdown(fd, SHUT_RDWR);
    };
}

// A manager maker that holds the making lock until the test lets it go.
std::atomic<bool> holderInside{false};
std::atomic<bool> holderReleased{false};

QNetworkAccessManager* HoldCreationLock()
{
    holderInside.store(true);
    for (int i = 0; i < 1000 && !holderReleased.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return nullptr;
}

// A port on 127.0.0.1 with nothing listening: bound once, then released.
quint16 ClosedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace

class tst_Transport : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void sameOutcomeAsQt_data();
    void sameOutcomeAsQt();
    void failuresNotStagedOnLoopback_data();
    void failuresNotStagedOnLoopback();
    void malformedHeaderRefused();
    void timeLimitMarksReply();
    void timeLimitIsTheConfiguredOne_data();
    void timeLimitIsTheConfiguredOne();
    void closedWithoutAnswerResentOnKeptConnectionOnly_data();
    void closedWithoutAnswerResentOnKeptConnectionOnly();
    void signalsQueuedInQtOrder();
    void requestAsSent();
    void emptyHeaderValueSent();
    void answerHeadersAndCompression();
    void oneConnectionAndHandshakeAcrossRequests();
    void tlsSessionResumedOnNewConnection();
    void ipv6Loopback();
    void caListFollowsQtConfiguration();
    void caListChangeTakesEffect_data();
    void caListChangeTakesEffect();
    void equalCaListsTrustAlikeAcrossManagers();
    void proxyFromQtSettings();
    void environmentProxyIgnored();
    void keyLogNeverWritten();
    void replyLimitsOnBothStacks_data();
    void replyLimitsOnBothStacks();
    void headerIntakeOnBothStacks_data();
    void headerIntakeOnBothStacks();
    void managersMadeOneAtATime();

private:
    QTemporaryDir keyLogDir;
};

void tst_Transport::initTestCase()
{
    // Before libcurl's set-up, which reads the variable and opens the file.
    QVERIFY(keyLogDir.isValid());
    qputenv("SSLKEYLOGFILE", QFile::encodeName(keyLogDir.filePath(QStringLiteral("keys.log"))));
    qRegisterMetaType<QNetworkReply*>();
    TestCertificates::Trusted();
    QNetThreadBase::SetRequestTimeout(5000);
}

void tst_Transport::cleanup()
{
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    QNetThreadBase::SetRequestTimeout(5000);
}

// Each fault staged for real, once for each manager: the error, the HTTP status and
// whether the body stays readable must be the same as Qt's, and as this table says.
void tst_Transport::sameOutcomeAsQt_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QNetworkReply::NetworkError>("error");
    QTest::addColumn<int>("status");

    using E = QNetworkReply;
    QTest::newRow("ok-https") << "200" << true << E::NoError << 200;
    QTest::newRow("ok-http") << "200" << false << E::NoError << 200;
    QTest::newRow("redirect-not-followed") << "302" << true << E::NoError << 302;
    QTest::newRow("400") << "400" << true << E::ProtocolInvalidOperationError << 400;
    QTest::newRow("401") << "401" << true << E::AuthenticationRequiredError << 401;
    QTest::newRow("403") << "403" << true << E::ContentAccessDenied << 403;
    QTest::newRow("404") << "404" << true << E::ContentNotFoundError << 404;
    QTest::newRow("405") << "405" << true << E::ContentOperationNotPermittedError << 405;
    QTest::newRow("409") << "409" << true << E::ContentConflictError << 409;
    QTest::newRow("410") << "410" << true << E::ContentGoneError << 410;
    QTest::newRow("418") << "418" << true << E::ProtocolInvalidOperationError << 418;
    QTest::newRow("429") << "429" << true << E::UnknownContentError << 429;
    QTest::newRow("500") << "500" << true << E::InternalServerError << 500;
    QTest::newRow("501") << "501" << true << E::OperationNotImplementedError << 501;
    QTest::newRow("502") << "502" << true << E::UnknownServerError << 502;
    QTest::newRow("503") << "503" << true << E::ServiceUnavailableError << 503;
    QTest::newRow("refused") << "refused" << true << E::ConnectionRefusedError << 0;
    QTest::newRow("closed-without-answer") << "closed" << false << E::RemoteHostClosedError << 0;
    QTest::newRow("reset-mid-body") << "reset-mid-body" << true << E::RemoteHostClosedError << 200;
    QTest::newRow("closed-mid-body") << "closed-mid-body" << false << E::RemoteHostClosedError << 200;
    QTest::newRow("untrusted-ca") << "untrusted-ca" << true << E::SslHandshakeFailedError << 0;
    QTest::newRow("other-host-name") << "other-host-name" << true << E::SslHandshakeFailedError << 0;
    // Bytes that are no HTTP answer: Qt reads them as an answer without a status line
    // and reports the end of the connection.
    QTest::newRow("not-http") << "not-http" << false << E::RemoteHostClosedError << 0;
    QTest::newRow("not-http-kept-open") << "not-http-kept-open" << false << E::RemoteHostClosedError << 0;
    QTest::newRow("bad-status-line") << "bad-status-line" << false << E::RemoteHostClosedError << 0;
}

void tst_Transport::sameOutcomeAsQt()
{
    QFETCH(QString, fault);
    QFETCH(bool, tls);
    QFETCH(QNetworkReply::NetworkError, error);
    QFETCH(int, status);

    TestPki::KeyPair certificate = TestCertificates::Trusted().server;
    if (fault == QLatin1String("untrusted-ca")) {
        certificate = TestPki::MakeServerCert(TestPki::MakeCa(QStringLiteral("Untrusted CA")));
    } else if (fault == QLatin1String("other-host-name")) {
        TestPki::ServerCertOptions options;
        options.names = QStringList{QStringLiteral("other.example")};
        certificate = TestPki::MakeServerCert(TestCertificates::Trusted().ca, options);
    }
    LoopbackServer server(tls ? &certificate : nullptr);
    QVERIFY(server.Start());
    const QByteArray answer = R"({"Response":{"RequestId":"r"}})";
    bool fault_ok = false;
    const int code = fault.toInt(&fault_ok);
    if (fault_ok)
        server.SetReply(code, answer);
    else if (fault == QLatin1String("closed"))
        server.SetHandler(FaultHandlers::CloseWithoutAnswer());
    else if (fault == QLatin1String("reset-mid-body"))
        server.SetHandler(FaultHandlers::CutMidBody(answer, 5));
    else if (fault == QLatin1String("closed-mid-body"))
        server.SetHandler(RawAnswer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{\"Resp"));
    else if (fault == QLatin1String("not-http"))
        server.SetHandler(RawAnswer("hello\r\n\r\n"));
    else if (fault == QLatin1String("bad-status-line"))
        server.SetHandler(RawAnswer("HTTP/1.1 abc\r\nContent-Length: 2\r\n\r\n{}", 1000));
    else if (fault == QLatin1String("not-http-kept-open"))
        server.SetHandler(RawAnswer("hello\r\n\r\n", 1000));
    else if (fault != QLatin1String("untrusted-ca") && fault != QLatin1String("other-host-name") && fault != QLatin1String("refused"))
        QFAIL("unknown fault");

    const int port = fault == QLatin1String("refused") ? ClosedPort() : server.Port();
    const QUrl url(QStringLiteral("%1://127.0.0.1:%2/").arg(tls ? "https" : "http").arg(port));

    QNetworkAccessManager stock;
    QCurlNetworkManager curl;
    const Exchange qt = Post(stock, url);
    const Exchange ours = Post(curl, url);

    QCOMPARE(qt.error, error);
    QCOMPARE(ours.error, qt.error);
    QCOMPARE(qt.status, status);
    QCOMPARE(ours.status, qt.status);
    if (fault_ok)
        QCOMPARE(ours.body, answer); // a complete answer is readable whatever its status
    QCOMPARE(ours.timedOut, false);
}

// Failures a loopback test cannot cause without touching another address (a name
// server, a network that is not there): the table's rows for them.
void tst_Transport::failuresNotStagedOnLoopback_data()
{
    QTest::addColumn<int>("curlCode");
    QTest::addColumn<long>("osErrno");
    QTest::addColumn<bool>("viaProxy");
    QTest::addColumn<QNetworkReply::NetworkError>("error");

    using E = QNetworkReply;
    QTest::newRow("host-not-found") << 6 << 0L << false << E::HostNotFoundError; // CURLE_COULDNT_RESOLVE_HOST
    QTest::newRow("proxy-not-found") << 5 << 0L << true << E::ProxyNotFoundError; // CURLE_COULDNT_RESOLVE_PROXY
    QTest::newRow("network-unreachable") << 7 << long(ENETUNREACH) << false << E::UnknownNetworkError;
    QTest::newRow("proxy-refused") << 7 << long(ECONNREFUSED) << true << E::ProxyConnectionRefusedError;
}

void tst_Transport::failuresNotStagedOnLoopback()
{
    QFETCH(int, curlCode);
    QFETCH(long, osErrno);
    QFETCH(bool, viaProxy);
    QFETCH(QNetworkReply::NetworkError, error);
    QCOMPARE(QCurlNetworkManager::ErrorForTransfer(curlCode, osErrno, viaProxy), error);
}

// A header line without a colon: Qt skips it and reads the answer; libcurl refuses the
// answer (ProtocolFailure). Stricter on purpose: a malformed answer is no verdict.
void tst_Transport::malformedHeaderRefused()
{
    LoopbackServer server;
    QVERIFY(server.Start());
    server.SetHandler(RawAnswer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nno colon here\r\n\r\n{}", 1000));
    const QUrl url(QStringLiteral("http://%1/").arg(server.HostPort()));
    QNetworkAccessManager stock;
    QCurlNetworkManager curl;
    QCOMPARE(Post(stock, url).error, QNetworkReply::NoError);
    const Exchange ours = Post(curl, url);
    QCOMPARE(ours.error, QNetworkReply::ProtocolFailure);
    QCOMPARE(ours.status, 200);
}

// A server that answers too late: the transfer ends at the base's time limit, as an
// abort does (OperationCanceledError), marked as timed out; headers that did arrive
// leave their status behind, as with Qt.
void tst_Transport::timeLimitMarksReply()
{
    LoopbackServer server(&TestCertificates::Trusted().server);
    QVERIFY(server.Start());
    const QUrl url(QStringLiteral("https://%1/").arg(server.HostPort()));
    QCurlNetworkManager curl;
    QNetThreadBase::SetRequestTimeout(300);

    server.Hold();
    const Exchange silent = Post(curl, url);
    server.Release();
    QCOMPARE(silent.error, QNetworkReply::OperationCanceledError);
    QVERIFY(silent.timedOut);
    QCOMPARE(silent.status, 0);

    server.SetHandler(FaultHandlers::Trickle(50, 2000));
    const Exchange trickled = Post(curl, url);
    QCOMPARE(trickled.error, QNetworkReply::OperationCanceledError);
    QVERIFY(trickled.timedOut);
    QCOMPARE(trickled.status, 200);

    // The next request on the same manager is not affected.
    server.SetReply(200, "{}");
    const Exchange next = Post(curl, url);
    QCOMPARE(next.error, QNetworkReply::NoError);
    QVERIFY(!next.timedOut);
}

void tst_Transport::timeLimitIsTheConfiguredOne_data()
{
    QTest::addColumn<int>("limitMs");
    QTest::newRow("300-ms") << 300;
    QTest::newRow("1200-ms") << 1200;
}

// The limit handed to libcurl is the one the base holds at the request, not one of
// libcurl's or a fixed one: a silent server ends the transfer after that long.
void tst_Transport::timeLimitIsTheConfiguredOne()
{
    QFETCH(int, limitMs);
    LoopbackServer server(&TestCertificates::Trusted().server);
    QVERIFY(server.Start());
    QCurlNetworkManager curl;
    QNetThreadBase::SetRequestTimeout(limitMs);

    server.Hold();
    QElapsedTimer clock;
    clock.start();
    const Exchange silent = Post(curl, QUrl(QStringLiteral("https://%1/").arg(server.HostPort())));
    const qint64 elapsedMs = clock.elapsed();
    server.Release();
    QCOMPARE(silent.error, QNetworkReply::OperationCanceledError);
    QVERIFY(silent.timedOut);
    const QString outside = OutsideTimeLimit(elapsedMs, limitMs);
    QVERIFY2(outside.isEmpty(), qPrintable(outside));
}

void tst_Transport::closedWithoutAnswerResentOnKeptConnectionOnly_data()
{
    QTest::addColumn<bool>("kept");
    QTest::newRow("fresh-connection-sent-once") << false;
    QTest::newRow("kept-connection-sent-again-on-a-new-one") << true;
}

// A server that reads the request and closes without a byte of answer. On a connection
// made for the request it may have acted on it, so the manager never sends it again;
// on a connection kept from an earlier request this is an idle close crossing the
// request, and libcurl sends it once more on a new connection.
void tst_Transport::closedWithoutAnswerResentOnKeptConnectionOnly()
{
    QFETCH(bool, kept);
    LoopbackServer server(&TestCertificates::Trusted().server);
    QVERIFY(server.Start());
    const QUrl url(QStringLiteral("https://%1/").arg(server.HostPort()));
    QCurlNetworkManager curl;
    if (kept)
        QCOMPARE(Post(curl, url).error, QNetworkReply::NoError);
    server.ClearRecords();
    server.SetHandler(FaultHandlers::CloseWithoutAnswer());

    const Exchange closed = Post(curl, url);
    QCOMPARE(closed.error, QNetworkReply::RemoteHostClosedError);
    QVERIFY(!closed.timedOut);
    const QList<RecordedRequest> sent = server.Requests();
    QCOMPARE(sent.size(), kept ? 2 : 1);
    if (kept)
        QVERIFY(sent.at(0).remotePort != sent.at(1).remotePort);
}

// post() returns an unfinished reply; its signals come from the event loop, in Qt's order.
void tst_Transport::signalsQueuedInQtOrder()
{
    LoopbackServer server(&TestCertificates::Trusted().server);
    QVERIFY(server.Start());
    server.SetReply(404, "missing");
    QCurlNetworkManager curl;
    QSignalSpy managerFinished(&curl, &QNetworkAccessManager::finished);
    QNetworkRequest request(QUrl(QStringLiteral("https://%1/").arg(server.HostPort())));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "text/plain");

    QNetworkReply* reply = curl.post(request, QByteArray("x"));
    QStringList order;
    connect(reply, &QNetworkReply::encrypted, this, [&] { order << "encrypted"; });
    connect(reply, &QNetworkReply::metaDataChanged, this, [&] { order << "metaDataChanged"; });
    connect(reply, &QNetworkReply::readyRead, this, [&] { order << "readyRead"; });
    connect(reply, &QNetworkReply::errorOccurred, this, [&] { order << "errorOccurred"; });
    connect(reply, &QNetworkReply::finished, this, [&] { order << QStringLiteral("finished:%1").arg(reply->isFinished()); });
    QVERIFY(!reply->isFinished());
    QCOMPARE(reply->error(), QNetworkReply::ContentNotFoundError); // known at once, as with Qt
    QTRY_COMPARE(managerFinished.size(), 1);
    QCOMPARE(order, (QStringList{"encrypted", "metaDataChanged", "readyRead", "errorOccurred", "finished:1"}));
    QCOMPARE(reply->readAll(), QByteArray("missing"));
    delete reply;

    // An abort before delivery ends the reply at once; nothing is delivered after it.
    QNetworkReply* aborted = curl.post(request, QByteArray("x"));
    QSignalSpy abortedFinished(aborted, &QNetworkReply::finished);
    aborted->abort();
    QCOMPARE(abortedFinished.size(), 1);
    QCOMPARE(aborted->error(), QNetworkReply::OperationCanceledError);
    QTest::qWait(20);
    QCOMPARE(abortedFinished.size(), 1);
    QVERIFY(!aborted->isOpen());
    delete aborted;
}

// The request leaves as the caller made it: its headers once each, the body whole and
// counted once, no "Expect: 100-continue", and a large body in one request.
void tst_Transport::requestAsSent()
{
    // Time for 2 MiB over TLS on a loaded machine under Wine, too; what is checked is
    // the request, not the time limit.
    QNetThreadBase::SetRequestTimeout(30000);
    LoopbackServer server(&TestCertificates::Trusted().server);
    QVERIFY(server.Start());
    QCurlNetworkManager curl;
    QNetworkRequest request(QUrl(QStringLiteral("https://%1/path?q=1").arg(server.HostPort())));
    request.setRawHeader("content-type", "application/octet-stream");
    request.setRawHeader("X-TC-Action", "CompareFace");
    request.setRawHeader("Authorization", "TC3-HMAC-SHA256 Credential=x");
    QByteArray body(2 * 1024 * 1024, 'b');
    body[0] = 'A';
    body[body.size() - 1] = 'Z';
    request.setHeader(QNetworkRequest::ContentLengthHeader, body.size());

    QNetworkReply* reply = curl.post(request, body);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(10000));
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    delete reply;

    const RecordedRequest sent = server.LastRequest();
    QCOMPARE(sent.method, QStringLiteral("POST"));
    QCOMPARE(sent.path, QStringLiteral("/path"));
    QCOMPARE(sent.body, body);
    QCOMPARE(sent.Header("content-type"), QByteArray("application/octet-stream"));
    QCOMPARE(sent.Header("x-tc-action"), QByteArray("CompareFace"));
    QCOMPARE(sent.Header("host"), server.HostPort().toLatin1());
    QCOMPARE(sent.Header("content-length"), QByteArray::number(body.size()));
    for (const char* name : {"content-type", "x-tc-action", "authorization", "content-length", "host"})
        QVERIFY2(sent.HeaderCount(name) == 1, name);
    QCOMPARE(sent.HeaderCount("expect"), 0);
    QVERIFY(!sent.Header("user-agent").isEmpty());
    QCOMPARE(server.Requests().size(), 1);
}

// A header with an empty value (the legacy worker sends its authorization so when the
// token cannot be made) leaves as "Name:", on both stacks. Read off the raw bytes: the
// test servers' parser drops empty header lines.
void tst_Transport::emptyHeaderValueSent()
{
    const int fd = int(::socket(AF_INET, SOCK_STREAM, 0));
    QVERIFY(fd >= 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    QVERIFY(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(fd, 4) == 0
            && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    const quint16 port = ntohs(address.sin_port);
    NetCompat::SetReceiveTimeout(fd, 10000); // accept and recv give up rather than hang the test
    struct Closer
    {
        int fd;
        ~Closer() { NetCompat::CloseSocket(fd); }
    } closer{fd};
    // Answers each connection's first request and keeps its bytes, on a thread of its own
    // (the libcurl manager's post() blocks this one).
    auto capture = [fd]() {
        const int client = int(::accept(fd, nullptr, nullptr));
        QByteArray bytes;
        if (client < 0)
            return bytes;
        NetCompat::SetReceiveTimeout(client, 10000);
        char chunk[4096];
        while (!bytes.contains("\r\n\r\na=1")) {
            const int n = int(::recv(client, chunk, sizeof(chunk), 0));
            if (n <= 0)
                break;
            bytes.append(chunk, int(n));
        }
        const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        if (::send(client, answer, sizeof(answer) - 1, 0) < 0)
            bytes.clear();
        NetCompat::CloseSocket(client);
        return bytes;
    };
    QNetworkAccessManager stock;
    QCurlNetworkManager curl;
    for (QNetworkAccessManager* manager : {static_cast<QNetworkAccessManager*>(&stock), static_cast<QNetworkAccessManager*>(&curl)}) {
        QByteArray raw;
        std::thread server([&] { raw = capture(); });
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
        request.setRawHeader("authorization", QByteArray(""));
        QNetworkReply* reply = manager->post(request, QByteArray("a=1"));
        QSignalSpy finished(reply, &QNetworkReply::finished);
        const bool ended = reply->isFinished() || finished.wait(10000);
        server.join();
        QVERIFY(ended);
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        delete reply;
        QVERIFY2(raw.toLower().contains("\r\nauthorization:\r\n") || raw.toLower().contains("\r\nauthorization: \r\n"),
                 raw.constData());
    }
}

// Headers of the answer are readable as Qt's (known ones parsed, repeated ones
// joined), and a compressed body is handed on decoded.
void tst_Transport::answerHeadersAndCompression()
{
    LoopbackServer server(&TestCertificates::Trusted().server);
    QVERIFY(server.Start());
    const std::string json(4000, ' ');
    server.SetHandler([json](const httplib::Request& request, httplib::Response& response) {
        response.set_header("X-Repeated", "one");
        response.set_header("X-Repeated", "two");
        // cpp-httplib compresses this reply when the request offers gzip.
        response.set_content("{\"padded\":\"" + json + "\"}", "application/json");
        response.set_header("X-Offered", request.get_header_value("Accept-Encoding"));
    });
    const QUrl url(QStringLiteral("https://%1/").arg(server.HostPort()));
    QNetworkAccessManager stock;
    QCurlNetworkManager curl;
    for (QNetworkAccessManager* manager : {static_cast<QNetworkAccessManager*>(&stock), static_cast<QNetworkAccessManager*>(&curl)}) {
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply* reply = manager->post(request, QByteArray("{}"));
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(10000));
        const QByteArray body = reply->readAll();
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(body, QByteArray("{\"padded\":\"" + QByteArray::fromStdString(json) + "\"}"));
        QCOMPARE(reply->header(QNetworkRequest::ContentTypeHeader).toString(), QStringLiteral("application/json"));
        QCOMPARE(reply->rawHeader("x-repeated"), QByteArray("one, two"));
        QVERIFY(reply->rawHeader("x-offered").contains("gzip"));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString(), QStringLiteral("OK"));
        delete reply;
    }
}

// One manager, many requests: one TCP connection and one TLS handshake (the encrypted
// signal comes once), on every thread the manager is used from in turn.
void tst_Transport::oneConnectionAndHandshakeAcrossRequests()
{
    LoopbackServer server(&TestCertificates::Trusted().server);
    QVERIFY(server.Start());
    const QUrl url(QStringLiteral("https://%1/").arg(server.HostPort()));
    QCurlNetworkManager curl;
    int handshakes = 0;
    connect(&curl, &QNetworkAccessManager::encrypted, this, [&handshakes] { ++handshakes; });
    for (int i = 0; i < 20; ++i)
        QCOMPARE(Post(curl, url).error, QNetworkReply::NoError);
    QCOMPARE(server.Requests().size(), 20);
    QCOMPARE(server.ConnectionCount(), 1);
    QCOMPARE(handshakes, 1);
}

// When the server closes the connection, the next request makes a new one and resumes
// the TLS session of the first: one full handshake for the life of the manager.
void tst_Transport::tlsSessionResumedOnNewConnection()
{
    FaceEmulator emulator;
    QVERIFY(emulator.Start());
    TestPki::TrustInQt(emulator.CaCertPem());
    QCurlNetworkManager curl;
    QNetworkRequest request(QUrl(QStringLiteral("https://%1/").arg(emulator.CloudHost())));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    request.setRawHeader("Connection", "close");
    for (int i = 0; i < 3; ++i) {
        QNetworkReply* reply = curl.post(request, QByteArray("Action=DetectLiveFace"));
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(10000));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        delete reply;
    }
    const FaceEmulator::ConnectionStats stats = emulator.HttpsConnectionStats();
    QCOMPARE(stats.connections, 3);
    QCOMPARE(stats.fullHandshakes, 1);
    QCOMPARE(stats.resumedHandshakes, 2);
}

// An IPv6 literal host: the URL reaches libcurl in brackets and the certificate's IP
// entry for ::1 is what is verified.
void tst_Transport::ipv6Loopback()
{
    FaceEmulator::Options options;
    options.host = QStringLiteral("::1");
    options.http = false;
    FaceEmulator emulator(options);
    if (!emulator.Start())
        QSKIP("no IPv6 loopback on this machine");
    TestPki::TrustInQt(emulator.CaCertPem());
    QCOMPARE(emulator.CloudHost().left(5), QStringLiteral("[::1]"));
    QCurlNetworkManager curl;
    const Exchange e = Post(curl, QUrl(QStringLiteral("https://%1/").arg(emulator.CloudHost())), "Action=DetectLiveFace");
    QCOMPARE(e.error, QNetworkReply::NoError);
    QCOMPARE(e.status, 200);
    QCOMPARE(emulator.RequestCount(), 1);
}

// The CA list of the request's SSL configuration is what is trusted, and only it: a
// server the list does not vouch for is refused even when the default list would.
void tst_Transport::caListFollowsQtConfiguration()
{
    LoopbackServer server(&TestCertificates::Trusted().server);
    QVERIFY(server.Start());
    const QUrl url(QStringLiteral("https://%1/").arg(server.HostPort()));
    QCurlNetworkManager curl;
    QNetworkAccessManager stock;
    const TestPki::KeyPair otherCa = TestPki::MakeCa(QStringLiteral("Other CA"));

    for (QNetworkAccessManager* manager : {static_cast<QNetworkAccessManager*>(&stock), static_cast<QNetworkAccessManager*>(&curl)}) {
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QSslConfiguration configuration = request.sslConfiguration();
        configuration.setCaCertificates(QSslCertificate::fromData(otherCa.certPem));
        request.setSslConfiguration(configuration);
        QNetworkReply* reply = manager->post(request, QByteArray("{}"));
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(10000));
        QCOMPARE(reply->error(), QNetworkReply::SslHandshakeFailedError);
        delete reply;
    }
    QCOMPARE(server.Requests().size(), 0);
    // The default configuration again: trusted.
    QCOMPARE(Post(curl, url).error, QNetworkReply::NoError);
}

namespace {

// The CA list a step of caListChangeTakesEffect trusts: "default" (Qt's default
// configuration, with the test CA), "copy" (that list read anew: equal, sharing no
// data), "other" (another CA alone), "both" (the other CA, then the test CA) or
// "empty" (the system store, where the test CA is not).
QList<QSslCertificate> CaList(const QString& step, const TestPki::KeyPair& otherCa)
{
    const QList<QSslCertificate> testCa = QSslCertificate::fromData(TestCertificates::Trusted().ca.certPem);
    if (step == QLatin1String("default"))
        return QSslConfiguration::defaultConfiguration().caCertificates();
    if (step == QLatin1String("copy")) {
        QList<QSslCertificate> copy;
        for (const QSslCertificate& certificate : QSslConfiguration::defaultConfiguration().caCertificates())
            copy.append(QSslCertificate(certificate.toDer(), QSsl::Der));
        return copy;
    }
    if (step == QLatin1String("other"))
        return QSslCertificate::fromData(otherCa.certPem);
    if (step == QLatin1String("both"))
        return QSslCertificate::fromData(otherCa.certPem) + testCa;
    return {};
}

QNetworkReply::NetworkError PostTrusting(QNetworkAccessManager& manager, const QUrl& url,
                                         const QList<QSslCertificate>& caList)
{
    QNetworkRequest request(url);
    QSslConfiguration configuration = request.sslConfiguration();
    configuration.setCaCertificates(caList);
    request.setSslConfiguration(configuration);
    return TestTransport::PostJson(manager, request);
}

} // namespace

// The CA list of each request is the one its connection is verified with, also when
// the manager holds a connection and a TLS session verified with another list; an
// equal list keeps the connection. (Qt's own stack keeps the configuration of a host's
// first connection for later requests to that host, so it is not compared here.)
void tst_Transport::caListChangeTakesEffect_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("outcomes");
    QTest::addColumn<int>("connections"); // the libcurl manager's, for the requests answered

    QTest::newRow("trusted-then-other-ca") << QStringList{"default", "other"} << "ok fail" << 1;
    QTest::newRow("other-ca-then-trusted") << QStringList{"other", "default"} << "fail ok" << 1;
    QTest::newRow("trusted-then-system-store") << QStringList{"default", "empty"} << "ok fail" << 1;
    QTest::newRow("system-store-then-trusted") << QStringList{"empty", "default"} << "fail ok" << 1;
    QTest::newRow("trusted-other-then-both") << QStringList{"default", "other", "both"} << "ok fail ok" << 2;
    QTest::newRow("equal-list-keeps-connection") << QStringList{"default", "copy", "default"} << "ok ok ok" << 1;
}

void tst_Transport::caListChangeTakesEffect()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, outcomes);
    QFETCH(int, connections);

    LoopbackServer server(&TestCertificates::Trusted().server);
    QVERIFY(server.Start());
    const QUrl url(QStringLiteral("https://%1/").arg(server.HostPort()));
    const TestPki::KeyPair otherCa = TestPki::MakeCa(QStringLiteral("Other CA"));
    const QStringList expected = outcomes.split(QLatin1Char(' '));
    QCurlNetworkManager curl;
    for (int i = 0; i < steps.size(); ++i) {
        const QNetworkReply::NetworkError want = expected.at(i) == QLatin1String("ok") ? QNetworkReply::NoError
                                                                                      : QNetworkReply::SslHandshakeFailedError;
        QCOMPARE(PostTrusting(curl, url, CaList(steps.at(i), otherCa)), want);
    }
    QCOMPARE(server.Requests().size(), expected.count(QStringLiteral("ok")));
    QCOMPARE(server.ConnectionCount(), connections);
}

// Managers on different threads with equal CA lists (made apart, sharing no data) trust
// alike, while a manager with another list keeps its own trust.
void tst_Transport::equalCaListsTrustAlikeAcrossManagers()
{
    LoopbackServer server(&TestCertificates::Trusted().server);
    QVERIFY(server.Start());
    const QUrl url(QStringLiteral("https://%1/").arg(server.HostPort()));
    const TestPki::KeyPair otherCa = TestPki::MakeCa(QStringLiteral("Other CA"));
    constexpr int kPosts = 5;
    std::atomic<int> trustedOk{0};
    std::atomic<int> otherRefused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            QCurlNetworkManager curl;
            const bool trusting = t % 2 == 0;
            const QList<QSslCertificate> caList = CaList(trusting ? QStringLiteral("both") : QStringLiteral("other"), otherCa);
            for (int i = 0; i < kPosts; ++i) {
                const QNetworkReply::NetworkError error = PostTrusting(curl, url, caList);
                if (trusting && error == QNetworkReply::NoError)
                    ++trustedOk;
                if (!trusting && error == QNetworkReply::SslHandshakeFailedError)
                    ++otherRefused;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    QCOMPARE(trustedOk.load(), 2 * kPosts);
    QCOMPARE(otherRefused.load(), 2 * kPosts);
    QCOMPARE(server.Requests().size(), 2 * kPosts);
    QCOMPARE(server.ConnectionCount(), 2); // one kept connection per trusting manager
}

// The manager's proxy setting is used: a plain HTTP request goes to the proxy in
// absolute form. Qt's application-wide proxy is never used for a loopback host, as
// with Qt's own stack.
void tst_Transport::proxyFromQtSettings()
{
    LoopbackServer proxy;
    QVERIFY(proxy.Start());
    std::mutex lock;
    std::string target;
    proxy.SetHandler([&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard<std::mutex> guard(lock);
        target = request.target;
        response.set_content("via proxy", "text/plain");
    });
    const QNetworkProxy setting(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), quint16(proxy.Port()));
    const quint16 origin = ClosedPort();
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/face/compare").arg(origin));

    QCurlNetworkManager curl;
    curl.setProxy(setting);
    qputenv("no_proxy", "*"); // libcurl's exception list from the environment; Qt has none
    const Exchange e = Post(curl, url);
    qunsetenv("no_proxy");
    QCOMPARE(e.error, QNetworkReply::NoError);
    QCOMPARE(e.body, QByteArray("via proxy"));
    {
        std::lock_guard<std::mutex> guard(lock);
        QCOMPARE(QString::fromStdString(target), url.toString());
    }

    QNetworkProxy::setApplicationProxy(setting);
    QCurlNetworkManager direct;
    QNetworkAccessManager stock;
    QCOMPARE(Post(stock, url).error, QNetworkReply::ConnectionRefusedError);
    QCOMPARE(Post(direct, url).error, QNetworkReply::ConnectionRefusedError);
    QCOMPARE(proxy.Requests().size(), 1);
}

// libcurl would take a proxy from the environment; Qt does not, and neither may we.
void tst_Transport::environmentProxyIgnored()
{
    LoopbackServer server;
    QVERIFY(server.Start());
    const QByteArray dead = QByteArray("http://127.0.0.1:") + QByteArray::number(ClosedPort());
    qputenv("http_proxy", dead);
    qputenv("HTTPS_PROXY", dead);
    qputenv("ALL_PROXY", dead);
    QCurlNetworkManager curl;
    const Exchange e = Post(curl, QUrl(QStringLiteral("http://%1/").arg(server.HostPort())));
    qunsetenv("http_proxy");
    qunsetenv("HTTPS_PROXY");
    qunsetenv("ALL_PROXY");
    QCOMPARE(e.error, QNetworkReply::NoError);
    QCOMPARE(server.Requests().size(), 1);
}

// libcurl opens the file SSLKEYLOGFILE names; no session secret of any connection may
// reach it, on a new connection or a resumed session.
void tst_Transport::keyLogNeverWritten()
{
    const QString keyLog = keyLogDir.filePath(QStringLiteral("keys.log"));
    for (int round = 0; round < 2; ++round) {
        LoopbackServer server(&TestCertificates::Trusted().server);
        QVERIFY(server.Start());
        QCurlNetworkManager curl;
        const QUrl url(QStringLiteral("https://%1/").arg(server.HostPort()));
        QCOMPARE(Post(curl, url).error, QNetworkReply::NoError);
        QCOMPARE(Post(curl, url).error, QNetworkReply::NoError);
    }
    // The file is there (libcurl read the variable) and empty.
    QVERIFY(QFile::exists(keyLog));
    QCOMPARE(QFileInfo(keyLog).size(), qint64(0));
}


// The reply limits, on Qt's stack under the library's watch and on libcurl alike: past
// 16 MiB of decoded body, or in a coding that was not offered, the answer is given up
// as it arrives (OperationCanceledError, nothing readable); within them it is whole.
void tst_Transport::replyLimitsOnBothStacks_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("given");

    QTest::newRow("gzip-within-cap") << "gzip-small" << true;
    QTest::newRow("plain-at-cap") << "plain-at-cap" << true;
    QTest::newRow("plain-one-past-cap-chunked") << "plain-past-cap" << false;
    QTest::newRow("declared-past-cap") << "declared-past-cap" << false;
    QTest::newRow("gzip-inflating-past-cap") << "gzip-bomb" << false;
    QTest::newRow("deflate-inflating-past-cap") << "deflate-bomb" << false;
    QTest::newRow("zstd-not-offered") << "zstd" << false;
    QTest::newRow("br-not-offered") << "br" << false;
    QTest::newRow("gzip-twice") << "gzip-twice" << false;
}

void tst_Transport::replyLimitsOnBothStacks()
{
    QFETCH(QString, answer);
    QFETCH(bool, given);

    constexpr qint64 cap = 16 * 1024 * 1024;
    const QByteArray small = R"({"Response":{"Score":88,"RequestId":"r"}})";
    LoopbackServer server(&TestCertificates::Trusted().server);
    QVERIFY(server.Start());
    if (answer == QLatin1String("gzip-small"))
        server.SetHandler(FaultHandlers::Encoded(FaultHandlers::Compressed(true, small), {"gzip"}));
    else if (answer == QLatin1String("plain-at-cap"))
        server.SetHandler(FaultHandlers::Stream(cap, true));
    else if (answer == QLatin1String("plain-past-cap"))
        server.SetHandler(FaultHandlers::Stream(cap + 64 * 1024, false));
    else if (answer == QLatin1String("declared-past-cap"))
        server.SetHandler(FaultHandlers::Stream(cap + 1, true));
    else if (answer == QLatin1String("gzip-bomb"))
        server.SetHandler(FaultHandlers::Encoded(FaultHandlers::Compressed(true, QByteArray(), 4 * cap), {"gzip"}));
    else if (answer == QLatin1String("deflate-bomb"))
        server.SetHandler(FaultHandlers::Encoded(FaultHandlers::Compressed(false, QByteArray(), 4 * cap), {"deflate"}));
    else if (answer == QLatin1String("zstd") || answer == QLatin1String("br"))
        server.SetHandler(FaultHandlers::Encoded(small, {answer.toLatin1()}));
    else if (answer == QLatin1String("gzip-twice"))
        server.SetHandler(FaultHandlers::Encoded(FaultHandlers::Compressed(true, FaultHandlers::Compressed(true, small)),
                                                 {"gzip", "gzip"}));
    const QUrl url(QStringLiteral("https://%1/").arg(server.HostPort()));

    QLimitedNetworkManager stock;
    QCurlNetworkManager curl;
    for (QNetworkAccessManager* manager : {static_cast<QNetworkAccessManager*>(&stock), static_cast<QNetworkAccessManager*>(&curl)}) {
        const Exchange e = Post(*manager, url);
        QCOMPARE(e.status, 200);
        if (given) {
            QCOMPARE(e.error, QNetworkReply::NoError);
            if (answer == QLatin1String("gzip-small"))
                QCOMPARE(e.body, small);
            else
                QCOMPARE(e.body.size(), int(cap));
        } else {
            QCOMPARE(e.error, QNetworkReply::OperationCanceledError);
            QCOMPARE(e.body, QByteArray());
            QCOMPARE(e.timedOut, false);
        }
    }
}

// Answers written byte for byte, through Qt's stack under the library's watch and the
// libcurl manager: each ends as the row says on both. A refused answer is given up
// with nothing readable, for the same reason on both stacks; libcurl refuses a
// negative length itself, before the library sees it (ProtocolFailure, no reason).
void tst_Transport::headerIntakeOnBothStacks_data()
{
    QTest::addColumn<QByteArray>("head"); // status line and header lines, CR LF each; the blank line follows
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("refusal"); // ReplyLimit::Refusal; None: the answer is read
    QTest::addColumn<QNetworkReply::NetworkError>("error"); // of a read answer, or libcurl's own refusal
    QTest::addColumn<bool>("onQtStack"); // false: more than Qt's stack reads or copies within seconds

    using E = QNetworkReply;
    using R = ReplyLimit::Refusal;
    const QByteArray json = "{\"Response\":{\"Score\":88}}";
    const QByteArray gz = FaultHandlers::Compressed(true, json);
    const QByteArray length = "Content-Length: " + QByteArray::number(json.size()) + "\r\n";
    const QByteArray gzLength = "Content-Length: " + QByteArray::number(gz.size()) + "\r\n";
    const QByteArray ok = "HTTP/1.1 200 OK\r\n";
    const auto chunked = [](const QByteArray& data, const QByteArray& trailer) {
        return QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n0\r\n" + trailer + "\r\n";
    };
    const auto row = [](const char* name, const QByteArray& head, const QByteArray& body, int status, R refusal,
                        E::NetworkError error = E::NoError, bool onQtStack = true) {
        QTest::newRow(name) << head << body << status << int(refusal) << error << onQtStack;
    };
    QByteArray names;
    for (int i = 0; i <= ReplyLimit::MaxHeaderNames; ++i)
        names += "X-H" + QByteArray::number(i) + ": v\r\n";
    QByteArray flood;
    for (int i = 0; i < 50000; ++i)
        flood += "X-" + QByteArray::number(i) + ": v\r\n";
    QByteArray wide;
    for (int i = 0; i < 5; ++i)
        wide += "X-Wide" + QByteArray::number(i) + ": " + QByteArray(60 * 1024, 'w') + "\r\n";
    QByteArray repeated;
    for (int i = 0; i < 300; ++i)
        repeated += "X-Same: " + QByteArray(256, 's') + "\r\n";

    row("plain", ok + length, json, 200, R::None);
    // A line that begins with HTTP/ among the headers is a header, not a new answer.
    row("status-line-among-headers", "HTTP/1.1 500 Internal Server Error\r\n" + length + "HTTP/1.1 200 OK: x\r\n", json,
        500, R::None, E::InternalServerError);
    row("status-line-among-headers-keeps-codings-counted",
        ok + "Content-Encoding: gzip\r\nHTTP/1.1 200 OK: x\r\nContent-Encoding: gzip\r\n" + gzLength, gz, 200, R::Coding);
    row("status-line-as-trailer", ok + "Transfer-Encoding: chunked\r\n", chunked(json, "HTTP/1.1 500 Bad: x\r\n"), 200,
        R::None);
    row("interim-then-answer", "HTTP/1.1 100 Continue\r\n\r\n" + ok + length, json, 200, R::None);
    row("identity-gzip-one-line", ok + "Content-Encoding: identity, gzip\r\n" + gzLength, gz, 200, R::Coding);
    row("identity-then-gzip-two-lines", ok + "Content-Encoding: identity\r\nContent-Encoding: gzip\r\n" + gzLength, gz,
        200, R::Coding);
    row("x-gzip", ok + "Content-Encoding: x-gzip\r\n" + gzLength, gz, 200, R::Coding);
    row("br", ok + "Content-Encoding: br\r\n" + length, json, 200, R::Coding);
    row("gzip-gzip-one-line", ok + "Content-Encoding: gzip, gzip\r\n" + gzLength, gz, 200, R::Coding);
    row("gzip-transfer-coding", ok + "Transfer-Encoding: gzip, chunked\r\n", chunked(gz, ""), 200, R::Framing);
    row("negative-length", ok + "Content-Length: -1\r\n", json, 200, R::Framing, E::ProtocolFailure);
    row("two-lengths", ok + length + "Content-Length: " + QByteArray::number(json.size() - 3) + "\r\n", json, 200,
        R::Framing);
    row("same-length-twice", ok + length + length, json, 200, R::None);
    row("reason-past-8-kib", "HTTP/1.1 200 " + QByteArray(8 * 1024, 'r') + "\r\n" + length, json, 200,
        R::HeadersTooLarge);
    row("header-past-64-kib", ok + length + "X-Big: " + QByteArray(64 * 1024, 'b') + "\r\n", json, 200,
        R::HeadersTooLarge);
    row("header-past-1-mib", ok + length + "X-Big: " + QByteArray(1024 * 1024, 'b') + "\r\n", json, 200,
        R::HeadersTooLarge);
    row("one-name-joined-past-64-kib", ok + length + repeated, json, 200, R::HeadersTooLarge);
    row("all-headers-past-256-kib", ok + length + wide, json, 200, R::HeadersTooLarge);
    row("names-past-200", ok + length + names, json, 200, R::HeadersTooLarge);
    row("50000-names", ok + length + flood, json, 200, R::HeadersTooLarge, E::NoError, false);
}

void tst_Transport::headerIntakeOnBothStacks()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(int, refusal);
    QFETCH(QNetworkReply::NetworkError, error);
    QFETCH(bool, onQtStack);

    LoopbackServer server;
    QVERIFY(server.Start());
    server.SetHandler(RawAnswer(head + "Connection: close\r\n\r\n" + body));
    const QUrl url(QStringLiteral("http://%1/").arg(server.HostPort()));
    QLimitedNetworkManager stock;
    QCurlNetworkManager curl;
    std::vector<QNetworkAccessManager*> managers{&curl};
    // Under Wine Qt's stack takes seconds for a few tens of KB of headers.
    if (onQtStack && (!UnderWine() || head.size() <= 16 * 1024))
        managers.push_back(&stock);
    for (QNetworkAccessManager* manager : managers) {
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply* reply = manager->post(request, QByteArray("{}"));
        QSignalSpy finished(reply, &QNetworkReply::finished);
        const char* stack = manager == &curl ? "libcurl" : "Qt";
        QVERIFY2(reply->isFinished() || finished.wait(10000), stack);
        const QByteArray read = reply->readAll();
        QVERIFY2(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == status, stack);
        if (manager == &curl && error == QNetworkReply::ProtocolFailure) {
            QVERIFY(reply->error() == error);
            QVERIFY(read.isEmpty());
        } else if (refusal != int(ReplyLimit::Refusal::None)) {
            QVERIFY2(reply->property(ReplyLimit::RefusalProperty).toInt() == refusal, stack);
            QVERIFY2(reply->error() == QNetworkReply::OperationCanceledError, stack);
            QVERIFY2(reply->property(ReplyLimit::TooLargeProperty).toBool(), stack);
            QVERIFY2(read.isEmpty(), stack);
        } else {
            QVERIFY2(!reply->property(ReplyLimit::RefusalProperty).isValid(), stack);
            QVERIFY2(reply->error() == error, stack);
            QVERIFY2(read == "{\"Response\":{\"Score\":88}}", stack);
        }
        delete reply;
    }
}

// Qt registers type conversions as the first managers of a process are made, and warns
// when two threads do it at once: while one manager is being made, the library's makers
// of either stack wait.
void tst_Transport::managersMadeOneAtATime()
{
    holderInside.store(false);
    holderReleased.store(false);
    std::thread holder([] { Transport::MakeOneAtATime(&HoldCreationLock); });
    std::atomic<int> made{0};
    std::thread maker([&made] {
        while (!holderInside.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (auto create : {&Transport::CreateManager, &Transport::CreateQtStackManager}) {
            delete create();
            ++made;
        }
    });
    while (!holderInside.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int madeWhileHeld = made.load();
    holderReleased.store(true);
    holder.join();
    maker.join();
    QCOMPARE(madeWhileHeld, 0);
    QCOMPARE(made.load(), 2);
}

QTEST_GUILESS_MAIN(tst_Transport)
#include "tst_transport.moc"
