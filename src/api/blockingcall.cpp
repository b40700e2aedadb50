// SPDX-License-Identifier: MIT
#include "api/blockingcall.h"

#include "api/callguard.h"

#include "vaviradur.h"
#include "workers/workerrecord.h"

#include <QThread>

#include <atomic>

namespace {

std::atomic<BlockingCall::WindDownHook> windDownHook{nullptr};

} // namespace

void CompletionGate::Close()
{
    std::lock_guard<std::mutex> guard(lock);
    open = false;
}

void CompletionGate::Open()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        Q_ASSERT(!open); // opened once for each close
        open = true;
    }
    opened.notify_all();
    if (const BlockingCall::WindDownHook hook = windDownHook.load())
        hook();
}

void CompletionGate::Wait()
{
    std::unique_lock<std::mutex> guard(lock);
    opened.wait(guard, [this] { return open; });
}

bool CallClaim::TryClaim()
{
    std::lock_guard<std::mutex> guard(lock);
    if (busy)
        return false;
    busy = true;
    return true;
}

void CallClaim::Release()
{
    std::lock_guard<std::mutex> guard(lock);
    Q_ASSERT(busy);
    busy = false;
}

namespace BlockingCall {

WindDownHook SetWindDownHookForTesting(WindDownHook hook)
{
    return windDownHook.exchange(hook);
}

int Run(WorkerRecord& worker, const QString& request, QString& message, double& score)
{
    if (CallGuard::Refuse(request, message, score))
        return RSLT_FAILED;
    if (!worker.claim.TryClaim())
        return RSLT_RETRY;
    // The claim outlives every run it starts, so no run of this worker is still going.
    Q_ASSERT(!worker.thread.isRunning());
    // Released on every way out, so no failure can leave the worker busy for good.
    struct ClaimRelease
    {
        CallClaim& claim;
        ~ClaimRelease() { claim.Release(); }
    } release{worker.claim};

    worker.resultCode = RSLT_FAILED;
    worker.requestText = request;
    worker.score = 0;
    worker.message.clear();

    worker.completionGate.Close();
    worker.thread.start(QThread::InheritPriority);
    if (!worker.thread.isRunning() && !worker.thread.isFinished()) {
        // The system refused a new thread: the run never happens, so the gate is ours to open.
        worker.completionGate.Open();
    } else {
        worker.completionGate.Wait();
        worker.thread.wait();
    }

    message = worker.message;
    score = worker.score;
    return worker.resultCode;
}

} // namespace BlockingCall
