// SPDX-License-Identifier: MIT
// The batch's dispatch loop and drain: lines from the reader (linereader) become jobs
// (batchline), go to the lanes (lanepool), are attempted there under the one pace
// (rategate) with retries (batchretry), and end in the result sink (resultsink).
#include "batchrunner.h"

#include "batchretry.h"
#include "command.h"
#include "lanepool.h"
#include "linereader.h"
#include "rategate.h"
#include "consoleoutput.h"
#include "resultsink.h"
#include "consolecompat.h"

#include <QFile>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

namespace {

constexpr std::chrono::milliseconds kTick(100); // how often a waiting dispatcher looks up

class BatchRunner
{
public:
    explicit BatchRunner(const BatchOptions& options);
    int Run();

private:
    void Work(LanePool::Lane& lane, const BatchJob& job); // on the lane's thread
    BatchOutcome Attempts(LanePool::Lane& lane, const BatchJob& job);
    void NoteAnswer(bool rateLimit);
    bool StopRequested(); // a signal stops the batch; true once it is stopped
    void Stop(); // no further attempt is made; waiting lanes wake and give their lines up
    void Drain();
    QString StopReason() const;
    bool GaveUp() const;
    bool Open(QFile* input, int* status);
    bool Dispatch(LineReader& reader); // false when the input could not be read to its end
    void Hand(BatchJob&& job);

    const BatchOptions options;
    RateGate gate;
    ResultSink sink;

    mutable std::mutex stopLock; // the two below, and the wait of a retry
    std::condition_variable stopChanged;
    bool gaveUp = false; // only rate-limit answers for options.giveUpAfterS
    // Since when every answer has been a rate-limit one; unset while other answers come.
    std::optional<std::chrono::steady_clock::time_point> limitedSince;
    std::atomic<bool> stopping{false}; // no further attempt: a stop request, a failed write, giving up

    LanePool lanes; // last: its lanes use all of the above until they are joined
};

BatchRunner::BatchRunner(const BatchOptions& options)
    : options(options)
    , gate(options.rate)
    , lanes(options.concurrency, [this](LanePool::Lane& lane, const BatchJob& job) { Work(lane, job); })
{
}

void BatchRunner::Work(LanePool::Lane& lane, const BatchJob& job)
{
    sink.Began(); // a job waiting in a lane is not yet in flight
    BatchOutcome outcome;
    try {
        outcome = Attempts(lane, job);
    } catch (...) {
        outcome.result.code = -1;
        outcome.result.message = QStringLiteral("(the batch failed to run this check)");
    }
    if (!sink.Done(job, outcome))
        Stop(); // a result could not be written: no new line is taken
}

BatchOutcome BatchRunner::Attempts(LanePool::Lane& lane, const BatchJob& job)
{
    BatchOutcome outcome;
    for (;;) {
        if (stopping || !gate.Acquire(stopping) || stopping) { // a stop while it waited: not sent
            outcome.stopped = true;
            return outcome;
        }
        sink.Attempt(outcome.attempts > 0);
        ++outcome.attempts;
        outcome.result = lane.Run(job.request);
        const BatchRetry::Reason reason = BatchRetry::ReasonOf(outcome.result);
        if (reason == BatchRetry::Reason::RateLimit)
            gate.NoteRateLimited();
        NoteAnswer(reason == BatchRetry::Reason::RateLimit);
        if (reason == BatchRetry::Reason::None || outcome.attempts > options.retries)
            return outcome;
        const qint64 delay = BatchRetry::DelayMs(outcome.attempts, options.backoffMs, options.backoffCapMs,
                                                 std::uniform_real_distribution<double>(0.0, 1.0)(lane.Draw()));
        std::unique_lock<std::mutex> guard(stopLock);
        if (stopChanged.wait_for(guard, std::chrono::milliseconds(delay), [this] { return stopping.load(); })) {
            outcome.stopped = true; // its next attempt is not made: the line is left undone
            return outcome;
        }
    }
}

void BatchRunner::NoteAnswer(bool rateLimit)
{
    if (rateLimit)
        sink.RateLimitAnswer();
    std::unique_lock<std::mutex> guard(stopLock);
    if (!rateLimit) {
        limitedSince.reset();
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!limitedSince)
        limitedSince = now;
    if (gaveUp || now - *limitedSince < std::chrono::seconds(options.giveUpAfterS))
        return;
    gaveUp = true;
    guard.unlock();
    Stop();
}

void BatchRunner::Stop()
{
    {
        std::lock_guard<std::mutex> guard(stopLock);
        stopping = true;
        stopChanged.notify_all();
    }
    gate.WakeAll();
    lanes.Wake();
}

bool BatchRunner::StopRequested()
{
    if (ConsoleCompat::StopRequestCount() > 0 && !stopping)
        Stop();
    return stopping.load();
}

bool BatchRunner::GaveUp() const
{
    std::lock_guard<std::mutex> guard(stopLock);
    return gaveUp;
}

QString BatchRunner::StopReason() const
{
    if (GaveUp())
        return QStringLiteral("stopped at the service's rate limit");
    if (ConsoleCompat::StopRequestCount() > 0)
        return QStringLiteral("interrupted");
    return QString();
}

// The attempts on the wire finish; a further signal abandons them.
void BatchRunner::Drain()
{
    while (lanes.InFlight() > 0) {
        StopRequested(); // also a signal after the input ended
        if (ConsoleCompat::StopRequestCount() >= 2) {
            // Lanes inside a check cannot be called back: write what is known and leave at
            // once; the sink writes no result after the summary.
            gate.WakeAll();
            sink.Left(lanes.DropWaiting()); // taken ahead, never begun: not sent
            sink.Summary(StopReason(), true, gate.LowestRate());
            std::_Exit(ExitStatus::Interrupted);
        }
        lanes.WaitIdle(kTick);
        sink.ShowProgress();
    }
}

bool BatchRunner::Open(QFile* input, int* status)
{
    // Opened once: a pipe (process substitution, a FIFO) holds its lines only once.
    const bool opened = options.input == QLatin1String("-") ? input->open(stdin, QIODevice::ReadOnly)
                                                           : (input->setFileName(options.input), input->open(QIODevice::ReadOnly));
    if (!opened) {
        PrintError(QStringLiteral("cannot read batch file %1").arg(options.input));
        *status = ExitStatus::Usage;
        return false;
    }
    QString error;
    if (!sink.Open(options.resumePath, *input, &error)) {
        PrintError(error);
        *status = ExitStatus::Failure;
        return false;
    }
    if (!ConsoleCompat::CatchStopRequests()) {
        PrintError(QStringLiteral("cannot install the signal handlers"));
        *status = ExitStatus::Failure;
        return false;
    }
    sink.StartProgress(input);
    return true;
}

bool BatchRunner::Dispatch(LineReader& reader)
{
    while (!StopRequested()) {
        BatchInputLine line;
        const LineReader::Took took = reader.Take(kTick, &line);
        if (ConsoleCompat::StopRequestCount() > 0)
            continue; // the signal came while this thread waited: the line is not taken
        if (took == LineReader::Took::Nothing) {
            sink.ShowProgress();
            continue;
        }
        if (took == LineReader::Took::End)
            return !reader.ReadFailed();
        BatchJob job;
        QString reason;
        const LineRead read = ReadJob(line, &job, &reason);
        line.text.clear();
        if (read == LineRead::Bad)
            sink.BadLine(line.number, reason);
        else if (read == LineRead::Job && !sink.AlreadyDone(job, options.rerunFailed))
            Hand(std::move(job));
    }
    return true;
}

// Waits for a free lane of the job's kind; a stop meanwhile leaves the line unstarted.
void BatchRunner::Hand(BatchJob&& job)
{
    while (!lanes.Hand(&job, kTick) && !StopRequested())
        sink.ShowProgress();
    sink.ShowProgress();
}

int BatchRunner::Run()
{
    auto input = std::make_shared<QFile>();
    int status = ExitStatus::Ok;
    if (!Open(input.get(), &status))
        return status;
    LineReader reader(input, size_t(std::max(16, 2 * options.concurrency)));
    const bool inputRead = Dispatch(reader);
    reader.Close();
    if (!inputRead)
        PrintError(QStringLiteral("reading the batch input failed; the lines read so far were run"));

    Drain();
    const bool interrupted = ConsoleCompat::StopRequestCount() > 0; // also a signal after the input ended
    lanes.Close();
    sink.Summary(StopReason(), false, gate.LowestRate());
    const bool stoppedAtLimit = GaveUp();
    if (stoppedAtLimit)
        PrintError(QStringLiteral("the service answered nothing but its rate limit for %1 s; the batch stopped, and the lines not done "
                                  "are left for --resume")
                       .arg(options.giveUpAfterS));
    lanes.Join();
    reader.Finish();
    if (sink.WriteFailed()) {
        PrintError(options.resumePath.isEmpty() ? QStringLiteral("cannot write a result to standard output; no further line was started")
                                                : QStringLiteral("cannot write a result to %1; no further line was started").arg(options.resumePath));
        return ExitStatus::Failure;
    }
    if (interrupted)
        return ExitStatus::Interrupted;
    if (stoppedAtLimit)
        return ExitStatus::RateLimited;
    return sink.AllOk() && inputRead ? ExitStatus::Ok : ExitStatus::OtherResult;
}

} // namespace

int RunBatch(const BatchOptions& options)
{
    BatchRunner runner(options);
    return runner.Run();
}
