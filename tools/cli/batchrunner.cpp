// SPDX-License-Identifier: MIT
#include "batchrunner.h"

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
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

// A line longer than this is reported and skipped, read past without being kept.
constexpr qint64 kMaxLineBytes = 1 << 20;

struct InputLine
{
    int number = 0;
    QByteArray text;
    bool tooLong = false;
};

// Lines read ahead of the checks: the reader thread fills it, the dispatcher empties it.
// It outlives the run, because a reader blocked on a terminal or a pipe that never ends
// is left behind when the run stops.
struct LineQueue
{
    std::mutex lock;
    std::condition_variable changed;
    std::deque<InputLine> lines;
    size_t capacity = 16;
    bool ended = false; // no more lines will come
    bool readError = false;
    bool closed = false; // the dispatcher takes no more
};

void ReadLines(std::shared_ptr<LineQueue> queue, std::shared_ptr<QFile> file)
{
    int number = 0;
    bool failed = false;
    while (true) {
        InputLine line;
        line.text = file->readLine(kMaxLineBytes + 1);
        if (line.text.isEmpty() && file->atEnd())
            break;
        if (line.text.isEmpty() && file->error() != QFileDevice::NoError) {
            failed = true;
            break;
        }
        line.number = ++number;
        if (!line.text.endsWith('\n') && line.text.size() > kMaxLineBytes) {
            line.tooLong = true;
            line.text.clear();
            QByteArray rest;
            do
                rest = file->readLine(kMaxLineBytes + 1);
            while (!rest.isEmpty() && !rest.endsWith('\n'));
        }
        std::unique_lock<std::mutex> guard(queue->lock);
        queue->changed.wait(guard, [&] { return queue->closed || queue->lines.size() < queue->capacity; });
        if (queue->closed)
            return;
        queue->lines.push_back(std::move(line));
        queue->changed.notify_all();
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
        int rateLimitAnswers = 0;
        bool abandoned = false;
    };

    bool OpenOutput(QString* error);
    Lane* FreeLane(CheckKind kind);
    void LaneLoop(Lane* lane);
    Attempts RunJob(Lane* lane, const Job& job, std::mt19937* draw);
    void Publish(const Job& job, const Attempts& outcome);
    void WriteSummaryLocked(bool abandoning);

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
    if (made >= lanes.LanesOf(kind))
        return nullptr;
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
        Attempts outcome;
        try {
            outcome = RunJob(lane, job, &draw);
        } catch (...) {
            outcome.result.code = -1;
            outcome.result.message = QStringLiteral("(the batch failed to run this check)");
        }
        guard.lock();
        if (!outcome.abandoned && !abandon) {
            try {
                Publish(job, outcome);
            } catch (...) {
            }
        }
        lane->busy = false;
        --inFlight;
        changed.notify_all();
    }
}

BatchRunner::Attempts BatchRunner::RunJob(Lane* lane, const Job& job, std::mt19937* draw)
{
    Attempts outcome;
    for (;;) {
        if (!gate.Acquire(abandon)) {
            outcome.abandoned = true;
            return outcome;
        }
        ++outcome.attempts;
        outcome.result = lanes.Run(lane->kind, lane->index, job.request);
        const BatchRetry::Reason reason = BatchRetry::ReasonOf(outcome.result);
        if (reason == BatchRetry::Reason::RateLimit) {
            ++outcome.rateLimitAnswers;
            gate.NoteRateLimited();
        }
        if (reason == BatchRetry::Reason::None || outcome.attempts > options.retries)
            return outcome;
        const qint64 delay = BatchRetry::DelayMs(outcome.attempts, options.backoffMs, options.backoffCapMs,
                                                 std::uniform_real_distribution<double>(0.0, 1.0)(*draw));
        std::unique_lock<std::mutex> guard(lock);
        if (changed.wait_for(guard, std::chrono::milliseconds(delay), [this] { return abandon.load(); })) {
            outcome.abandoned = true;
            return outcome;
        }
    }
}

// Called with lock held, so that lines never interleave and the summary comes last.
void BatchRunner::Publish(const Job& job, const Attempts& outcome)
{
    QJsonObject object = ResultJson(outcome.result);
    object.insert(QStringLiteral("line"), job.line);
    object.insert(QStringLiteral("check"), CheckKindWord(job.request.kind));
    object.insert(QStringLiteral("attempts"), outcome.attempts);
    object.insert(QStringLiteral("hash"), job.hash);
    if (progress)
        progress->Clear();
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    if (!writeFailed && (output->write(line) != line.size() || !output->flush()))
        writeFailed = true;
    stats.Add(outcome.result, outcome.attempts, outcome.rateLimitAnswers);
}

void BatchRunner::WriteSummaryLocked(bool abandoning)
{
    if (progress)
        progress->Clear();
    WriteErr(stats.Summary(ConsoleCompat::StopRequestCount() > 0, abandoning ? inFlight : 0));
}

int BatchRunner::Run()
{
    auto file = std::make_shared<QFile>();
    const bool fromStdin = options.input == QLatin1String("-");
    const bool opened = fromStdin ? file->open(stdin, QIODevice::ReadOnly) : (file->setFileName(options.input), file->open(QIODevice::ReadOnly));
    if (!opened) {
        PrintError(QStringLiteral("cannot read batch file %1").arg(options.input));
        return ExitStatus::Usage;
    }
    ResumeLog resume;
    QString error;
    if (!options.resumePath.isEmpty() && !resume.Load(options.resumePath, &error)) {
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
    progress = std::make_unique<BatchProgress>(fromStdin ? QString() : options.input);

    auto queue = std::make_shared<LineQueue>();
    queue->capacity = size_t(std::max(16, 2 * options.concurrency));
    std::thread reader(ReadLines, queue, file);
    bool inputFailed = false;
    auto stopRequested = [&] {
        std::lock_guard<std::mutex> state(lock);
        return ConsoleCompat::StopRequestCount() > 0 || writeFailed;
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
                break; // the signal came while this thread waited: the line is not taken
            if (queue->lines.empty()) {
                inputFailed = queue->readError;
                break;
            }
            line = std::move(queue->lines.front());
            queue->lines.pop_front();
            queue->changed.notify_all();
        }
        const QByteArray text = line.text.trimmed();
        if (text.isEmpty() && !line.tooLong)
            continue;
        Job job;
        job.line = line.number;
        job.hash = LineHash(text);
        QString reason = QStringLiteral("longer than %1 bytes").arg(kMaxLineBytes);
        if (line.tooLong || !ParseBatchLine(text, &job.request, &reason)) {
            std::lock_guard<std::mutex> state(lock);
            progress->Clear();
            PrintError(QStringLiteral("batch line %1: %2; skipped").arg(line.number).arg(reason));
            stats.AddBadLine();
            continue;
        }
        if (resume.Contains(job.line, job.hash)) {
            std::lock_guard<std::mutex> state(lock);
            stats.AddAlreadyDone();
            continue;
        }
        std::unique_lock<std::mutex> state(lock);
        Lane* lane = nullptr;
        while (!(lane = FreeLane(job.request.kind)) && ConsoleCompat::StopRequestCount() == 0 && !writeFailed) {
            changed.wait_for(state, std::chrono::milliseconds(100));
            progress->Show(stats.Handled());
        }
        if (!lane)
            break; // stopped while this line waited: it is not started
        lane->busy = true;
        lane->hasJob = true;
        lane->job = std::move(job);
        ++inFlight;
        changed.notify_all();
        progress->Show(stats.Handled());
    }
    const bool interrupted = ConsoleCompat::StopRequestCount() > 0;
    {
        std::lock_guard<std::mutex> guard(queue->lock);
        queue->closed = true;
        queue->changed.notify_all();
    }
    if (inputFailed)
        PrintError(QStringLiteral("reading the batch input failed; the lines read so far were run"));

    // The checks in flight finish; a further signal abandons them.
    std::unique_lock<std::mutex> state(lock);
    while (inFlight > 0) {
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
    closing = true;
    changed.notify_all();
    WriteSummaryLocked(false);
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
    queue->capacity = size_t(-1); // the reader never waits for the dispatcher
    ReadLines(queue, file);
    for (InputLine& line : queue->lines)
        lines.push_back({line.number, std::move(line.text), line.tooLong});
    return lines;
}
