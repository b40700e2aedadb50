// SPDX-License-Identifier: MIT
// Sequential calls of each kind through the exported checks against the emulator on
// loopback, each beside its floor: the same signed requests posted by a minimal
// kept-alive client, and the same client against a bare server (the emulator's own share
// of the floor). Then the kinds in parallel, one host thread each. Results go to
// tab-separated files (and the warm latencies, one per line) in the output directory.
//
// One process measures one transport, because a worker keeps the network manager it
// made first. The legacy check's scheme is fixed at the first check as well, so the
// legacy check over plain HTTP runs in a second process of this program.
#include "faceemulator.h"
#include "qnetthreadbase.h"
#include "support/emulatorsession.h"
#include "support/workerkinds.h"
#include "testpki.h"
#include "vaviradur.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include "httplibcompat.h"
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#if defined(VAV_BENCH_HAVE_CURL)
#include <curl/curl.h>
#endif


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Calls per turn when the library, its floor and the bare server take turns.
constexpr int kBlock = 100;
using Check = EN_VAVirAdur_RSLT (*)(QString, QString&, double&);

struct Kind
{
    QString name; // as on the command line and in the result files
    QString function;
    Check check = nullptr;
    QString request;
    bool tls = true;
    bool legacy = false;
};

const QString urlA = QStringLiteral("https://img.example/bench/a.jpg");
const QString urlB = QStringLiteral("https://img.example/bench/b.jpg");

// Each exported kind of the tests' table; the legacy one twice, over HTTPS ("<name>-https")
// and over plain HTTP ("<name>-http").
QList<Kind> MeasuredKinds()
{
    QList<Kind> kinds;
    for (const WorkerKind exported : ExportedKinds()) {
        const CheckKind& row = KindOf(exported);
        Kind kind{NameOf(exported), QString::fromLatin1(row.exported), CheckOf(exported), row.Request(urlA, urlB), true,
                  row.Legacy()};
        if (!kind.legacy) {
            kinds << kind;
            continue;
        }
        // The legacy body names the app id the token is made for, as a host's body does.
        kind.request = QStringLiteral("{\"appid\":\"%1\",%2").arg(FaceEmulator::DefaultCredential().appId, kind.request.mid(1));
        const QString name = kind.name;
        kind.name = name + QStringLiteral("-https");
        kinds << kind;
        kind.name = name + QStringLiteral("-http");
        kind.tls = false;
        kinds << kind;
    }
    return kinds;
}

// The legacy kind over plain HTTP, which runs in a process of its own.
QString PlainLegacyName()
{
    for (const Kind& kind : MeasuredKinds()) {
        if (!kind.tls)
            return kind.name;
    }
    return QString();
}

struct Memory
{
    qint64 rssKiB = -1;
    qint64 peakKiB = -1;
};

Memory ReadMemory()
{
    Memory memory;
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return memory;
    for (const QByteArray& line : status.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 2)
            continue;
        if (fields[0] == "VmRSS:")
            memory.rssKiB = fields[1].toLongLong();
        else if (fields[0] == "VmHWM:")
            memory.peakKiB = fields[1].toLongLong();
    }
    return memory;
}

// Sets the peak (VmHWM) back to the current resident size, so a later peak is that of
// what ran in between.
void ResetPeakMemory()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    if (clearRefs.open(QIODevice::WriteOnly))
        clearRefs.write("5");
}

double MicrosecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Nearest rank.
double Percentile(std::vector<double> samples, double fraction)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    const size_t rank = size_t(std::ceil(fraction * double(samples.size())));
    return samples[std::min(samples.size() - 1, rank == 0 ? 0 : rank - 1)];
}

struct Run
{
    QString client; // "library" or "floor"
    Kind kind;
    int calls = 0;
    int errors = 0; // calls without RSLT_OK (floor: without HTTP 200)
    int rejected = 0; // requests the emulator did not accept
    double coldUs = 0;
    std::vector<double> warmUs;
    FaceEmulator::ConnectionStats connections;
    Memory before;
    Memory afterFirst;
    Memory end;
};

// The emulator's records so far: rejections are counted, the most recent requests kept
// for the floor to post again, and the records dropped, so that they do not grow with
// the run and count towards the process's memory.
void TakeRecords(FaceEmulator& emulator, Run* run, QList<EmulatorRequest>* recent)
{
    const QList<FaceEmulator::Record> records = emulator.Requests();
    emulator.ClearRequests();
    for (const FaceEmulator::Record& record : records) {
        if (!record.verdict.accepted)
            ++run->rejected;
        if (recent)
            recent->append(record.request);
    }
    if (recent && recent->size() > 100)
        recent->erase(recent->begin(), recent->end() - 100);
}

FaceEmulator::ConnectionStats StatsOf(const FaceEmulator& emulator, const Kind& kind)
{
    return kind.tls ? emulator.HttpsConnectionStats() : emulator.HttpConnectionStats();
}

FaceEmulator::ConnectionStats Minus(const FaceEmulator::ConnectionStats& a, const FaceEmulator::ConnectionStats& b)
{
    FaceEmulator::ConnectionStats d;
    d.connections = a.connections - b.connections;
    d.fullHandshakes = a.fullHandshakes - b.fullHandshakes;
    d.resumedHandshakes = a.resumedHandshakes - b.resumedHandshakes;
    return d;
}

void Add(FaceEmulator::ConnectionStats* sum, const FaceEmulator::ConnectionStats& d)
{
    sum->connections += d.connections;
    sum->fullHandshakes += d.fullHandshakes;
    sum->resumedHandshakes += d.resumedHandshakes;
}

// The library's calls of one kind, made in blocks; what the emulator saw during the
// blocks (connections, handshakes, rejections) is counted for the library.
class LibrarySession
{
public:
    LibrarySession(FaceEmulator& emulator, const Kind& kind, int calls)
        : emulator(emulator)
    {
        run.client = QStringLiteral("library");
        run.kind = kind;
        run.calls = calls;
        run.warmUs.reserve(size_t(calls));
        emulator.ClearRequests();
        ResetPeakMemory();
        run.before = ReadMemory();
    }

    int Remaining() const { return run.calls - done; }

    void Block(int count, QList<EmulatorRequest>* recent)
    {
        const FaceEmulator::ConnectionStats before = StatsOf(emulator, run.kind);
        const qint64 rssBefore = ReadMemory().rssKiB;
        const bool first = done == 0;
        for (int i = 0; i < count && done < run.calls; ++i, ++done) {
            QString message;
            double score = 0;
            const Clock::time_point start = Clock::now();
            const EN_VAVirAdur_RSLT result = run.kind.check(run.kind.request, message, score);
            const double us = MicrosecondsSince(start);
            if (result != RSLT_OK)
                ++run.errors;
            if (done == 0) {
                run.coldUs = us;
                run.afterFirst = ReadMemory();
            } else {
                run.warmUs.push_back(us);
            }
        }
        TakeRecords(emulator, &run, recent);
        Add(&run.connections, Minus(StatsOf(emulator, run.kind), before));
        // Growth of the resident set during the library's own turns, after its first call.
        warmGrowthKiB += ReadMemory().rssKiB - (first ? run.afterFirst.rssKiB : rssBefore);
    }

    // The end figure is the resident size after the first call plus what the library's
    // turns added since: the floor clients' memory stays out of it. The peak is the process's.
    Run Finish()
    {
        run.end = ReadMemory();
        run.end.rssKiB = run.afterFirst.rssKiB + warmGrowthKiB;
        return run;
    }

private:
    FaceEmulator& emulator;
    Run run;
    int done = 0;
    qint64 warmGrowthKiB = 0;
};

// Where a floor client posts to: the emulator, or a bare server that answers every POST
// at once with the emulator's reply (what is left of the floor without the emulator's work).
struct FloorTarget
{
    QString client; // "floor" or "bare"
    QString host;
    quint16 port = 0;
    QString caFile; // the only CA the client trusts (HTTPS)
    FaceEmulator* emulator = nullptr; // null for the bare server
};

// The floor: the requests the library sent, byte for byte (the same path, headers and
// body, so their signatures verify), posted by httplib's client on one kept-alive
// connection with TCP_NODELAY and the certificate checked against the server's CA.
class FloorSession
{
public:
    FloorSession(const FloorTarget& target, const Kind& kind, int calls, const QList<EmulatorRequest>& requests)
        : target(target)
        , client(QStringLiteral("%1://%2:%3").arg(kind.tls ? "https" : "http", target.host).arg(target.port).toStdString())
    {
        run.client = target.client;
        run.kind = kind;
        run.calls = calls;
        run.warmUs.reserve(size_t(calls));
        if (!target.emulator)
            run.connections.connections = -1;
        if (kind.tls) {
            // A file rather than a store: given no file, httplib adds the system's CAs, whose
            // loading would be counted in the first call.
            client.set_ca_cert_path(target.caFile.toStdString());
            client.enable_server_certificate_verification(true);
        }
        client.set_keep_alive(true);
        client.set_tcp_nodelay(true);
        for (const EmulatorRequest& request : requests) {
            Prepared p;
            p.path = request.target.toStdString();
            p.body = request.body.toStdString();
            for (const auto& header : request.headers) {
                const QByteArray name = header.first.toLower();
                // httplib writes these two itself; the type is handed over as an argument.
                if (name == "content-length")
                    continue;
                if (name == "content-type") {
                    p.contentType = header.second.toStdString();
                    continue;
                }
                p.headers.emplace(header.first.toStdString(), header.second.toStdString());
            }
            prepared.push_back(std::move(p));
        }
    }

    int Remaining() const { return run.calls - done; }

    void Block(int count, std::string* lastReply)
    {
        if (prepared.empty()) {
            run.errors += std::min(count, Remaining());
            done += std::min(count, Remaining());
            return;
        }
        const FaceEmulator::ConnectionStats before = target.emulator ? StatsOf(*target.emulator, run.kind)
                                                                     : FaceEmulator::ConnectionStats();
        for (int i = 0; i < count && done < run.calls; ++i, ++done) {
            const Prepared& p = prepared[size_t(done) % prepared.size()];
            const Clock::time_point start = Clock::now();
            const httplib::Result reply = client.Post(p.path, p.headers, p.body, p.contentType.c_str());
            const double us = MicrosecondsSince(start);
            if (!reply || reply->status != 200)
                ++run.errors;
            else if (lastReply)
                *lastReply = reply->body;
            if (done == 0)
                run.coldUs = us;
            else
                run.warmUs.push_back(us);
        }
        if (target.emulator) {
            TakeRecords(*target.emulator, &run, nullptr);
            Add(&run.connections, Minus(StatsOf(*target.emulator, run.kind), before));
        }
    }

    Run Finish() const { return run; }

private:
    struct Prepared
    {
        std::string path;
        httplib::Headers headers;
        std::string body;
        std::string contentType;
    };

    const FloorTarget target;
    httplib::Client client;
    std::vector<Prepared> prepared;
    Run run;
    int done = 0;
};

// All calls of one floor client at once (the parallel run; it keeps no records).
Run RunFloor(const FloorTarget& target, const Kind& kind, int calls, const QList<EmulatorRequest>& requests)
{
    FloorSession session(target, kind, calls, requests);
    session.Block(calls, nullptr);
    return session.Finish();
}

// Answers every POST on both paths at once with one reply body, over HTTPS and plain
// HTTP on loopback, with the emulator's keep-alive and socket settings.
class BareServer
{
public:
    bool Start(const QString& host)
    {
        const TestPki::KeyPair ca = TestPki::MakeCa(QStringLiteral("VAViradur Bench CA"));
        const TestPki::KeyPair server = TestPki::MakeServerCert(ca);
        caPem = ca.certPem;
        X509* cert = nullptr;
        EVP_PKEY* key = nullptr;
        BIO* certBio = BIO_new_mem_buf(server.certPem.constData(), server.certPem.size());
        BIO* keyBio = BIO_new_mem_buf(server.keyPem.constData(), server.keyPem.size());
        cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
        key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
        BIO_free(certBio);
        BIO_free(keyBio);
        if (!cert || !key) {
            X509_free(cert);
            EVP_PKEY_free(key);
            return false;
        }
        https = std::make_unique<httplib::SSLServer>(cert, key);
        X509_free(cert);
        EVP_PKEY_free(key);
        http = std::make_unique<httplib::Server>();
        return https->is_valid() && Listen(*https, host, &httpsPort, &httpsThread) && Listen(*http, host, &httpPort, &httpThread);
    }

    ~BareServer()
    {
        for (httplib::Server* server : {static_cast<httplib::Server*>(https.get()), http.get()}) {
            if (server)
                server->stop();
        }
        // Kept connections end when the clients that held them are gone, which they are by now.
        if (httpsThread.joinable())
            httpsThread.join();
        if (httpThread.joinable())
            httpThread.join();
    }

    void SetReply(const std::string& body)
    {
        std::lock_guard<std::mutex> guard(lock);
        reply = body;
    }

    QByteArray caPem;
    quint16 httpPort = 0;
    quint16 httpsPort = 0;

private:
    bool Listen(httplib::Server& server, const QString& host, quint16* port, std::thread* thread)
    {
        auto answer = [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> guard(lock);
            res.set_content(reply, "application/json");
        };
        server.Post("/", answer);
        server.Post("/face/compare", answer);
        server.set_tcp_nodelay(true);
        server.set_keep_alive_max_count(100000);
        server.set_keep_alive_timeout(120);
        const int bound = server.bind_to_any_port(host.toStdString());
        if (bound <= 0)
            return false;
        *port = quint16(bound);
        *thread = std::thread([&server] { server.listen_after_bind(); });
        while (!server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }

    std::mutex lock;
    std::string reply;
    std::unique_ptr<httplib::SSLServer> https;
    std::unique_ptr<httplib::Server> http;
    std::thread httpsThread;
    std::thread httpThread;
};

struct ParallelRun
{
    Kind kind;
    int errors = 0;
    double elapsedUs = 0;
};

// One host thread per kind, all released at once; the total runs from the release to
// the end of the last thread.
std::vector<ParallelRun> RunParallel(FaceEmulator& emulator, const QList<Kind>& kinds, int calls, double* totalUs,
                                     int* rejected, FaceEmulator::ConnectionStats* https)
{
    std::vector<ParallelRun> runs(size_t(kinds.size()));
    std::mutex lock;
    std::condition_variable go;
    bool released = false;
    Clock::time_point start;
    std::vector<std::thread> threads;
    emulator.ClearRequests();
    emulator.ResetConnectionStats();
    for (int k = 0; k < kinds.size(); ++k) {
        runs[size_t(k)].kind = kinds[k];
        threads.emplace_back([&, k] {
            {
                std::unique_lock<std::mutex> guard(lock);
                go.wait(guard, [&] { return released; });
            }
            ParallelRun& run = runs[size_t(k)];
            for (int i = 0; i < calls; ++i) {
                QString message;
                double score = 0;
                if (run.kind.check(run.kind.request, message, score) != RSLT_OK)
                    ++run.errors;
            }
            run.elapsedUs = MicrosecondsSince(start);
        });
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        start = Clock::now();
        released = true;
    }
    go.notify_all();
    for (std::thread& thread : threads)
        thread.join();
    *totalUs = MicrosecondsSince(start);
    Run records;
    TakeRecords(emulator, &records, nullptr);
    *rejected = records.rejected;
    *https = emulator.HttpsConnectionStats();
    return runs;
}

// What the workers' design costs by itself: a QThread started for every call, an event
// loop and a time-limit timer in its run, the completion gate and the wait for the
// thread's end; no network, no signing.
class BareWorker : public QThread
{
public:
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;

protected:
    void run() override
    {
        QEventLoop loop;
        QTimer limit;
        limit.setSingleShot(true);
        limit.setTimerType(Qt::PreciseTimer);
        limit.start(30000);
        QMetaObject::invokeMethod(&loop, [this, &loop] {
            {
                std::lock_guard<std::mutex> guard(lock);
                open = true;
            }
            opened.notify_all();
            loop.quit();
        }, Qt::QueuedConnection);
        loop.exec();
        limit.stop();
    }
};

double ThreadFloorMedianUs(int calls)
{
    BareWorker worker;
    std::vector<double> samples;
    samples.reserve(size_t(calls));
    for (int i = 0; i < calls; ++i) {
        const Clock::time_point start = Clock::now();
        {
            std::lock_guard<std::mutex> guard(worker.lock);
            worker.open = false;
        }
        worker.start();
        {
            std::unique_lock<std::mutex> guard(worker.lock);
            worker.opened.wait(guard, [&worker] { return worker.open; });
        }
        worker.wait();
        samples.push_back(MicrosecondsSince(start));
    }
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0 : samples[samples.size() / 2];
}

QString Number(double value, int decimals = 1)
{
    return QString::number(value, 'f', decimals);
}

bool WriteText(const QString& path, const QString& text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(text.toUtf8());
    return true;
}

QString SummaryHeader()
{
    return QStringLiteral("transport\tclient\tkind\tfunction\tscheme\tcalls\terrors\trejected\tcold_us\tmedian_us\tp95_us"
                          "\tp99_us\tmean_us\twarm_total_us\tcalls_per_s\ttcp_connections\ttls_full\ttls_resumed"
                          "\trss_before_kib\trss_after_first_kib\trss_end_kib\tpeak_rss_kib\n");
}

QString SummaryRow(const QString& transport, const Run& run)
{
    const double total = std::accumulate(run.warmUs.begin(), run.warmUs.end(), 0.0);
    const double mean = run.warmUs.empty() ? 0 : total / double(run.warmUs.size());
    const bool library = run.client == QLatin1String("library");
    auto memory = [library](qint64 kib) { return library ? QString::number(kib) : QStringLiteral("-"); };
    const bool counted = run.connections.connections >= 0;
    auto connection = [counted](int n) { return counted ? QString::number(n) : QStringLiteral("-"); };
    QStringList fields{transport,
                       run.client,
                       run.kind.name,
                       run.kind.function,
                       run.kind.tls ? QStringLiteral("https") : QStringLiteral("http"),
                       QString::number(run.calls),
                       QString::number(run.errors),
                       QString::number(run.rejected),
                       Number(run.coldUs),
                       Number(Percentile(run.warmUs, 0.50)),
                       Number(Percentile(run.warmUs, 0.95)),
                       Number(Percentile(run.warmUs, 0.99)),
                       Number(mean),
                       Number(total),
                       Number(total > 0 ? double(run.warmUs.size()) * 1e6 / total : 0),
                       connection(run.connections.connections),
                       connection(run.connections.fullHandshakes),
                       connection(run.connections.resumedHandshakes),
                       memory(run.before.rssKiB),
                       memory(run.afterFirst.rssKiB),
                       memory(run.end.rssKiB),
                       memory(run.end.peakKiB)};
    return fields.join(QLatin1Char('\t')) + QLatin1Char('\n');
}

QString Samples(const Run& run)
{
    QString text;
    for (double us : run.warmUs)
        text += Number(us) + QLatin1Char('\n');
    return text;
}

void Print(const QString& transport, const Run& run)
{
    QString line = QStringLiteral("%1 %2 %3: cold %4 us, median %5 us, p95 %6 us, p99 %7 us; %8 error(s), %9 rejected")
                       .arg(transport, run.client, run.kind.name, Number(run.coldUs), Number(Percentile(run.warmUs, 0.5)),
                            Number(Percentile(run.warmUs, 0.95)), Number(Percentile(run.warmUs, 0.99)))
                       .arg(run.errors)
                       .arg(run.rejected);
    if (run.connections.connections >= 0) {
        line += QStringLiteral("; %1 connection(s), %2 full / %3 resumed TLS handshake(s)")
                    .arg(run.connections.connections)
                    .arg(run.connections.fullHandshakes)
                    .arg(run.connections.resumedHandshakes);
    }
    QTextStream(stdout) << line << Qt::endl;
}

QString CurlVersion()
{
#if defined(VAV_BENCH_HAVE_CURL)
    return QString::fromLatin1(curl_version_info(CURLVERSION_NOW)->version);
#else
    return QStringLiteral("-");
#endif
}

struct Config
{
    QString transport;
    int calls = 1000;
    QString out;
    QStringList kinds;
    QString part; // set in the second process: its file name suffix
    QString program;
};

// The kinds this process measures. The legacy scheme is fixed at the first check: the
// plain HTTP legacy kind runs in a second process when this one measures the HTTPS one.
QList<Kind> SelectKinds(const Config& config, bool* spawnPlain)
{
    QList<Kind> kinds;
    for (const Kind& kind : MeasuredKinds()) {
        if (config.kinds.contains(kind.name))
            kinds.append(kind);
    }
    *spawnPlain = std::any_of(kinds.begin(), kinds.end(), [](const Kind& k) { return k.legacy && k.tls; })
                  && std::any_of(kinds.begin(), kinds.end(), [](const Kind& k) { return !k.tls; });
    if (*spawnPlain)
        kinds.erase(std::remove_if(kinds.begin(), kinds.end(), [](const Kind& k) { return !k.tls; }), kinds.end());
    return kinds;
}

// What the floor clients talk to besides the emulator: the bare server, and the CAs they
// trust, one file each.
struct FloorTargets
{
    QTemporaryDir caDir;
    BareServer bare;
    QString emulatorCa;
    QString bareCa;

    bool Start(const FaceEmulator& emulator)
    {
        if (!caDir.isValid() || !bare.Start(emulator.Host()))
            return false;
        emulatorCa = caDir.filePath(QStringLiteral("emulator-ca.pem"));
        bareCa = caDir.filePath(QStringLiteral("bare-ca.pem"));
        return WriteText(emulatorCa, QString::fromLatin1(emulator.CaCertPem()))
               && WriteText(bareCa, QString::fromLatin1(bare.caPem));
    }

    FloorTarget Floor(const FaceEmulator& emulator, const Kind& kind, FaceEmulator* recordedBy) const
    {
        return {QStringLiteral("floor"), emulator.Host(), kind.tls ? emulator.HttpsPort() : emulator.HttpPort(), emulatorCa,
                recordedBy};
    }
};

// The sequential runs of every kind, kept for the parallel run's "alone" figures.
struct Sequential
{
    std::vector<Run> alone;
    std::vector<Run> floorsAlone;
    std::vector<QList<EmulatorRequest>> recorded;
    int failures = 0;
};

// The library, its floor and the bare server take turns in blocks of calls, so that all
// three see the same state of the machine. Writes the samples and the calls table.
bool RunSequential(const Config& config, const QList<Kind>& kinds, FaceEmulator& emulator, FloorTargets& targets,
                   const QString& suffix, Sequential* result)
{
    QString summary = SummaryHeader();
    for (const Kind& kind : kinds) {
        QList<EmulatorRequest> recent;
        LibrarySession librarySession(emulator, kind, config.calls);
        librarySession.Block(kBlock, &recent);
        FloorSession floorSession(targets.Floor(emulator, kind, &emulator), kind, config.calls, recent);
        FloorSession bareSession({QStringLiteral("bare"), emulator.Host(), kind.tls ? targets.bare.httpsPort : targets.bare.httpPort,
                                  targets.bareCa, nullptr},
                                 kind, config.calls, recent);
        bool replySet = false;
        while (librarySession.Remaining() > 0 || floorSession.Remaining() > 0 || bareSession.Remaining() > 0) {
            if (replySet)
                librarySession.Block(kBlock, &recent);
            std::string reply;
            floorSession.Block(kBlock, &reply);
            if (!replySet) {
                targets.bare.SetReply(reply);
                replySet = true;
            }
            bareSession.Block(kBlock, nullptr);
        }
        const Run library = librarySession.Finish();
        const Run floor = floorSession.Finish();
        const Run bareRun = bareSession.Finish();
        for (const Run& run : {library, floor, bareRun}) {
            Print(config.transport, run);
            summary += SummaryRow(config.transport, run);
            WriteText(QStringLiteral("%1/samples-%2-%3-%4.txt").arg(config.out, config.transport, run.client, kind.name),
                      Samples(run));
            result->failures += run.errors + run.rejected;
        }
        result->alone.push_back(library);
        result->floorsAlone.push_back(floor);
        result->recorded.push_back(recent);
    }
    return WriteText(QStringLiteral("%1/calls-%2%3.tsv").arg(config.out, config.transport, suffix), summary);
}

// The time config.calls warm calls of a sequential run took.
double AloneUs(const Run& run, int calls)
{
    return std::accumulate(run.warmUs.begin(), run.warmUs.end(), 0.0) * double(calls)
           / double(std::max<size_t>(1, run.warmUs.size()));
}

// The floor in parallel: one kept-alive client per kind, the same bytes, all at once,
// against the same emulator; what the emulator and the machine allow in parallel.
// Returns the wall time; the errors go to *errors.
double RunFloorsInParallel(const Config& config, const QList<Kind>& kinds, const FaceEmulator& emulator,
                           const FloorTargets& targets, const Sequential& sequential, int* errors)
{
    std::vector<Run> floorRuns(size_t(kinds.size()));
    std::vector<std::thread> floorThreads;
    const Clock::time_point floorStart = Clock::now();
    for (int k = 0; k < kinds.size(); ++k) {
        floorThreads.emplace_back([&, k] {
            floorRuns[size_t(k)] =
                RunFloor(targets.Floor(emulator, kinds[k], nullptr), kinds[k], config.calls, sequential.recorded[size_t(k)]);
        });
    }
    for (std::thread& thread : floorThreads)
        thread.join();
    const double totalUs = MicrosecondsSince(floorStart);
    *errors = 0;
    for (const Run& run : floorRuns)
        *errors += run.errors;
    return totalUs;
}

// Every kind at once, one host thread each, beside the floor clients at once. Writes the
// parallel table and returns the failed and rejected calls.
int RunKindsInParallel(const Config& config, const QList<Kind>& kinds, FaceEmulator& emulator, const FloorTargets& targets,
                       const Sequential& sequential, const QString& suffix)
{
    int failures = 0;
    double totalUs = 0;
    int rejected = 0;
    FaceEmulator::ConnectionStats https;
    const std::vector<ParallelRun> parallel = RunParallel(emulator, kinds, config.calls, &totalUs, &rejected, &https);
    QString text = QStringLiteral("transport\tkind\tcalls\terrors\trejected\tparallel_us\talone_us\ttcp_connections"
                                  "\ttls_full\ttls_resumed\n");
    double slowestAlone = 0;
    for (size_t k = 0; k < parallel.size(); ++k) {
        const double aloneUs = AloneUs(sequential.alone[k], config.calls);
        slowestAlone = std::max(slowestAlone, aloneUs);
        text += QStringLiteral("%1\t%2\t%3\t%4\t-\t%5\t%6\t-\t-\t-\n")
                    .arg(config.transport, parallel[k].kind.name)
                    .arg(config.calls)
                    .arg(parallel[k].errors)
                    .arg(Number(parallel[k].elapsedUs), Number(aloneUs));
        failures += parallel[k].errors;
    }
    text += QStringLiteral("%1\tall\t%2\t%3\t%4\t%5\t%6\t%7\t%8\t%9\n")
                .arg(config.transport)
                .arg(config.calls * int(parallel.size()))
                .arg(std::accumulate(parallel.begin(), parallel.end(), 0, [](int n, const ParallelRun& r) { return n + r.errors; }))
                .arg(rejected)
                .arg(Number(totalUs), Number(slowestAlone))
                .arg(https.connections)
                .arg(https.fullHandshakes)
                .arg(https.resumedHandshakes);
    failures += rejected;

    int floorErrors = 0;
    const double floorTotalUs = RunFloorsInParallel(config, kinds, emulator, targets, sequential, &floorErrors);
    double floorSlowestAlone = 0;
    for (const Run& run : sequential.floorsAlone)
        floorSlowestAlone = std::max(floorSlowestAlone, AloneUs(run, config.calls));
    text += QStringLiteral("%1	floor	%2	%3	-	%4	%5	-	-	-\n")
                .arg(config.transport)
                .arg(config.calls * int(kinds.size()))
                .arg(floorErrors)
                .arg(Number(floorTotalUs), Number(floorSlowestAlone));
    WriteText(QStringLiteral("%1/parallel-%2%3.tsv").arg(config.out, config.transport, suffix), text);
    QTextStream(stdout) << QStringLiteral("%1 parallel (%2 kinds, %3 calls each): %4 ms; the slowest kind alone %5 ms")
                               .arg(config.transport)
                               .arg(parallel.size())
                               .arg(config.calls)
                               .arg(Number(totalUs / 1000), Number(slowestAlone / 1000))
                        << Qt::endl
                        << QStringLiteral("%1 floor parallel: %2 ms; the slowest floor alone %3 ms")
                               .arg(config.transport, Number(floorTotalUs / 1000), Number(floorSlowestAlone / 1000))
                        << Qt::endl;
    return failures;
}

// The run's circumstances, for the report's machine table.
void WriteMeta(const Config& config)
{
#ifdef VAVIRADUR_CURL_TRANSPORT
    const bool curlManager = true; // the library is built with the libcurl transport
#else
    const bool curlManager = false;
#endif
    QString meta;
    meta += QStringLiteral("transport\t%1\n").arg(config.transport);
    meta += QStringLiteral("manager\t%1\n")
                .arg(config.transport == QLatin1String("qt")
                         ? QStringLiteral("QNetworkAccessManager (set by factory)")
                         : curlManager ? QStringLiteral("default (the library's QCurlNetworkManager)")
                                       : QStringLiteral("default (the library built with Qt's stack)"));
    meta += QStringLiteral("calls\t%1\n").arg(config.calls);
    meta += QStringLiteral("date\t%1\n").arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
    meta += QStringLiteral("qt\t%1\n").arg(QString::fromLatin1(qVersion()));
    meta += QStringLiteral("openssl\t%1\n").arg(QString::fromLatin1(OpenSSL_version(OPENSSL_VERSION)));
    meta += QStringLiteral("curl\t%1\n").arg(CurlVersion());
    meta += QStringLiteral("thread_floor_us\t%1\n").arg(Number(ThreadFloorMedianUs(config.calls)));
    WriteText(QStringLiteral("%1/meta-%2.tsv").arg(config.out, config.transport), meta);
}

// The plain HTTP legacy kind in a process of its own; its exit status.
int RunPlainLegacyProcess(const Config& config)
{
    const int status = QProcess::execute(config.program, {QStringLiteral("--transport=") + config.transport,
                                                          QStringLiteral("--calls=%1").arg(config.calls),
                                                          QStringLiteral("--out=") + config.out,
                                                          QStringLiteral("--kinds=") + PlainLegacyName(),
                                                          QStringLiteral("--part=") + PlainLegacyName()});
    return status < 0 ? 1 : status;
}

int Bench(const Config& config)
{
    bool spawnPlain = false;
    const QList<Kind> kinds = SelectKinds(config, &spawnPlain);
    const bool plainLegacy = std::any_of(kinds.begin(), kinds.end(), [](const Kind& k) { return !k.tls; });

    FaceEmulator::Options options;
    // Longer than any pause between the phases, so that the kept connections stay open.
    options.keepAliveSeconds = 120;
    FaceEmulator emulator(options);
    const QString problem = StartEmulatorSession(emulator, FaceEmulator::DefaultCredential(), plainLegacy, 10000);
    if (!problem.isEmpty()) {
        qCritical("%s", qPrintable(problem));
        return 1;
    }
    FloorTargets targets;
    if (!targets.Start(emulator)) {
        qCritical("the bare server did not start");
        return 1;
    }

    const QString suffix = config.part.isEmpty() ? QString() : QLatin1Char('-') + config.part;
    Sequential sequential;
    if (!RunSequential(config, kinds, emulator, targets, suffix, &sequential)) {
        qCritical("cannot write to %s", qPrintable(config.out));
        return 1;
    }
    int failures = sequential.failures;
    if (kinds.size() > 1)
        failures += RunKindsInParallel(config, kinds, emulator, targets, sequential, suffix);
    if (config.part.isEmpty())
        WriteMeta(config);
    emulator.Stop();

    if (spawnPlain) {
        const int status = RunPlainLegacyProcess(config);
        if (status != 0)
            return status;
    }
    return failures == 0 ? 0 : 3;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Call latency of the exported checks beside a minimal client's"));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("transport"), QStringLiteral("curl (the default manager) or qt (QNetworkAccessManager)"),
                      QStringLiteral("name"), QStringLiteral("curl")});
    parser.addOption({QStringLiteral("calls"), QStringLiteral("Calls of each kind (default 1000)"), QStringLiteral("n"),
                      QStringLiteral("1000")});
    parser.addOption({QStringLiteral("out"), QStringLiteral("Directory for the result files"), QStringLiteral("dir"),
                      QStringLiteral(".")});
    QStringList kindNames;
    for (const Kind& kind : MeasuredKinds())
        kindNames << kind.name;
    parser.addOption({QStringLiteral("kinds"), QStringLiteral("Comma-separated: ") + kindNames.join(QStringLiteral(", ")),
                      QStringLiteral("list"), kindNames.join(QLatin1Char(','))});
    QCommandLineOption part(QStringLiteral("part"), QStringLiteral("Suffix of this process's result files"), QStringLiteral("name"));
    part.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(part);
    parser.process(app);

    Config config;
    config.transport = parser.value(QStringLiteral("transport"));
    bool ok = false;
    config.calls = parser.value(QStringLiteral("calls")).toInt(&ok);
    config.out = parser.value(QStringLiteral("out"));
    config.kinds = parser.value(QStringLiteral("kinds")).split(QLatin1Char(','), Qt::SkipEmptyParts);
    config.part = parser.value(part);
    config.program = QCoreApplication::applicationFilePath();
    if ((config.transport != QLatin1String("curl") && config.transport != QLatin1String("qt")) || !ok || config.calls < 2
        || config.kinds.isEmpty() || !QDir().mkpath(config.out)) {
        parser.showHelp(2);
    }
    if (config.transport == QLatin1String("qt"))
        QNetThreadBase::SetNetworkManagerFactory([]() -> QNetworkAccessManager* { return new QNetworkAccessManager; });

    // The checks block, as in a host: they are made from a thread of their own while
    // this one runs the application's event loop.
    int status = 0;
    std::thread driver([&] {
        status = Bench(config);
        QMetaObject::invokeMethod(&app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    app.exec();
    driver.join();
    return status;
}
