// SPDX-License-Identifier: MIT
#include "faceemulator.h"

#include "acceptedsockets.h"
#include "receivedbytes.h"
#include "testpki.h"

#include <QDateTime>
#include <QDir>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QUuid>

#include "httplibcompat.h"
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "netcompat.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Every http(s) link in a text, up to the first space, quote, '&' or angle bracket.
QStringList LinksIn(const QString& text)
{
    static const QRegularExpression link(QStringLiteral("https?://[^\\s\"'&<>]+"), QRegularExpression::CaseInsensitiveOption);
    QStringList links;
    for (auto matches = link.globalMatch(text); matches.hasNext() && links.size() < 16;)
        links << matches.next().captured(0);
    return links;
}

bool IsLoopback(const QString& host)
{
    if (host == QLatin1String("localhost"))
        return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

struct PemObjects
{
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    ~PemObjects()
    {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

bool LoadPem(const QByteArray& certPem, const QByteArray& keyPem, PemObjects* out)
{
    BIO* certBio = BIO_new_mem_buf(certPem.constData(), certPem.size());
    BIO* keyBio = BIO_new_mem_buf(keyPem.constData(), keyPem.size());
    if (certBio && keyBio) {
        out->cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
        out->key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    }
    BIO_free(certBio);
    BIO_free(keyBio);
    return out->cert && out->key;
}

QByteArray CloudReply(const QString& errorCode, const QString& message, double score, bool success)
{
    QJsonObject response;
    if (success) {
        response.insert(QStringLiteral("Score"), score);
        response.insert(QStringLiteral("FaceModelVersion"), QStringLiteral("3.0"));
    } else {
        response.insert(QStringLiteral("Error"), QJsonObject{{QStringLiteral("Code"), errorCode}, {QStringLiteral("Message"), message}});
    }
    response.insert(QStringLiteral("RequestId"), QUuid::createUuid().toString(QUuid::WithoutBraces));
    return QJsonDocument(QJsonObject{{QStringLiteral("Response"), response}}).toJson(QJsonDocument::Compact);
}

QByteArray LegacyReply(int code, const QString& message, double similarity)
{
    QJsonObject reply{{QStringLiteral("code"), code}, {QStringLiteral("message"), message}};
    if (code == 0)
        reply.insert(QStringLiteral("data"), QJsonObject{{QStringLiteral("similarity"), similarity}});
    return QJsonDocument(reply).toJson(QJsonDocument::Compact);
}

// Message of a cloud error in the language the client asked for with X-TC-Language, where
// the service has it in that language: "zh-CN" for the errors of the checks; anything
// else is answered in English.
QString Localised(const QString& code, const QString& message, const QByteArray& language)
{
    if (language.trimmed() != "zh-CN")
        return message;
    static const QMap<QString, QString> chinese{
        {QStringLiteral("AuthFailure.SignatureFailure"), QStringLiteral("请求签名验证失败，请检查您的签名计算是否正确。")},
        {QStringLiteral("AuthFailure.SecretIdNotFound"), QStringLiteral("密钥不存在，请检查 SecretId 是否正确。")},
        {QStringLiteral("AuthFailure.SignatureExpire"), QStringLiteral("签名过期，请检查时间戳与服务器时间是否相差过大。")},
        {QStringLiteral("MissingParameter"), QStringLiteral("缺少参数错误。")},
        {QStringLiteral("InvalidParameter"), QStringLiteral("参数错误。")},
        {QStringLiteral("InvalidAction"), QStringLiteral("接口不存在。")},
        {QStringLiteral("NoSuchVersion"), QStringLiteral("接口版本不存在。")},
        {QStringLiteral("UnsupportedProtocol"), QStringLiteral("HTTP(S) 请求协议错误，只支持 GET 和 POST 请求。")},
        {QStringLiteral("RequestLimitExceeded"), QStringLiteral("请求的次数超过了频率限制。")},
    };
    return chinese.value(code, message);
}

EmulatorRequest FromHttplib(const httplib::Request& req, const QByteArray& body)
{
    EmulatorRequest request;
    request.method = QByteArray::fromStdString(req.method);
    request.target = QByteArray::fromStdString(req.target.empty() ? req.path : req.target);
    for (const auto& header : req.headers) {
        // httplib adds the connection's addresses as headers of its own.
        if (header.first == "REMOTE_ADDR" || header.first == "REMOTE_PORT" || header.first == "LOCAL_ADDR"
            || header.first == "LOCAL_PORT") {
            continue;
        }
        request.headers.append({QByteArray::fromStdString(header.first), QByteArray::fromStdString(header.second)});
    }
    request.body = body;
    return request;
}

// The bytes a record holds of its request.
qint64 RecordBytes(const EmulatorRequest& request)
{
    qint64 bytes = request.method.size() + request.target.size() + request.body.size();
    for (const auto& header : request.headers)
        bytes += header.first.size() + header.second.size();
    return bytes;
}

// A client's trace id comes back on every reply it gets.
void EchoTraceId(const httplib::Request& req, httplib::Response& res)
{
    if (req.has_header("X-TC-TraceId"))
        res.set_header("X-TC-TraceId", req.get_header_value("X-TC-TraceId"));
}

// httplib hands every accepted connection to its task queue as one task, which holds a
// thread for as long as the connection is kept. This queue counts the connections and
// starts serving threads as they are needed, up to a limit, instead of a fixed pool made
// up front; past the limit a connection waits for a thread to come free.
class CountingTaskQueue : public httplib::TaskQueue
{
public:
    CountingTaskQueue(size_t maxThreads, std::function<void()> accepted)
        : maxThreads(maxThreads)
        , accepted(std::move(accepted))
    {
    }

    void enqueue(std::function<void()> fn) override
    {
        accepted();
        std::lock_guard<std::mutex> lock(mutex);
        if (idle > 0) {
            jobs.push_back(std::move(fn));
            --idle;
            ++wakeups;
            wake.notify_one();
        } else if (threads.size() < maxThreads) {
            try {
                threads.emplace_back([this, fn]() mutable { Serve(std::move(fn)); });
            } catch (const std::system_error&) {
                jobs.push_back(std::move(fn)); // no thread to be had: it waits for one to come free
            }
        } else {
            jobs.push_back(std::move(fn));
        }
    }

    void shutdown() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        for (std::thread& thread : threads)
            thread.join();
    }

private:
    // A woken thread may find its job taken by one that just came free; it waits again.
    void Serve(std::function<void()> fn)
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (fn) {
                lock.unlock();
                fn();
                fn = nullptr;
                lock.lock();
            } else if (!jobs.empty()) {
                fn = std::move(jobs.front());
                jobs.pop_front();
            } else if (stopping) {
                return;
            } else {
                ++idle;
                wake.wait(lock, [this] { return wakeups > 0 || stopping; });
                if (wakeups > 0)
                    --wakeups;
                else
                    --idle;
            }
        }
    }

    const size_t maxThreads;
    const std::function<void()> accepted;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread> threads; // only grows; joined at shutdown
    size_t idle = 0; // threads waiting for a job and not yet woken for one
    size_t wakeups = 0; // wakeups handed out and not yet taken
    bool stopping = false;
};

// Where the emulator keeps its state on an SSL_CTX, and the mark of a connection whose
// handshake was counted.
int StateIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int CountedIndex()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

char countedMark;

} // namespace

struct FaceEmulator::State
{
    Options options;

    std::mutex lifecycle; // serialises Start() and Stop()
    std::unique_ptr<httplib::Server> http;
    std::unique_ptr<httplib::SSLServer> https;
    std::thread httpThread;
    std::thread httpsThread;

    mutable std::mutex mutex; // everything below
    mutable std::condition_variable changed;
    bool running = false;
    bool stopping = false;
    quint16 httpPort = 0;
    quint16 httpsPort = 0;
    QByteArray caPem;
    QByteArray certPem;
    QByteArray keyPem;
    QList<EmulatorCredential> credentials;
    qint64 clockOffset = 0;
    bool fixedClock = false;
    qint64 fixedNow = 0;
    QString scenario;
    QList<Record> records;
    qint64 recordBytes = 0; // RecordBytes() of every record kept
    int nextId = 1;
    quint64 holdIssued = 0; // hold tickets handed out
    quint64 holdReleased = 0; // tickets below this are released
    ConnectionStats httpStats;
    ConnectionStats httpsStats;
    int latencyMinMs = 0;
    int latencyMaxMs = 0;
    int rateLimit = 0;
    bool acceptParameterSignature = false;
    qint64 rateWindow = -1; // the second since the epoch the count below belongs to
    int rateWindowCount = 0;
    std::mt19937 latencyDraw{std::random_device{}()};
    // Connections by (local port, remote port): when the time to its next request started,
    // and how many of its requests are in a handler now.
    struct Connection
    {
        qint64 sinceMs = 0;
        int busy = 0;
        int replies = 0; // requests handled on it so far
        int repliesSeen = 0; // as the watchdog last saw them
        qint64 bytesBefore = 0; // received bytes when the watchdog saw its last reply
    };
    std::map<std::pair<int, int>, Connection> connections;
    std::thread watchdog;

    // Keeps the newest records within both bounds; the newest one always.
    void AppendRecordLocked(Record record)
    {
        record.bodyBytes = record.bodyBytes > 0 ? record.bodyBytes : record.request.body.size();
        if (!record.verdict.accepted)
            record.request.body.truncate(kRejectedBodyKept);
        recordBytes += RecordBytes(record.request);
        records.append(record);
        while (records.size() > 1 && (records.size() > qMax(1, options.maxRecords) || recordBytes > options.maxRecordBytes)) {
            recordBytes -= RecordBytes(records.first().request);
            records.removeFirst();
        }
    }

    void Watch();

    // Counts the request against the rate limit of the second it arrived in (by the system
    // clock, the one Record::receivedMs reads); false when that second is used up.
    bool AdmitLocked(qint64 receivedMs)
    {
        if (rateLimit <= 0)
            return true;
        const qint64 second = receivedMs / 1000;
        if (second != rateWindow) {
            rateWindow = second;
            rateWindowCount = 0;
        }
        if (rateWindowCount >= rateLimit)
            return false;
        ++rateWindowCount;
        return true;
    }

    int DrawLatencyLocked()
    {
        if (latencyMaxMs <= latencyMinMs)
            return qMax(0, latencyMinMs);
        return std::uniform_int_distribution<int>(latencyMinMs, latencyMaxMs)(latencyDraw);
    }

    qint64 NowLocked() const
    {
        return fixedClock ? fixedNow : QDateTime::currentSecsSinceEpoch() + clockOffset;
    }

    // Waits for up to ms milliseconds; false when the emulator is stopping.
    bool Sleep(int ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return !changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
    }

    void Handle(bool tls, bool legacy, const httplib::Request& req, const QByteArray& body, httplib::Response& res);
    bool ReadBody(const httplib::Request& req, const httplib::ContentReader& reader, httplib::Response& res, QByteArray* body);
    void Unserved(bool tls, bool legacy, const httplib::Request& req, const QByteArray& body, httplib::Response& res);
    void Limit(bool tls, bool legacy, const httplib::Request& req, const EmulatorRequest& request, qint64 receivedMs,
               httplib::Response& res);
    void Route(httplib::Server* server, bool tls);
    bool Listen(httplib::Server* server, quint16* port, std::thread* thread, ConnectionStats* stats);
    static void OnTlsInfo(const SSL* ssl, int where, int value);
    void Shutdown();
};

// Reads a request body up to the limit, declared or chunked alike: past it the request is
// answered 413 and its connection closed, with nothing of the body kept. False then.
bool FaceEmulator::State::ReadBody(const httplib::Request& req, const httplib::ContentReader& reader, httplib::Response& res,
                                   QByteArray* body)
{
    // A request with neither a length nor chunks has no body (httplib would read to the end).
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
        return true;
    const size_t most = options.maxBodyBytes;
    bool tooLarge = false;
    const bool read = reader([&](const char* data, size_t length) {
        if (size_t(body->size()) + length > most) {
            tooLarge = true;
            return false;
        }
        body->append(data, int(length));
        return true;
    });
    if (read && !tooLarge)
        return true;
    *body = QByteArray();
    res.status = tooLarge || res.status == 413 ? 413 : 400;
    res.set_header("Connection", "close");
    return false;
}

// Any other method or path: recorded, and answered in the service's error shape.
void FaceEmulator::State::Unserved(bool tls, bool legacy, const httplib::Request& req, const QByteArray& body,
                                   httplib::Response& res)
{
    Record record;
    record.tls = tls;
    record.localPort = req.local_port;
    record.remotePort = req.remote_port;
    record.request = FromHttplib(req, body);
    record.receivedMs = QDateTime::currentMSecsSinceEpoch();
    const bool method = req.method != "GET" && req.method != "POST" && req.method != "HEAD";
    record.verdict.errorCode = method ? QStringLiteral("UnsupportedProtocol") : QStringLiteral("UnsupportedOperation");
    record.verdict.message = method ? QStringLiteral("The HTTP method `%1` is not supported: only GET and POST are.")
                                          .arg(QString::fromStdString(req.method))
                                    : QStringLiteral("The path `%1` is not served: requests go to `%2`.")
                                          .arg(QString::fromStdString(req.path), legacy ? QStringLiteral("/face/compare") : QStringLiteral("/"));
    record.verdict.legacyCode = 3;
    {
        std::lock_guard<std::mutex> lock(mutex);
        record.id = nextId++;
        AppendRecordLocked(record);
        changed.notify_all();
    }
    EchoTraceId(req, res);
    const QByteArray reply = legacy ? LegacyReply(record.verdict.legacyCode, record.verdict.message, 0)
                                    : CloudReply(record.verdict.errorCode,
                                                 Localised(record.verdict.errorCode, record.verdict.message,
                                                           QByteArray::fromStdString(req.get_header_value("X-TC-Language"))),
                                                 0, false);
    res.set_content(reply.toStdString(), "application/json");
}

void FaceEmulator::State::Handle(bool tls, bool legacy, const httplib::Request& req, const QByteArray& requestBody,
                                 httplib::Response& res)
{
    // While its request is handled, a connection is not due; its next request is, from now.
    const std::pair<int, int> connection{req.local_port, req.remote_port};
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++connections[connection].busy;
    }
    const auto done = qScopeGuard([this, connection] {
        std::lock_guard<std::mutex> lock(mutex);
        Connection& entry = connections[connection];
        entry.busy = qMax(0, entry.busy - 1);
        ++entry.replies;
        entry.sinceMs = QDateTime::currentMSecsSinceEpoch();
    });
    EchoTraceId(req, res);
    const EmulatorRequest request = FromHttplib(req, requestBody);
    QList<EmulatorCredential> accepted;
    qint64 now = 0;
    QString words;
    bool admitted = true;
    int latencyMs = 0;
    qint64 receivedMs = 0;
    EmulatorCloudRules rules;
    rules.maxImageBytes = int(qMin<size_t>(options.maxBodyBytes, size_t(1) << 30));
    {
        std::lock_guard<std::mutex> lock(mutex);
        rules.acceptParameterSignature = acceptParameterSignature;
        accepted = credentials;
        now = NowLocked();
        words = scenario;
        receivedMs = QDateTime::currentMSecsSinceEpoch();
        admitted = AdmitLocked(receivedMs);
        latencyMs = admitted ? DrawLatencyLocked() : 0;
    }
    if (!admitted) {
        Limit(tls, legacy, req, request, receivedMs, res);
        return;
    }
    const EmulatorVerdict verdict = legacy ? VerifyLegacyRequest(request, accepted, now)
                                           : VerifyCloudRequest(request, accepted, now, rules);
    const QByteArray language = request.HeaderValue("X-TC-Language");
    // A rejected request has no parsed urls; its delivery words are looked for in the links of its body.
    const QStringList urls = verdict.imageUrls.isEmpty() ? LinksIn(QString::fromUtf8(QByteArray::fromPercentEncoding(request.body)))
                                                         : verdict.imageUrls;
    const EmulatorOutcome outcome = ChooseOutcome(urls, words);

    Record record;
    record.tls = tls;
    record.localPort = req.local_port;
    record.remotePort = req.remote_port;
    record.request = request;
    record.verdict = verdict;
    record.receivedMs = receivedMs;
    record.latencyMs = latencyMs;
    QByteArray body;
    if (!verdict.accepted) {
        body = legacy ? LegacyReply(verdict.legacyCode, verdict.message, 0)
                      : CloudReply(verdict.errorCode, Localised(verdict.errorCode, verdict.message, language), 0, false);
    } else if (!outcome.word.isEmpty()) {
        record.outcome = outcome.word;
        body = legacy ? LegacyReply(outcome.legacyCode, outcome.legacyMessage, 0) : CloudReply(outcome.cloudCode, outcome.cloudMessage, 0, false);
    } else {
        const QStringList& images = verdict.imageUrls;
        if (outcome.hasScore)
            record.score = outcome.score;
        else if (verdict.action == QLatin1String("DetectLiveFace"))
            record.score = LivenessScore(images.value(0));
        else
            record.score = CompareScore(images.value(0), images.value(1));
        body = legacy ? LegacyReply(0, QStringLiteral("OK"), record.score) : CloudReply(QString(), QString(), record.score, true);
    }
    QStringList applied;
    if (!record.outcome.isEmpty())
        applied << record.outcome;
    if (outcome.hold)
        applied << QStringLiteral("hold");
    if (outcome.delayMs > 0)
        applied << QStringLiteral("slow-%1").arg(outcome.delayMs);
    if (outcome.hang)
        applied << QStringLiteral("hang");
    if (outcome.reset)
        applied << QStringLiteral("reset");
    if (outcome.notJson)
        applied << QStringLiteral("notjson");
    if (outcome.http500)
        applied << QStringLiteral("http500");
    record.outcome = applied.join(QLatin1Char(' '));

    bool alive = true;
    {
        std::unique_lock<std::mutex> lock(mutex);
        record.id = nextId++;
        AppendRecordLocked(record);
        if (outcome.hold) {
            const quint64 ticket = holdIssued++;
            changed.notify_all();
            changed.wait(lock, [&] { return stopping || ticket < holdReleased; });
        }
        alive = !stopping;
        changed.notify_all();
    }
    if (alive && outcome.delayMs + latencyMs > 0)
        alive = Sleep(outcome.delayMs + latencyMs);
    if (alive && outcome.hang) {
        // No answer ever, but the connection is let go after hangMs: reset before a byte
        // of the answer.
        bool stopped = false;
        {
            std::unique_lock<std::mutex> lock(mutex);
            stopped = changed.wait_for(lock, std::chrono::milliseconds(qMax(0, options.hangMs)), [this] { return stopping; });
        }
        alive = false;
        if (!stopped) {
            const int fd = req.ssl ? SSL_get_fd(req.ssl) : AcceptedSockets(req.local_port, req.remote_port).value(0, -1);
            if (fd >= 0)
                ResetConnection(fd);
        }
    }

    if (!alive || outcome.reset) {
        // The socket is looked up only here: over plain HTTP that means a scan of the open
        // descriptors, too slow for every request.
        const int fd = req.ssl ? SSL_get_fd(req.ssl) : AcceptedSockets(req.local_port, req.remote_port).value(0, -1);
        // Half of a declared body, then a TCP reset (also how a reply ends that Stop() cut short).
        const std::string full = body.toStdString();
        const size_t half = alive ? full.size() / 2 : 0;
        res.set_content_provider(full.size(), "application/json", [full, half, fd](size_t, size_t, httplib::DataSink& sink) {
            if (half > 0)
                sink.write(full.data(), half);
            if (fd >= 0)
                ResetConnection(fd);
            return false;
        });
        return;
    }
    if (outcome.http500) {
        res.status = 500;
        res.set_content("Internal Server Error\n", "text/plain");
    } else if (outcome.notJson) {
        res.set_content("<html><body><h1>502 Bad Gateway</h1></body></html>\n", "text/html");
    } else {
        res.set_content(body.toStdString(), "application/json");
    }
}

// A request past the rate limit: recorded, answered at once, its signature never looked at.
void FaceEmulator::State::Limit(bool tls, bool legacy, const httplib::Request& req, const EmulatorRequest& request,
                                qint64 receivedMs, httplib::Response& res)
{
    Record record;
    record.tls = tls;
    record.localPort = req.local_port;
    record.remotePort = req.remote_port;
    record.request = request;
    record.receivedMs = receivedMs;
    record.rateLimited = true;
    record.outcome = QStringLiteral("ratelimit");
    {
        std::lock_guard<std::mutex> lock(mutex);
        record.id = nextId++;
        AppendRecordLocked(record);
        changed.notify_all();
    }
    const EmulatorOutcome limit = ChooseOutcome({}, QStringLiteral("ratelimit"));
    const QByteArray body = legacy ? LegacyReply(limit.legacyCode, limit.legacyMessage, 0)
                                   : CloudReply(limit.cloudCode, Localised(limit.cloudCode, limit.cloudMessage, request.HeaderValue("X-TC-Language")),
                                                0, false);
    res.set_content(body.toStdString(), "application/json");
}

// The cloud API on GET and POST / (HTTPS only), the legacy endpoint on POST /face/compare,
// and everything else answered as unserved, in the shape of the listener's service.
void FaceEmulator::State::Route(httplib::Server* server, bool tls)
{
    State* raw = this;
    using Reader = httplib::ContentReader;
    if (tls) {
        server->Post("/", [raw](const httplib::Request& req, httplib::Response& res, const Reader& reader) {
            QByteArray body;
            if (raw->ReadBody(req, reader, res, &body))
                raw->Handle(true, false, req, body, res);
        });
        server->Get("/", [raw](const httplib::Request& req, httplib::Response& res) { raw->Handle(true, false, req, QByteArray(), res); });
    }
    server->Post("/face/compare", [raw, tls](const httplib::Request& req, httplib::Response& res, const Reader& reader) {
        QByteArray body;
        if (raw->ReadBody(req, reader, res, &body))
            raw->Handle(tls, true, req, body, res);
    });
    // The legacy shape on the plain listener and on the legacy path, the cloud's elsewhere.
    const auto unserved = [raw, tls](const httplib::Request& req, httplib::Response& res, const Reader& reader) {
        QByteArray body;
        if (raw->ReadBody(req, reader, res, &body))
            raw->Unserved(tls, !tls || req.path == "/face/compare", req, body, res);
    };
    const std::string any = ".*";
    server->Get(any, [raw, tls](const httplib::Request& req, httplib::Response& res) {
        raw->Unserved(tls, !tls || req.path == "/face/compare", req, QByteArray(), res);
    });
    server->Post(any, unserved);
    server->Put(any, unserved);
    server->Patch(any, unserved);
    server->Delete(any, unserved);
    server->Options(any, [raw, tls](const httplib::Request& req, httplib::Response& res) {
        raw->Unserved(tls, !tls || req.path == "/face/compare", req, QByteArray(), res);
    });
}

bool FaceEmulator::State::Listen(httplib::Server* server, quint16* port, std::thread* thread, ConnectionStats* stats)
{
    server->set_socket_options([](socket_t sock) {
        // Address reuse for restarts on the same port, but no SO_REUSEPORT: two emulators
        // must never share a port.
        NetCompat::SetReuseAddress(int(sock));
    });
    server->set_tcp_nodelay(true);
    server->set_payload_max_length(options.maxBodyBytes);
    server->set_read_timeout(qMax(1, options.socketTimeoutSeconds), 0);
    server->set_write_timeout(qMax(1, options.socketTimeoutSeconds), 0);
    server->set_keep_alive_max_count(100000);
    server->set_keep_alive_timeout(options.keepAliveSeconds);
    server->new_task_queue = [this, stats] {
        return new CountingTaskQueue(static_cast<size_t>(qMax(1, options.maxConnections)), [this, stats] {
            std::lock_guard<std::mutex> lock(mutex);
            ++stats->connections;
        });
    };

    const std::string host = options.host.toStdString();
    if (*port == 0) {
        const int bound = server->bind_to_any_port(host);
        if (bound <= 0)
            return false;
        *port = static_cast<quint16>(bound);
    } else if (!server->bind_to_port(host, *port)) {
        return false;
    }
    WidenListenBacklog(*port, SOMAXCONN);
    *thread = std::thread([server] { server->listen_after_bind(); });
    // stop() is a no-op until the listener runs, so Start() returns only once it does.
    while (!server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

// Runs on the thread serving the connection. A TLS 1.3 server reports a completed
// handshake again after post-handshake messages (session tickets), so each connection
// is counted once, at its first report.
void FaceEmulator::State::OnTlsInfo(const SSL* ssl, int where, int)
{
    if (!(where & SSL_CB_HANDSHAKE_DONE))
        return;
    SSL* connection = const_cast<SSL*>(ssl);
    if (SSL_get_ex_data(connection, CountedIndex()))
        return;
    SSL_set_ex_data(connection, CountedIndex(), &countedMark);
    auto* self = static_cast<State*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), StateIndex()));
    if (!self)
        return;
    std::lock_guard<std::mutex> lock(self->mutex);
    ++(SSL_session_reused(connection) ? self->httpsStats.resumedHandshakes : self->httpsStats.fullHandshakes);
}

// Runs on a thread of its own while the emulator runs: every 100 ms it looks at the accepted
// connections and shuts down those that are due, so that a client trickling its request in
// byte by byte (each read within the socket time-out) holds no serving thread for long.
void FaceEmulator::State::Watch()
{
    std::unique_lock<std::mutex> lock(mutex);
    while (!changed.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping; })) {
        const int ports[] = {int(httpsPort), int(httpPort)};
        lock.unlock();
        QList<QPair<std::pair<int, int>, int>> open; // (local port, remote port), fd
        for (int port : ports) {
            if (port == 0)
                continue;
            for (int fd : AcceptedSockets(port)) {
                sockaddr_storage peer = {};
                socklen_t size = sizeof(peer);
                if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0)
                    continue;
                const int remote = peer.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port)
                                                              : ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
                open.append({{port, remote}, fd});
            }
        }
        lock.lock();
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        std::map<std::pair<int, int>, Connection> seen;
        for (const auto& entry : qAsConst(open)) {
            auto known = connections.find(entry.first);
            Connection connection = known != connections.end() ? known->second : Connection{now, 0};
            if (connection.sinceMs == 0)
                connection.sinceMs = now;
            // What came in since the last reply, a little more than that where a pipelined
            // request followed it at once.
            const qint64 received = ReceivedBytes(entry.second);
            if (connection.replies != connection.repliesSeen) {
                connection.repliesSeen = connection.replies;
                connection.bytesBefore = qMax<qint64>(0, received);
            }
            const bool tooMuch = received >= 0
                                 && received - connection.bytesBefore > qint64(options.maxBodyBytes) + options.maxHeaderBytes;
            if (connection.busy == 0 && (tooMuch || now - connection.sinceMs > options.requestDeadlineMs))
                CutConnection(entry.second, entry.first.first, entry.first.second);
            seen[entry.first] = connection;
        }
        // A connection closed meanwhile is forgotten; one a handler is in stays.
        for (const auto& entry : connections) {
            if (entry.second.busy > 0 && !seen.count(entry.first))
                seen[entry.first] = entry.second;
        }
        connections.swap(seen);
    }
}

// Called with lifecycle held. Held, slow and hanging replies see stopping and end at once;
// kept connections are shut down so that the worker threads do not sit out their keep-alive.
void FaceEmulator::State::Shutdown()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        changed.notify_all();
    }
    if (watchdog.joinable())
        watchdog.join();
    if (https)
        https->stop();
    if (http)
        http->stop();
    for (int port : {int(httpsPort), int(httpPort)}) {
        if (port == 0)
            continue;
        ShutdownAcceptedSockets(port);
    }
    if (httpsThread.joinable())
        httpsThread.join();
    if (httpThread.joinable())
        httpThread.join();
    https.reset();
    http.reset();
    std::lock_guard<std::mutex> lock(mutex);
    running = false;
    stopping = false;
    holdReleased = holdIssued;
}

EmulatorCredential FaceEmulator::DefaultCredential()
{
    return {QStringLiteral("1250000000"), QStringLiteral("AKIDEMULATOR0000000000000000000000000"), QStringLiteral("emulator-secret-key")};
}

FaceEmulator::FaceEmulator()
    : FaceEmulator(Options())
{
}

FaceEmulator::FaceEmulator(const Options& options)
    : state(std::make_shared<State>())
{
    state->options = options;
    state->credentials = options.credentials.isEmpty() ? QList<EmulatorCredential>{DefaultCredential()} : options.credentials;
    state->httpPort = options.httpPort;
    state->httpsPort = options.httpsPort;
    state->certPem = options.certPem;
    state->keyPem = options.keyPem;
    state->latencyMinMs = options.latencyMinMs;
    state->latencyMaxMs = options.latencyMaxMs;
    state->rateLimit = options.rateLimit;
    state->acceptParameterSignature = options.acceptParameterSignature;
}

FaceEmulator::~FaceEmulator()
{
    Stop();
}

bool FaceEmulator::Start()
{
    State& s = *state;
    std::lock_guard<std::mutex> lifecycle(s.lifecycle);
    if (s.http || s.https)
        return true;
    if (!IsLoopback(s.options.host))
        return false;

    quint16 httpPort = 0;
    quint16 httpsPort = 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.certPem.isEmpty() && s.options.https) {
            const TestPki::KeyPair ca = TestPki::MakeCa(QStringLiteral("VAViradur Emulator CA"));
            TestPki::ServerCertOptions names;
            if (!names.names.contains(s.options.host))
                names.names.prepend(s.options.host);
            const TestPki::KeyPair server = TestPki::MakeServerCert(ca, names);
            s.caPem = ca.certPem;
            s.certPem = server.certPem;
            s.keyPem = server.keyPem;
        }
        httpPort = s.httpPort;
        httpsPort = s.httpsPort;
        s.stopping = false;
    }

    bool ok = true;
    if (s.options.https) {
        PemObjects pem;
        ok = LoadPem(s.certPem, s.keyPem, &pem);
        if (ok) {
            // The server takes its own references to certificate and key.
            s.https = std::make_unique<httplib::SSLServer>(pem.cert, pem.key);
            ok = s.https->is_valid();
        }
        if (ok) {
            SSL_CTX* context = s.https->ssl_context();
            SSL_CTX_set_ex_data(context, StateIndex(), &s);
            SSL_CTX_set_info_callback(context, &State::OnTlsInfo);
        }
        if (ok) {
            s.Route(s.https.get(), true);
            ok = s.Listen(s.https.get(), &httpsPort, &s.httpsThread, &s.httpsStats);
        }
    }
    if (ok && s.options.http) {
        s.http = std::make_unique<httplib::Server>();
        s.Route(s.http.get(), false);
        ok = s.Listen(s.http.get(), &httpPort, &s.httpThread, &s.httpStats);
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.httpPort = httpPort;
        s.httpsPort = httpsPort;
        s.running = ok;
        s.connections.clear();
    }
    if (ok)
        s.watchdog = std::thread([&s] { s.Watch(); });
    if (!ok)
        s.Shutdown(); // undo whatever part did start
    return ok;
}

void FaceEmulator::Stop()
{
    std::lock_guard<std::mutex> lifecycle(state->lifecycle);
    state->Shutdown();
}

bool FaceEmulator::IsRunning() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->running;
}

QString FaceEmulator::Host() const
{
    return state->options.host;
}

quint16 FaceEmulator::HttpPort() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->running && state->options.http ? state->httpPort : 0;
}

quint16 FaceEmulator::HttpsPort() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->running && state->options.https ? state->httpsPort : 0;
}

namespace {
QString HostAndPort(const QString& host, quint16 port)
{
    return (host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]:%2") : QStringLiteral("%1:%2")).arg(host).arg(port);
}
} // namespace

QString FaceEmulator::CloudHost() const
{
    return HostAndPort(Host(), HttpsPort());
}

QString FaceEmulator::LegacyHost() const
{
    return HostAndPort(Host(), HttpPort());
}

QByteArray FaceEmulator::CaCertPem() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->caPem;
}

QByteArray FaceEmulator::ServerCertPem() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->certPem;
}

void FaceEmulator::AddCredential(const EmulatorCredential& credential)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->credentials.append(credential);
}

void FaceEmulator::SetCredentials(const QList<EmulatorCredential>& credentials)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->credentials = credentials;
}

QList<EmulatorCredential> FaceEmulator::Credentials() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->credentials;
}

void FaceEmulator::SetClockOffset(qint64 seconds)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->fixedClock = false;
    state->clockOffset = seconds;
}

void FaceEmulator::SetFixedNow(qint64 secondsSinceEpoch)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->fixedClock = true;
    state->fixedNow = secondsSinceEpoch;
}

void FaceEmulator::UseSystemClock()
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->fixedClock = false;
    state->clockOffset = 0;
}

qint64 FaceEmulator::Now() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->NowLocked();
}

void FaceEmulator::SetScenario(const QString& words)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->scenario = words;
}

QString FaceEmulator::Scenario() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->scenario;
}

void FaceEmulator::SetAcceptParameterSignature(bool accept)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->acceptParameterSignature = accept;
}

void FaceEmulator::SetLatency(int minMs, int maxMs)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->latencyMinMs = minMs;
    state->latencyMaxMs = maxMs;
}

void FaceEmulator::SetRateLimit(int requestsPerSecond)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->rateLimit = requestsPerSecond;
    state->rateWindow = -1;
}

QList<FaceEmulator::Record> FaceEmulator::Requests() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->records;
}

int FaceEmulator::RequestCount() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->records.size();
}

void FaceEmulator::ClearRequests()
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->records.clear();
}

bool FaceEmulator::WaitForRequests(int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(state->mutex);
    return state->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return state->records.size() >= count; });
}

int FaceEmulator::HeldCount() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return static_cast<int>(state->holdIssued - state->holdReleased);
}

bool FaceEmulator::WaitForHeld(int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(state->mutex);
    return state->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [&] { return state->holdIssued - state->holdReleased >= static_cast<quint64>(count); });
}

void FaceEmulator::ReleaseHeld(int count)
{
    std::lock_guard<std::mutex> lock(state->mutex);
    const quint64 waiting = state->holdIssued - state->holdReleased;
    state->holdReleased += count < 0 ? waiting : qMin<quint64>(waiting, static_cast<quint64>(count));
    state->changed.notify_all();
}

FaceEmulator::ConnectionStats FaceEmulator::HttpsConnectionStats() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->httpsStats;
}

FaceEmulator::ConnectionStats FaceEmulator::HttpConnectionStats() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->httpStats;
}

void FaceEmulator::ResetConnectionStats()
{
    std::lock_guard<std::mutex> lock(state->mutex);
    state->httpsStats = ConnectionStats();
    state->httpStats = ConnectionStats();
}
