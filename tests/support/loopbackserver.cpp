// SPDX-License-Identifier: MIT
#include "support/loopbackserver.h"

#include "acceptedsockets.h"

#include "httplibcompat.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <chrono>

// Runs an httplib server on a thread of its own and keeps what clients send to it. Start builds
// and binds the server and waits until it runs; each GET or POST then goes through Serve, which
// records the request, wakes WaitForRequests, waits while the server is held and then answers. One
// mutex guards the records, the reply settings and the held flag, and one condition variable
// signals both a new request and a release.
QByteArray RecordedRequest::Header(const QByteArray& name) const
{
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

int RecordedRequest::HeaderCount(const QByteArray& name) const
{
    int count = 0;
    for (const auto& h : headers)
        count += h.first.compare(name, Qt::CaseInsensitive) == 0;
    return count;
}

const TestCertificates& TestCertificates::Trusted()
{
    // A local static is initialised once even when threads race for it, so the CA is also added to
    // Qt's trusted ones only once.
    static const TestCertificates certificates = [] {
        TestCertificates c;
        c.ca = TestPki::MakeCa();
        c.server = TestPki::MakeServerCert(c.ca);
        TestPki::TrustInQt(c.ca.certPem);
        return c;
    }();
    return certificates;
}

namespace {

std::unique_ptr<httplib::Server> MakeServer(const TestPki::KeyPair* certificate)
{
    if (!certificate)
        return std::make_unique<httplib::Server>();
    // The BIO reads the PEM bytes in place, so they must stay unchanged until it is freed below.
    BIO* certBio = BIO_new_mem_buf(certificate->certPem.constData(), certificate->certPem.size());
    BIO* keyBio = BIO_new_mem_buf(certificate->keyPem.constData(), certificate->keyPem.size());
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    auto server = std::make_unique<httplib::SSLServer>(cert, key);
    // Certificates after the first are its chain, sent with it.
    while (X509* chained = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr)) {
        // add1 takes a reference of its own, which is why chained is still freed here.
        if (server->ssl_context())
            SSL_CTX_add1_chain_cert(server->ssl_context(), chained);
        X509_free(chained);
    }
    // Left in this thread's OpenSSL error queue, it could be taken for the failure of a later SSL
    // call.
    ERR_clear_error(); // the end of the PEM text
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    return server;
}

} // namespace

// Keeps the pointer, not a copy: the key pair must outlive the last Start, which reads it anew
// each time.
LoopbackServer::LoopbackServer(const TestPki::KeyPair* certificate)
    : certificate(certificate)
{
}

LoopbackServer::~LoopbackServer()
{
    Stop();
}

bool LoopbackServer::Start(int wantedPort)
{
    // A running server is ended first, so Start can be called again; records and reply settings
    // carry over.
    Stop();
    server = MakeServer(certificate);
    if (!server->is_valid())
        return false;
    server->set_tcp_nodelay(true);
    // A high limit keeps the server from closing a busy connection after a few requests, which
    // would raise ConnectionCount.
    server->set_keep_alive_max_count(100000);
    server->set_keep_alive_timeout(30);
    server->Post(".*", [this](const httplib::Request& rq, httplib::Response& rs) { Serve(rq, rs); });
    server->Get(".*", [this](const httplib::Request& rq, httplib::Response& rs) { Serve(rq, rs); });
    if (wantedPort == 0) {
        port = server->bind_to_any_port("127.0.0.1");
    } else {
        port = server->bind_to_port("127.0.0.1", wantedPort) ? wantedPort : -1;
    }
    if (port <= 0)
        return false;
    thread = std::thread([this] { server->listen_after_bind(); });
    // stop() before the accept loop runs would be lost and leave the thread listening.
    for (int i = 0; i < 5000 && !server->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The wait gives up after 5000 sleeps of at least 1 ms, so about five seconds. The thread
    // exists even then, and Stop joins it.
    return server->is_running();
}

void LoopbackServer::Stop()
{
    // Must come first: a request still waiting in Serve would keep its server thread from
    // finishing, and the join below would hang.
    Release();
    if (server) {
        server->stop();
        ShutdownAcceptedSockets(port); // kept-alive connections end now, not at their timeout
    }
    if (thread.joinable())
        thread.join();
    // Only after the join, because the listening thread uses the server until it returns.
    server.reset();
}

QString LoopbackServer::HostPort() const
{
    return QStringLiteral("127.0.0.1:%1").arg(port);
}

void LoopbackServer::SetReply(int status, const QByteArray& body, const QByteArray& contentType)
{
    std::lock_guard<std::mutex> guard(lock);
    replyStatus = status;
    replyBody = body;
    replyType = contentType;
    // Serve prefers a handler to the canned reply, so the later of SetReply and SetHandler wins.
    handler = nullptr;
}

void LoopbackServer::SetHandler(Handler h)
{
    std::lock_guard<std::mutex> guard(lock);
    handler = std::move(h);
}

void LoopbackServer::Hold()
{
    std::lock_guard<std::mutex> guard(lock);
    held = true;
}

void LoopbackServer::Release()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        held = false;
    }
    changed.notify_all();
}

bool LoopbackServer::WaitForRequests(int count, int timeoutMs)
{
    std::unique_lock<std::mutex> guard(lock);
    // Counts the requests since the last ClearRecords, including those that came before this call.
    return changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                            [&] { return requests.size() >= count; });
}

QList<RecordedRequest> LoopbackServer::Requests() const
{
    std::lock_guard<std::mutex> guard(lock);
    return requests;
}

RecordedRequest LoopbackServer::LastRequest() const
{
    std::lock_guard<std::mutex> guard(lock);
    return requests.isEmpty() ? RecordedRequest() : requests.last();
}

int LoopbackServer::ConnectionCount() const
{
    std::lock_guard<std::mutex> guard(lock);
    // A kept-alive connection counts once however many requests it carries.
    return int(clientPorts.size());
}

void LoopbackServer::ClearRecords()
{
    std::lock_guard<std::mutex> guard(lock);
    requests.clear();
    clientPorts.clear();
}

void LoopbackServer::Serve(const httplib::Request& request, httplib::Response& response)
{
    RecordedRequest record;
    record.method = QString::fromStdString(request.method);
    record.path = QString::fromStdString(request.path);
    for (const auto& h : request.headers)
        record.headers.append({QByteArray::fromStdString(h.first), QByteArray::fromStdString(h.second)});
    record.body = QByteArray::fromStdString(request.body);
    record.remotePort = request.remote_port;

    Handler custom;
    {
        std::unique_lock<std::mutex> guard(lock);
        // Recorded before the wait, so a test can hold the server, see the request arrive and only
        // then release it.
        requests.append(record);
        clientPorts.insert(request.remote_port);
        changed.notify_all();
        // The wait gives up the mutex, which lets Release and the setters in meanwhile.
        changed.wait(guard, [this] { return !held; });
        // Read after the wait, so a reply or handler set during the hold applies to the held
        // request too.
        custom = handler;
        if (!custom) {
            response.status = replyStatus;
            response.set_content(replyBody.toStdString(), replyType.toStdString());
        }
    }
    // Called without the mutex, so the handler may itself call methods such as Requests that lock
    // it.
    if (custom)
        custom(request, response);
}
