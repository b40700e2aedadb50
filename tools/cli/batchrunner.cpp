// SPDX-License-Identifier: MIT
#include "batchrunner.h"

#include "call/callguard.h"
#include "batchline.h"
#include "batchprogress.h"
#include "batchretry.h"
#include "batchstats.h"
#include "checklanes.h"
#include "command.h"
#include "rategate.h"
#include "resultformat.h"
#include "resumelog.h"
#include "consolecompat.h"

#include <QFile>
#include <QJsonObject>
#include <QNetworkAccessManager>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace {

// A line longer than this is reported and skipped, read past without being kept. It is
// room for the longest request the library takes, with every character written as a
// \uNNNN escape, and the line's other members.
constexpr qint64 kMaxLineBytes = 6 * qint64(CallGuard::MaxRequestTextLength) + (1 << 20);
// Lines are read in pieces of this size.
constexpr qint64 kPieceBytes = 64 * 1024;

struct InputLine
{
    int number = 0;
    QByteArray text;
    bool tooLong = false;
};

// Lines read ahead of the checks: the reader thread fills it, the dispatcher empties it.
// Bounded in lines and in bytes, so that long lines read ahead take no more than one
// longest line. It outlives the run, because a reader blocked on a terminal or a pipe that
// never ends is left behind when the run stops.
struct LineQueue
{
    std::mutex lock;
    std::condition_variable changed;
    std::deque<InputLine> lines;
    size_t capacity = 16;
    qint64 byteCapacity = kMaxLineBytes;
    qint64 bytes = 0; // of the lines held
    bool ended = false; // no more lines will come
    bool readError = false;
    bool closed = false; // the dispatcher takes no more
};

// Hands one line over; false when the dispatcher takes no more.
bool PushLine(LineQueue& queue, InputLine&& line)
{
    std::unique_lock<std::mutex> guard(queue.lock);
    const qint64 size = line.text.size();
    const auto room = [&](size_t lines) {
        return queue.closed || queue.lines.empty() || (queue.lines.size() < lines && queue.bytes + size <= queue.byteCapacity);
    };
    // A full queue is filled again once half of it is taken: the reader then wakes once
    // for every half queue instead of once for every line.
    if (!room(queue.capacity))
        queue.changed.wait(guard, [&] { return room(queue.capacity / 2 + 1); });
    if (queue.closed)
        return false;
    queue.bytes += size;
    queue.lines.push_back(std::move(line));
    queue.changed.notify_all();
    return true;
}

void ReadLines(std::shared_ptr<LineQueue> queue, std::shared_ptr<QFile> file)
{
    int number = 0;
    bool failed = false;
    std::vector<char> piece(size_t(kPieceBytes) + 1); // readLine leaves a byte for its '\0'
    InputLine line;
    qint64 length = 0; // of the line so far, kept or not
    bool pending = false;
    for (;;) {
        const qint64 got = file->readLine(piece.data(), qint64(piece.size()));
        if (got <= 0) {
            failed = !file->atEnd() && file->error() != QFileDevice::NoError;
            break;
        }
        pending = true;
        const bool ends = piece[size_t(got) - 1] == '\n';
        length += ends ? got - 1 : got;
        if (length > kMaxLineBytes && !line.tooLong) {
            line.tooLong = true;
            line.text = QByteArray(); // the rest is read past, not kept
        }
        if (!line.tooLong)
            line.text.append(piece.data(), int(got));
        if (!ends)
            continue;
        line.number = ++number;
        if (!PushLine(*queue, std::move(line)))
            return;
        line = InputLine();
        length = 0;
        pending = false;
    }
    if (pending) { // the last line, without a line break
        line.number = ++number;
        if (!PushLine(*queue, std::move(line)))
            return;
    }
    std::lock_guard<std::mutex> guard(queue->lock);
    queue->ended = true;
    queue->readError = failed;
    queue->changed.notify_all();
}

struct Job
{
    int line = 0;
    QString hash;
    CheckRequest request;
};

class BatchRunner
{
public:
    explicit BatchRunner(const BatchOptions& options);
    int Run();

private:
    struct Lane
    {
        CheckKind kind = CheckKind::Compare;
        int index = 0;
        bool busy = false;
        bool hasJob = false;
        Job job;
        std::thread thread;
    };
    struct Attempts
    {
        CheckResult result;
        int attempts = 0;
        bool stopped = false; // not sent again because the batch stopped: no result is written
    };

    bool OpenOutput(QString* error);
    Lane* FreeLane(CheckKind kind);
    void LaneLoop(Lane* lane);
    Attempts RunJob(Lane* lane, const Job& job, std::mt19937* draw);
    void Publish(const Job& job, const Attempts& outcome);
    void WriteSummaryLocked(bool abandoning);
    void StopLocked(); // no further attempt is made; waiting lanes wake and give their lines up
    void NoteAnswerLocked(bool rateLimit);

    const BatchOptions options;
    CheckLanes lanes;
    RateGate gate;
    std::unique_ptr<QFile> output;
    BatchStats stats;
    std::unique_ptr<BatchProgress> progress;

    std::mutex lock; // everything below, and the output
    std::condition_variable changed;
    std::vector<std::unique_ptr<Lane>> lanePool;
    int inFlight = 0;
    bool closing = false;
    bool writeFailed = false; // a result could not be written: no new line is taken
    bool gaveUp = false; // only rate-limit answers for options.giveUpAfterS
    // Since when every answer has been a rate-limit one; unset while other answers come.
    std::optional<std::chrono::steady_clock::time_point> limitedSince;
    std::atomic<bool> stopping{false}; // no further attempt: a stop request, a failed write, giving up
    std::atomic<bool> abandon{false};
};

BatchRunner::BatchRunner(const BatchOptions& options)
    : options(options)
    , lanes(options.concurrency)
    , gate(options.rate)
{
}

bool BatchRunner::OpenOutput(QString* error)
{
    output = std::make_unique<QFile>();
    if (options.resumePath.isEmpty()) {
        if (output->open(stdout, QIODevice::WriteOnly | QIODevice::Unbuffered))
            return true;
        *error = QStringLiteral("cannot write to standard output");
        return false;
    }
    output->setFileName(options.resumePath);
    if (output->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        return true;
    *error = QStringLiteral("cannot append to the results file %1").arg(options.resumePath);
    return false;
}

// Called with lock held, on the main thread. Lanes are made, with their workers and
// threads, as the batch first needs them.
BatchRunner::Lane* BatchRunner::FreeLane(CheckKind kind)
{
    int made = 0;
    for (const auto& lane : lanePool) {
        if (lane->kind != kind)
            continue;
        if (!lane->busy)
            return lane.get();
        ++made;
    }
    if (made >= lanes.LanesOf(kind)) {
        // Every lane is at work: one of them takes its next line ahead and goes on with it
        // as it ends, without waiting for the dispatcher to wake and hand one over.
        for (const auto& lane : lanePool) {
            if (lane->kind == kind && !lane->hasJob)
                return lane.get();
        }
        return nullptr;
    }
    auto lane = std::make_unique<Lane>();
    lane->kind = kind;
    lane->index = made;
    Lane* raw = lane.get();
    lanes.Make(kind, made);
    try {
        raw->thread = std::thread([this, raw] { LaneLoop(raw); });
    } catch (const std::system_error&) {
        return nullptr; // no thread to be had: the batch goes on with the lanes it has
    }
    lanePool.push_back(std::move(lane));
    return raw;
}

// Runs on the lane's own thread; nothing thrown leaves it.
void BatchRunner::LaneLoop(Lane* lane)
{
    std::mt19937 draw(std::random_device{}() + unsigned(lane->index));
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        changed.wait(guard, [&] { return lane->hasJob || closing; });
        if (!lane->hasJob)
            return;
        const Job job = std::move(lane->job);
        lane->hasJob = false;
        guard.unlock();
        changed.notify_all(); // room for the next line ahead, while this one runs
        Attempts outcome;
        try {
            outcome = RunJob(lane, job, &draw);
        } catch (...) {
            outcome.result.code = -1;
            outcome.result.message = QStringLiteral("(the batch failed to run this check)");
        }
        guard.lock();
        if (outcome.stopped) {
            stats.AddLeft();
        } else if (!abandon) {
            try {
                Publish(job, outcome);
            } catch (...) {
            }
        }
        lane->busy = lane->hasJob; // a line taken ahead keeps it at work
        --inFlight;
        if (lane->hasJob)
            continue; // nothing the dispatcher waits for has changed: the lane is still at work
        // Woken after the lock is let go, so the dispatcher does not wake only to wait for it.
        guard.unlock();
        changed.notify_all();
        guard.lock();
    }
}

BatchRunner::Attempts BatchRunner::RunJob(Lane* lane, const Job& job, std::mt19937* draw)
{
    Attempts outcome;
    for (;;) {
        if (stopping || !gate.Acquire(stopping) || stopping) { // a stop while it waited: not sent
            outcome.stopped = true;
            return outcome;
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            stats.AddAttempt(outcome.attempts > 0);
        }
        ++outcome.attempts;
        outcome.result = lanes.Run(lane->kind, lane->index, job.request);
        const BatchRetry::Reason reason = BatchRetry::ReasonOf(outcome.result);
        if (reason == BatchRetry::Reason::RateLimit)
            gate.NoteRateLimited();
        {
            std::lock_guard<std::mutex> guard(lock);
            NoteAnswerLocked(reason == BatchRetry::Reason::RateLimit);
        }
        if (reason == BatchRetry::Reason::None || outcome.attempts > options.retries)
            return outcome;
        const qint64 delay = BatchRetry::DelayMs(outcome.attempts, options.backoffMs, options.backoffCapMs,
                                                 std::uniform_real_distribution<double>(0.0, 1.0)(*draw));
        std::unique_lock<std::mutex> guard(lock);
        if (changed.wait_for(guard, std::chrono::milliseconds(delay), [this] { return stopping.load(); })) {
            outcome.stopped = true; // its next attempt is not made: the line is left undone
            return outcome;
        }
    }
}

// Called with lock held.
void BatchRunner::NoteAnswerLocked(bool rateLimit)
{
    const auto now = std::chrono::steady_clock::now();
    if (!rateLimit) {
        limitedSince.reset();
        return;
    }
    stats.AddRateLimitAnswer();
    if (!limitedSince)
        limitedSince = now;
    if (!gaveUp && now - *limitedSince >= std::chrono::seconds(options.giveUpAfterS)) {
        gaveUp = true;
        StopLocked();
    }
}

// Called with lock held.
void BatchRunner::StopLocked()
{
    stopping = true;
    gate.WakeAll();
    changed.notify_all();
}

// Called with lock held, so that lines never interleave and the summary comes last.
void BatchRunner::Publish(const Job& job, const Attempts& outcome)
{
    QJsonObject object = ResultJson(outcome.result);
    object.remove(QStringLiteral("code"));
    object.insert(QStringLiteral("check"), CheckKindWord(job.request.kind));
    object.insert(QStringLiteral("attempts"), outcome.attempts);
    if (progress)
        progress->Clear();
    // "line", "hash" and "code" first, where a resumed run reads them however long the rest.
    const QByteArray line = ResumeLog::LineStart(job.line, job.hash, outcome.result.code) + JsonLine(object).mid(1);
    if (!writeFailed && (output->write(line) != line.size() || !output->flush())) {
        writeFailed = true;
        StopLocked();
    }
    stats.Add(outcome.result);
}

void BatchRunner::WriteSummaryLocked(bool abandoning)
{
    if (progress)
        progress->Clear();
    QString stop;
    if (gaveUp)
        stop = QStringLiteral("stopped at the service's rate limit");
    else if (ConsoleCompat::StopRequestCount() > 0)
        stop = QStringLiteral("interrupted");
    int started = inFlight; // lines taken ahead and not begun are not in flight
    for (const auto& lane : lanePool)
        started -= lane->hasJob ? 1 : 0;
    WriteErr(stats.Summary(stop, abandoning ? started : 0, gate.LowestRate()));
}

int BatchRunner::Run()
{
    auto file = std::make_shared<QFile>();
    const bool fromStdin = options.input == QLatin1String("-");
    // Opened once: a pipe (process substitution, a FIFO) holds its lines only once.
    const bool opened = fromStdin ? file->open(stdin, QIODevice::ReadOnly) : (file->setFileName(options.input), file->open(QIODevice::ReadOnly));
    if (!opened) {
        PrintError(QStringLiteral("cannot read batch file %1").arg(options.input));
        return ExitStatus::Usage;
    }
    ResumeLog resume;
    QString error;
    if (!options.resumePath.isEmpty() && !resume.Load(options.resumePath, *file, &error)) {
        PrintError(error);
        return ExitStatus::Failure;
    }
    if (!OpenOutput(&error)) {
        PrintError(error);
        return ExitStatus::Failure;
    }
    if (!ConsoleCompat::CatchStopRequests()) {
        PrintError(QStringLiteral("cannot install the signal handlers"));
        return ExitStatus::Failure;
    }
    {
        // The first QNetworkAccessManager of a process registers meta-type converters;
        // two workers making their first ones at the same moment make Qt warn about a
        // double registration on standard error. One made here first settles it.
        QNetworkAccessManager settle;
    }
    progress = std::make_unique<BatchProgress>(file.get());

    auto queue = std::make_shared<LineQueue>();
    queue->capacity = size_t(std::max(16, 2 * options.concurrency));
    std::thread reader(ReadLines, queue, file);
    bool inputFailed = false;
    auto stopRequested = [&] {
        std::lock_guard<std::mutex> state(lock);
        if (ConsoleCompat::StopRequestCount() > 0 && !stopping)
            StopLocked();
        return stopping.load();
    };

    while (!stopRequested()) {
        InputLine line;
        {
            std::unique_lock<std::mutex> guard(queue->lock);
            if (!queue->changed.wait_for(guard, std::chrono::milliseconds(100), [&] { return !queue->lines.empty() || queue->ended; })) {
                std::lock_guard<std::mutex> state(lock);
                progress->Show(stats.Handled());
                continue;
            }
            if (ConsoleCompat::StopRequestCount() > 0)
                continue; // the signal came while this thread waited: the line is not taken
            if (queue->lines.empty()) {
                inputFailed = queue->readError;
                break;
            }
            line = std::move(queue->lines.front());
            queue->lines.pop_front();
            queue->bytes -= line.text.size();
            if (queue->lines.size() <= queue->capacity / 2) // a waiting reader goes on from there
                queue->changed.notify_all();
        }
        const QByteArray text = line.text.trimmed();
        line.text.clear();
        if (text.isEmpty() && !line.tooLong)
            continue;
        Job job;
        job.line = line.number;
        job.hash = LineHash(text);
        QString reason = QStringLiteral("longer than %1 bytes").arg(kMaxLineBytes);
        bool parsed = !line.tooLong && ParseBatchLine(text, &job.request, &reason);
        if (parsed && job.request.text.size() > CallGuard::MaxRequestTextLength) {
            // The library would refuse it unsent; a lane need not hold it meanwhile.
            parsed = false;
            reason = QStringLiteral("its request is longer than %1 characters, which the library refuses").arg(CallGuard::MaxRequestTextLength);
        }
        if (!parsed) {
            std::lock_guard<std::mutex> state(lock);
            progress->Clear();
            PrintError(QStringLiteral("batch line %1: %2; skipped").arg(line.number).arg(reason));
            stats.AddBadLine();
            continue;
        }
        int code = 0;
        if (resume.Find(job.line, job.hash, &code) && (code == 0 || !options.rerunFailed)) {
            std::lock_guard<std::mutex> state(lock);
            stats.AddAlreadyDone(code == 0);
            continue;
        }
        std::unique_lock<std::mutex> state(lock);
        Lane* lane = nullptr;
        while (!(lane = FreeLane(job.request.kind)) && ConsoleCompat::StopRequestCount() == 0 && !stopping) {
            changed.wait_for(state, std::chrono::milliseconds(100));
            progress->Show(stats.Handled());
        }
        if (!lane)
            continue; // stopped while this line waited: it is not started
        lane->busy = true;
        lane->hasJob = true;
        lane->job = std::move(job);
        ++inFlight;
        progress->Show(stats.Handled());
        state.unlock(); // the lane wakes to a free lock
        changed.notify_all();
    }
    {
        std::lock_guard<std::mutex> guard(queue->lock);
        queue->closed = true;
        queue->changed.notify_all();
    }
    if (inputFailed)
        PrintError(QStringLiteral("reading the batch input failed; the lines read so far were run"));

    // The attempts on the wire finish; a further signal abandons them.
    std::unique_lock<std::mutex> state(lock);
    while (inFlight > 0) {
        if (ConsoleCompat::StopRequestCount() > 0 && !stopping)
            StopLocked(); // a signal after the input ended
        if (ConsoleCompat::StopRequestCount() >= 2) {
            abandon = true;
            break;
        }
        changed.wait_for(state, std::chrono::milliseconds(100));
        progress->Show(stats.Handled());
    }
    if (abandon) {
        // Lanes inside a check cannot be called back: write what is known and leave at once,
        // holding the lock so that no result line starts after the summary.
        gate.WakeAll();
        changed.notify_all();
        WriteSummaryLocked(true);
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(ExitStatus::Interrupted);
    }
    const bool interrupted = ConsoleCompat::StopRequestCount() > 0; // also a signal after the input ended
    closing = true;
    changed.notify_all();
    WriteSummaryLocked(false);
    if (gaveUp)
        PrintError(QStringLiteral("the service answered nothing but its rate limit for %1 s; the batch stopped, and the lines not done "
                                  "are left for --resume")
                       .arg(options.giveUpAfterS));
    state.unlock();
    for (const auto& lane : lanePool)
        lane->thread.join();
    bool readerDone = false;
    {
        std::lock_guard<std::mutex> guard(queue->lock);
        readerDone = queue->ended;
    }
    if (!readerDone)
        reader.detach(); // it may be blocked on a read (a terminal, a pipe) that never returns
    else
        reader.join();
    if (writeFailed) {
        PrintError(options.resumePath.isEmpty() ? QStringLiteral("cannot write a result to standard output; no further line was started")
                                                : QStringLiteral("cannot write a result to %1; no further line was started").arg(options.resumePath));
        return ExitStatus::Failure;
    }
    if (interrupted)
        return ExitStatus::Interrupted;
    if (gaveUp)
        return ExitStatus::RateLimited;
    return stats.AllOk() && !inputFailed ? ExitStatus::Ok : ExitStatus::OtherResult;
}

} // namespace

int RunBatch(const BatchOptions& options)
{
    BatchRunner runner(options);
    return runner.Run();
}

std::vector<BatchInputLine> ReadBatchFileLines(const QString& path)
{
    std::vector<BatchInputLine> lines;
    auto file = std::make_shared<QFile>(path);
    if (!file->open(QIODevice::ReadOnly))
        return lines;
    auto queue = std::make_shared<LineQueue>();
    // The reader never waits for the dispatcher, which would never come.
    queue->capacity = size_t(-1);
    queue->byteCapacity = std::numeric_limits<qint64>::max();
    ReadLines(queue, file);
    for (InputLine& line : queue->lines)
        lines.push_back({line.number, std::move(line.text), line.tooLong});
    return lines;
}
