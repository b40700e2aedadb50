// SPDX-License-Identifier: MIT
#pragma once

#include <exception>

class QNetThreadBase;
class QNetworkReply;
class WorkerRecord;

// Nothing a worker's thread throws (allocation failures included) may reach Qt's event
// loop, the network worker base or the end of the thread, where it would end the host
// process. Each step the library runs on that thread goes through Run; a step that
// throws ends the call as RSLT_FAILED with an empty message and a log line, and the
// worker stays usable for the next call.
namespace WorkerGuard {

// The log line of a caught exception, naming the step's file and line; what may be null.
// Anything the log sink throws in turn is swallowed.
void Report(const char* file, int line, const char* what) noexcept;

// The outcome of a call a caught exception ended: -1, empty message, score 0.
void Fail(WorkerRecord& record) noexcept;

// Runs step; true when it returned, false (after Report and Fail) when it threw.
template <typename Step>
bool Run(WorkerRecord& record, const char* file, int line, Step&& step) noexcept
{
    try {
        step();
        return true;
    } catch (const std::exception& error) {
        Report(file, line, error.what());
    } catch (...) {
        Report(file, line, nullptr);
    }
    Fail(record);
    return false;
}

// After the reply intake threw: the reply is let go and the run ends now rather than
// at its time limit.
void EndRun(QNetThreadBase& worker, QNetworkReply* reply) noexcept;

// The last step of a worker's run, on its thread: deletes what the run left for deletion,
// frees the thread's OpenSSL state, then opens the record's gate. The thread's own end
// goes on after QThread::wait() has returned (on POSIX the thread-specific data is freed
// later), while the host may already be exiting or unloading the library and OpenSSL with
// it: so nothing of OpenSSL may be left for that end to free.
void EndThreadRun(WorkerRecord& record) noexcept;

} // namespace WorkerGuard
