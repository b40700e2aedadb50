// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>

class WorkerRecord;

// The one-permit gate between a worker thread and the host thread waiting for it:
// closed by the caller before the start, opened once by the worker when its run
// is over. Built on a mutex and a condition, never on a mutex that one thread
// locks and another unlocks.
class CompletionGate
{
public:
    void Close();
    void Open();
    // Waits until the gate opens; false, at once, when the application object goes
    // away meanwhile (the run can then never end).
    bool Wait();

    // Set by the run itself, on its own thread, before anything else of it; cleared by
    // Close(). A start the system refused leaves it unset.
    void MarkBegun() { begun.store(true); }
    bool Begun() const { return begun.load(); }

private:
    std::mutex lock;
    std::condition_variable opened;
    bool open = true;
    std::atomic<bool> begun{false};
};

// The busy claim of one worker: the test and the start of a run are one claim,
// held until the worker's thread has finished.
class CallClaim
{
public:
    bool TryClaim();
    void Release();

private:
    std::mutex lock;
    bool busy = false;
};

// How the last run of a check did or did not get its answer, for tools that show why a
// check failed. The result code stays the host's only answer; nothing here is exported.
struct CallFailure
{
    bool refused = false; // ended before anything was sent (see CallGuard)
    bool busy = false; // RSLT_RETRY: a call on this worker was in progress
    bool replied = false; // a reply, answer or network failure, reached the intake
    bool timedOut = false; // the time limit ran out
    bool tooLarge = false; // the answer passed the reply limits
    int networkError = 0; // QNetworkReply::NetworkError of the reply
    int httpStatus = 0;
    QString errorText; // the transport's own words for the network error
};

namespace BlockingCall {

// What the calling thread's last Run() or Refused() refusal found out; empty before any.
CallFailure LastFailure();

// The guard every check passes once, before its worker is fetched or made (making the
// first worker fixes the host settings): true when CallGuard refuses the call, which then
// ends as RSLT_FAILED with message cleared and score 0, and the calling thread's
// LastFailure() says refused and nothing else. False leaves everything as it was. Any thread.
bool Refused(const QString& request, QString& message, double& score);

// Runs a call that Refused() let through: claims the worker (-3 at once while
// another call on this worker is in progress, writing nothing), resets its record,
// closes the gate, starts its thread with the caller's priority, waits for the gate and
// for the thread to finish, then copies message and score out and returns the result
// code. When the system refuses the thread, it logs that and returns -1 at once. Because the claim lasts until the thread has finished, a call made after the
// previous one returned is never refused. When the application object goes away while
// it waits, it returns -1 at once (empty message, score 0) and leaves the worker claimed.
int Run(WorkerRecord& worker, const QString& request, QString& message, double& score);

// Run() with the worker's run on the calling thread, which is then the only thread that
// ever calls this worker: claims it (-3 while it is claimed), resets its record, runs it,
// deletes what the run left for deletion, and copies message and score out. No thread is
// started and nothing is waited for.
int RunHere(WorkerRecord& worker, const QString& request, QString& message, double& score);

// The end of a thread that ran workers with RunHere(): frees its OpenSSL state, as a
// worker's own thread does at its end. The last call on that thread; any thread.
void EndCallingThread() noexcept;

// Tests only: called right after a gate opens, on the thread that opened it. For a
// worker that is its own thread, which has yet to finish, so a hook that sleeps or
// waits holds the run in its wind-down while its caller is already woken. nullptr
// removes it; returns the previous one. Swapped atomically; any thread.
using WindDownHook = void (*)();
WindDownHook SetWindDownHookForTesting(WindDownHook hook);

} // namespace BlockingCall
