// SPDX-License-Identifier: MIT
#pragma once

#include "testpki.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
} // namespace httplib

// One request as the server received it.
struct RecordedRequest
{
    QString method;
    QString path;
    QList<QPair<QByteArray, QByteArray>> headers; // names as sent, ordered by name
    QByteArray body;
    int remotePort = 0;

    QByteArray Header(const QByteArray& name) const; // first value, name compared case-insensitively
    int HeaderCount(const QByteArray& name) const;
};

// The certificates of a test process: a CA trusted in Qt's default SSL configuration
// and a server certificate for 127.0.0.1 signed by it, made once per process.
struct TestCertificates
{
    TestPki::KeyPair ca;
    TestPki::KeyPair server;
    static const TestCertificates& Trusted();
};

// A real HTTP or HTTPS server on 127.0.0.1, on its own thread, for tests. Records
// every request; answers with the reply set by the test, or holds it until Release().
class LoopbackServer
{
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // With a certificate the server speaks HTTPS, else plain HTTP.
    explicit LoopbackServer(const TestPki::KeyPair* certificate = nullptr);
    ~LoopbackServer();

    // Listens on 127.0.0.1 (port 0: a free one); false when the port cannot be bound.
    bool Start(int port = 0);
    void Stop();
    int Port() const { return port; }
    QString HostPort() const; // "127.0.0.1:<port>"

    void SetReply(int status, const QByteArray& body, const QByteArray& contentType = "application/json");
    // Replaces the canned reply; runs on a server thread.
    void SetHandler(Handler handler);

    // While held, each request waits in the handler until Release().
    void Hold();
    void Release();
    // Blocks until the server has received count requests in all (false after timeoutMs).
    bool WaitForRequests(int count, int timeoutMs = 10000);

    QList<RecordedRequest> Requests() const;
    RecordedRequest LastRequest() const; // an empty record when none arrived
    int ConnectionCount() const; // distinct client ports seen
    void ClearRecords();

private:
    void Serve(const httplib::Request& request, httplib::Response& response);

    const TestPki::KeyPair* certificate;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;

    mutable std::mutex lock;
    std::condition_variable changed;
    QList<RecordedRequest> requests;
    std::set<int> clientPorts;
    bool held = false;
    int replyStatus = 200;
    QByteArray replyBody = "{}";
    QByteArray replyType = "application/json";
    Handler handler;
};
