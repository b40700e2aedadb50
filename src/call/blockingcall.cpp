// SPDX-License-Identifier: MIT
#include "call/blockingcall.h"

#include "call/applicationwatch.h"
#include "call/callguard.h"
#include "vavlog.h"

#include "call/workerrecord.h"
#include "vaviradur.h"

#include <cstring>

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

#include <openssl/crypto.h>

#include <chrono>

#include <atomic>

namespace {

std::atomic<BlockingCall::WindDownHook> windDownHook{nullptr};

} // namespace

void CompletionGate::Close()
{
    std::lock_guard<std::mutex> guard(lock);
    open = false;
    begun.store(false);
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

bool CompletionGate::Wait()
{
    // The application object's destruction cannot signal this condition (it may hold
    // any lock then), so the wait looks at it every few milliseconds.
    std::unique_lock<std::mutex> guard(lock);
    while (!open) {
        if (ApplicationWatch::Gone())
            return false;
        opened.wait_for(guard, std::chrono::milliseconds(20));
    }
    return true;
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

namespace {

// Kept per calling thread without a destructor: a thread-local object with one would keep
// a host's dlclose() from unloading the library. The transport's text is cut at 511 bytes.
struct StoredFailure
{
    bool refused;
    bool busy;
    bool replied;
    bool timedOut;
    bool tooLarge;
    int networkError;
    int httpStatus;
    char errorText[512];

    void Store(const CallFailure& failure)
    {
        refused = failure.refused;
        busy = failure.busy;
        replied = failure.replied;
        timedOut = failure.timedOut;
        tooLarge = failure.tooLarge;
        networkError = failure.networkError;
        httpStatus = failure.httpStatus;
        const QByteArray text = failure.errorText.toUtf8().left(int(sizeof(errorText)) - 1);
        std::memcpy(errorText, text.constData(), size_t(text.size()));
        errorText[text.size()] = '\0';
    }
};

thread_local StoredFailure lastFailure = {};

} // namespace

CallFailure LastFailure()
{
    CallFailure failure;
    failure.refused = lastFailure.refused;
    failure.busy = lastFailure.busy;
    failure.replied = lastFailure.replied;
    failure.timedOut = lastFailure.timedOut;
    failure.tooLarge = lastFailure.tooLarge;
    failure.networkError = lastFailure.networkError;
    failure.httpStatus = lastFailure.httpStatus;
    failure.errorText = QString::fromUtf8(lastFailure.errorText);
    return failure;
}

bool Refused(const QString& request, QString& message, double& score)
{
    if (!CallGuard::Refuse(request, message, score))
        return false;
    CallFailure refused;
    refused.refused = true;
    lastFailure.Store(refused);
    return true;
}

namespace {

// Released on every way out, so no failure can leave the worker busy for good.
struct ClaimRelease
{
    CallClaim& claim;
    bool keep = false;
    ~ClaimRelease()
    {
        if (!keep)
            claim.Release();
    }
};

// Takes the worker's claim and clears its record for a call; false (the call answered busy)
// when another call holds the claim.
bool Begin(WorkerRecord& worker, CallClaim& claim, const QString& request)
{
    lastFailure.Store(CallFailure());
    if (!claim.TryClaim()) {
        lastFailure.busy = true;
        return false;
    }
    worker.resultCode = RSLT_FAILED;
    worker.requestText = request;
    worker.score = 0;
    worker.message.clear();
    worker.failure = CallFailure();
    return true;
}

int Finish(WorkerRecord& worker, QString& message, double& score)
{
    message = worker.message;
    score = worker.score;
    lastFailure.Store(worker.failure);
    return worker.resultCode;
}

} // namespace

int Run(WorkerRecord& worker, const QString& request, QString& message, double& score)
{
    if (!Begin(worker, worker.claim, request))
        return RSLT_RETRY;
    ClaimRelease release{worker.claim};
    // The claim outlives every run it starts, so no run of this worker is still going.
    Q_ASSERT(!worker.thread.isRunning());

    worker.completionGate.Close();
    worker.thread.start(QThread::InheritPriority);
    // A thread that is not running now either was refused or has already run to its end;
    // only a run that began marked the gate. Read in this order: a run marks the gate
    // before its thread stops running. (What a refused start leaves in isFinished()
    // differs between platforms: Qt on Windows sets it.)
    const bool running = worker.thread.isRunning();
    if (!running && !worker.completionGate.Begun()) {
        // The run never happens, so the gate is ours to open.
        worker.completionGate.Open();
        VAV_LOG(6, QStringLiteral("check ended: the system refused to start the worker's thread"));
        message.clear();
        score = 0;
        return RSLT_FAILED;
    }
    if (!worker.completionGate.Wait()) {
        // No event reaches the run any more: it never ends, and its record is not read.
        // The worker stays claimed, so no later call starts on its running thread.
        release.keep = true;
        VAV_LOG(6, QStringLiteral("check ended: the Qt application object was destroyed during the check"));
        message.clear();
        score = 0;
        return RSLT_FAILED;
    }
    worker.thread.wait();
    return Finish(worker, message, score);
}

int RunHere(WorkerRecord& worker, const QString& request, QString& message, double& score)
{
    if (!Begin(worker, worker.claim, request))
        return RSLT_RETRY;
    ClaimRelease release{worker.claim};
    worker.RunCycle();
    try {
        // What the run left for deletion, deleted as a worker's thread deletes it at its end.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    } catch (...) {
    }
    return Finish(worker, message, score);
}

void EndCallingThread() noexcept
{
    OPENSSL_thread_stop();
}

} // namespace BlockingCall
