// SPDX-License-Identifier: MIT
// The busy claim of the blocking call, on each worker against a loopback server, with
// the worker's thread slowed or held in its wind-down (its gate open, its thread not yet
// finished) through the core's hook: the claim lasts until that thread has finished.
#include "call/blockingcall.h"
#include "support/loopbackserver.h"
#include "support/recordinglog.h"
#include "support/workerkinds.h"
#include "call/servicehosts.h"
#include "qnetthreadbase.h"

#include <QScopeGuard>
#include <QSemaphore>
#include <QtTest>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace {

// Makes the call on a thread of its own and waits up to timeoutMs for its result. A call
// that does not return in time (one started while the previous run still winds down
// waits for a gate no run will open) fails the test instead of hanging it; its thread
// is left behind.
std::shared_future<int> Start(WorkerKind kind)
{
    auto task = std::make_shared<std::packaged_task<int()>>([kind] { return CallWorker(kind); });
    std::shared_future<int> result = task->get_future().share();
    std::thread([task] { (*task)(); }).detach();
    return result;
}

std::optional<int> Within(const std::shared_future<int>& call, int timeoutMs)
{
    if (call.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready)
        return std::nullopt;
    return call.get();
}

// The wind-down hooks: one slows every run down after its gate opened, the other holds
// it there until the test resumes it.
void SlowWindDown()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

QSemaphore windDownReached;
QSemaphore windDownResume;

void HeldWindDown()
{
    windDownReached.release();
    windDownResume.acquire();
}

} // namespace

class tst_BlockingCall : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void callRightAfterReturnIsServed_data();
    void callRightAfterReturnIsServed();
    void busyUntilThreadFinished_data();
    void busyUntilThreadFinished();
    void refusedThreadEndsCheck_data();
    void refusedThreadEndsCheck();
    void callsOnTheCallingThread_data();
    void callsOnTheCallingThread();

private:
    LoopbackServer server{&TestCertificates::Trusted().server};
};

void tst_BlockingCall::initTestCase()
{
    server.SetReply(200, successReply);
    QVERIFY(server.Start());
    QCOMPARE(ServiceHosts::Configure(server.HostPort(), server.HostPort(), false, 10000), 0);
}

void tst_BlockingCall::cleanup()
{
    BlockingCall::SetWindDownHookForTesting(nullptr);
}

void tst_BlockingCall::callRightAfterReturnIsServed_data()
{
    AddWorkerRows(AllKinds());
}

// Each call is made the moment the previous one returned, while that run's thread is
// still slowed in its wind-down: every one is served, none refused or left waiting.
void tst_BlockingCall::callRightAfterReturnIsServed()
{
    QFETCH(WorkerKind, kind);
    BlockingCall::SetWindDownHookForTesting(SlowWindDown);
    for (int i = 0; i < 100; ++i) {
        const std::optional<int> result = Within(Start(kind), 5000);
        QVERIFY2(result, qPrintable(QStringLiteral("call %1 did not return").arg(i)));
        QVERIFY2(*result == RSLT_OK, qPrintable(QStringLiteral("call %1 gave %2").arg(i).arg(*result)));
    }
}

// A kind whose callers wait in turn instead of being refused (KX_TencentNewFaceComp's)
// has no row here.
void tst_BlockingCall::busyUntilThreadFinished_data()
{
    AddWorkerRows(KindsWhose(Callers::Refused));
}

// While a run is held after its gate opened, its caller may already be woken, but a
// second call on the worker is refused at once; once the thread has finished, the next
// call is served.
void tst_BlockingCall::busyUntilThreadFinished()
{
    QFETCH(WorkerKind, kind);
    windDownReached.acquire(windDownReached.available());
    windDownResume.acquire(windDownResume.available());
    BlockingCall::SetWindDownHookForTesting(HeldWindDown);
    const auto resume = qScopeGuard([] {
        BlockingCall::SetWindDownHookForTesting(nullptr);
        windDownResume.release(100);
    });

    const std::shared_future<int> first = Start(kind);
    QVERIFY2(windDownReached.tryAcquire(1, 10000), "the first run never reached its wind-down");
    const std::optional<int> second = Within(Start(kind), 5000);
    QVERIFY2(second, "a call made while the previous run winds down did not return");
    QCOMPARE(*second, int(RSLT_RETRY));

    BlockingCall::SetWindDownHookForTesting(nullptr);
    windDownResume.release();
    const std::optional<int> firstResult = Within(first, 10000);
    QVERIFY2(firstResult, "the held call did not return");
    QCOMPARE(*firstResult, int(RSLT_OK));
    const std::optional<int> next = Within(Start(kind), 10000);
    QVERIFY2(next, "the call after the held one did not return");
    QCOMPARE(*next, int(RSLT_OK));
}

void tst_BlockingCall::refusedThreadEndsCheck_data()
{
    AddWorkerRows(AllKinds());
}

// The system refuses the worker's thread for real (a stack size it does not take): the
// check ends -1 at once with a log line, and once the thread can start again the next
// call on the same worker is served.
void tst_BlockingCall::refusedThreadEndsCheck()
{
    QFETCH(WorkerKind, kind);
    QThread* const worker = WorkerThread(kind);
#ifdef Q_OS_WIN
    // More than a 32-bit process can reserve: CreateThread fails.
    const uint refused = 0xFFF00000u;
#else
    // Below the smallest stack POSIX threads take: pthread_attr_setstacksize fails.
    const uint refused = 1;
#endif
    RecordingLog log;
    worker->setStackSize(refused);
    const auto restore = qScopeGuard([worker] { worker->setStackSize(0); });
    for (int i = 0; i < 2; ++i) {
        const std::optional<int> result = Within(Start(kind), 5000);
        QVERIFY2(result, "a check whose thread was refused did not return");
        QCOMPARE(*result, int(RSLT_FAILED));
    }
    QCOMPARE(log.Matching(QStringLiteral("the system refused to start the worker's thread")).size(), 2);

    worker->setStackSize(0);
    const std::optional<int> next = Within(Start(kind), 10000);
    QVERIFY2(next, "the call after the refused ones did not return");
    QCOMPARE(*next, int(RSLT_OK));
}

void tst_BlockingCall::callsOnTheCallingThread_data()
{
    AddWorkerRows(AllKinds());
}

// A worker of its own whose calls all run on one kept thread, as a batch lane runs them:
// each is served on one kept connection; the time limit ends a held reply there, and the
// next call is served; a call from another thread meanwhile finds the worker busy.
void tst_BlockingCall::callsOnTheCallingThread()
{
    QFETCH(WorkerKind, kind);
    struct Outcome
    {
        QList<int> codes;
        QList<double> scores;
        QList<bool> timedOut;
    };
    server.ClearRecords();
    QNetThreadBase::SetRequestTimeout(1000);
    const auto restore = qScopeGuard([this] {
        server.Release();
        QNetThreadBase::SetRequestTimeout(10000);
    });

    QSemaphore heldCallBegun, laneDone;
    Outcome outcome;
    bool reachedHeld = false, reachedServer = false, laneEnded = false;
    int busyCode = 0;
    WithWorker(kind, [&](auto tag) {
        using Worker = typename decltype(tag)::type;
        const std::unique_ptr<Worker> worker(new Worker(nullptr));
        std::thread lane([&] {
            const auto call = [&] {
                QString message;
                double score = 0;
                outcome.codes << worker->RunClaimedHere(RequestOf(kind), message, score);
                outcome.scores << score;
                outcome.timedOut << BlockingCall::LastFailure().timedOut;
            };
            for (int i = 0; i < 3; ++i)
                call();
            server.Hold();
            heldCallBegun.release();
            call();
            server.Release();
            call();
            BlockingCall::EndCallingThread();
            laneDone.release();
        });
        reachedHeld = heldCallBegun.tryAcquire(1, 10000);
        reachedServer = reachedHeld && server.WaitForRequests(4);
        QString message;
        double score = 0;
        busyCode = worker->RunClaimed(RequestOf(kind), message, score);
        // A time limit that never fires leaves the held call waiting: let it go, and fail.
        laneEnded = laneDone.tryAcquire(1, 10000);
        server.Release();
        lane.join();
    });
    QVERIFY2(laneEnded, "the held call outlasted its time limit");
    QVERIFY2(reachedHeld, "the lane never reached its held call");
    QVERIFY2(reachedServer, "the held call never reached the server");
    QCOMPARE(busyCode, int(RSLT_RETRY));
    QCOMPARE(outcome.codes, (QList<int>{RSLT_OK, RSLT_OK, RSLT_OK, RSLT_FAILED, RSLT_OK}));
    QCOMPARE(outcome.scores, (QList<double>{88, 88, 88, 0, 88}));
    QCOMPARE(outcome.timedOut, (QList<bool>{false, false, false, true, false}));
    // The first three on one connection; the held one's was cut, so the last made another.
    QCOMPARE(server.ConnectionCount(), 2);
}

QTEST_GUILESS_MAIN(tst_BlockingCall)
#include "tst_blockingcall.moc"
