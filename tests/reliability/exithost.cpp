// SPDX-License-Identifier: MIT
// A short host process as tst_processexit starts it, many times over: the three exported
// checks at once, each on a host thread of its own, against a loopback port that refuses
// connections, then an ordinary return from main. Exits 0 when every check returned
// RSLT_FAILED, 3 otherwise; anything else (a signal, an abort) is the fault looked for.
//   exithost <port> [watch]
// With "watch" the process also looks at the end of each library thread that wrote a log
// line: once that thread's C++ thread-local objects are gone (QThread::wait() has long
// returned by then, on POSIX), OpenSSL must free nothing more on it, for what it would
// free there may meet the process's exit and its OPENSSL_cleanup. Exits 4 when it did.
#include "vaviradur.h"

#include "qkxlogfile.h"
#include "support/workerkinds.h"
#include "support/testtransport.h"

#include <QCoreApplication>
#include <QThread>

#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

QThread* mainThread = nullptr;
std::atomic<int> markedThreads{0};
std::atomic<int> endedThreads{0};
std::atomic<int> lateFrees{0};
// Plain data, so it stays readable on its thread to the very end.
thread_local bool threadEnding = false;

// Destroyed as its thread ends, after QThread's own end and before the thread's
// remaining thread-specific data (OpenSSL's among it) is freed.
struct EndMark
{
    EndMark() { ++markedThreads; }
    ~EndMark()
    {
        threadEnding = true;
        ++endedThreads;
    }
};

void* Allocate(size_t size, const char*, int)
{
    return std::malloc(size);
}

void* Reallocate(void* block, size_t size, const char*, int)
{
    return std::realloc(block, size);
}

void Free(void* block, const char*, int)
{
    if (block && threadEnding)
        ++lateFrees;
    std::free(block);
}

// Writes nothing: every line the library writes on one of its threads marks that thread.
class MarkingLog : public QKXLogFile
{
public:
    int WriteLogCString(const QString&, int) override
    {
        if (QThread::currentThread() != mainThread)
            thread_local EndMark mark;
        return 0;
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const bool watch = argc > 2 && QByteArray(argv[2]) == "watch";
    // Before anything has made OpenSSL allocate.
    if (watch && !CRYPTO_set_mem_functions(&Allocate, &Reallocate, &Free)) {
        std::printf("OpenSSL allocated before main: its allocations cannot be watched\n");
        return 2;
    }
    const QString hostPort = QStringLiteral("127.0.0.1:") + QString::fromLocal8Bit(argv[1]);
    QCoreApplication app(argc, argv);
    mainThread = app.thread();
    MarkingLog log;
    if (watch)
        QKXLogFile::Install(&log);
    TestTransport::Select();
    if (KX_ConfigureTencentFaceApp(hostPort, hostPort, true, 10000) != RSLT_OK)
        return 2;

    std::atomic<int> failed{0};
    std::vector<std::thread> hosts;
    for (const WorkerKind kind : ExportedKinds()) {
        hosts.emplace_back([&failed, kind] {
            QString message;
            double score = 0;
            if (CheckOf(kind)(RequestOf(kind), message, score) == RSLT_FAILED)
                ++failed;
        });
    }
    for (std::thread& host : hosts)
        host.join();
    // What a host's event loop would have delivered by now. Among it: Qt stops the bearer
    // thread that the workers' first network manager started only once the main thread
    // has seen this, and otherwise leaves it running into the exit.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QKXLogFile::Install(nullptr);
    std::printf("failed %d\n", failed.load());
    if (watch) {
        // The marked threads end on their own; what follows their marks takes microseconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (endedThreads.load() < markedThreads.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::printf("threads %d ended %d, OpenSSL blocks freed after their end began: %d\n", markedThreads.load(),
                    endedThreads.load(), lateFrees.load());
        if (markedThreads.load() == 0 || endedThreads.load() < markedThreads.load() || lateFrees.load() > 0) {
            std::fflush(stdout);
            return 4;
        }
    }
    std::fflush(stdout);
    return failed.load() == 3 ? 0 : 3;
}
