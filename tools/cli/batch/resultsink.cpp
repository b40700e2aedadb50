// SPDX-License-Identifier: MIT
#include "resultsink.h"

#include "consoleoutput.h"
#include "resultformat.h"

#include <QJsonObject>

#include <cstdio>

// Gathers what the lanes of a batch report and turns it into result lines, counts and a summary.
// One mutex guards the file, counts, bar and flags, so each report is taken whole. Open comes
// first, as AlreadyDone searches the log it loads and Done writes where it points. Began and Done
// must pair up, because their difference is the number of jobs still running when a run is
// abandoned.
bool ResultSink::Open(const QString& path, const QFile& input, QString* error)
{
    std::lock_guard<std::mutex> guard(lock);
    resumePath = path;
    // Loaded before the file is opened for appending: Load may cut off an unfinished last line,
    // and new results must start after a whole one.
    if (!resumePath.isEmpty() && !resume.Load(resumePath, input, error))
        return false;
    if (resumePath.isEmpty()) {
        if (output.open(stdout, QIODevice::WriteOnly | QIODevice::Unbuffered))
            return true;
        *error = QStringLiteral("cannot write to standard output");
        return false;
    }
    output.setFileName(resumePath);
    if (output.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        return true;
    *error = QStringLiteral("cannot append to the results file %1").arg(resumePath);
    return false;
}

void ResultSink::StartProgress(QFile* input)
{
    // Built before the lock is taken, so that the lanes can go on reporting meanwhile.
    auto bar = std::make_unique<BatchProgress>(input);
    std::lock_guard<std::mutex> guard(lock);
    progress = std::move(bar);
}

void ResultSink::ShowProgress()
{
    std::lock_guard<std::mutex> guard(lock);
    if (progress)
        progress->Show(stats.Handled());
}

bool ResultSink::AlreadyDone(const BatchJob& job, bool rerunFailed)
{
    std::lock_guard<std::mutex> guard(lock);
    int code = 0;
    if (!resume.Find(job.line, job.hash, &code) || (code != 0 && rerunFailed))
        return false;
    stats.AddAlreadyDone(code == 0);
    return true;
}

void ResultSink::BadLine(int number, const QString& reason)
{
    std::lock_guard<std::mutex> guard(lock);
    if (progress)
        progress->Clear();
    PrintError(QStringLiteral("batch line %1: %2; skipped").arg(number).arg(reason));
    stats.AddBadLine();
}

void ResultSink::Began()
{
    std::lock_guard<std::mutex> guard(lock);
    ++began;
}

void ResultSink::Left(int count)
{
    std::lock_guard<std::mutex> guard(lock);
    for (int i = 0; i < count; ++i)
        stats.AddLeft();
}

void ResultSink::Attempt(bool retry)
{
    std::lock_guard<std::mutex> guard(lock);
    stats.AddAttempt(retry);
}

void ResultSink::RateLimitAnswer()
{
    std::lock_guard<std::mutex> guard(lock);
    stats.AddRateLimitAnswer();
}

bool ResultSink::Done(const BatchJob& job, const BatchOutcome& outcome)
{
    std::lock_guard<std::mutex> guard(lock);
    ++finished;
    if (outcome.stopped) {
        stats.AddLeft();
        return true;
    }
    // The summary is already out. True, because nothing was tried and so no write failed.
    if (abandoned)
        return true;
    QJsonObject object = ResultJson(outcome.result);
    // LineStart writes the code itself, so it must not come twice; mid(1) below drops the object's
    // own brace to join the two parts.
    object.remove(QStringLiteral("code"));
    object.insert(QStringLiteral("check"), CheckKindWord(job.request.kind));
    object.insert(QStringLiteral("attempts"), outcome.attempts);
    if (progress)
        progress->Clear();
    // "line", "hash" and "code" first, where a resumed run reads them however long the rest.
    const QByteArray line = ResumeLog::LineStart(job.line, job.hash, outcome.result.code) + JsonLine(object).mid(1);
    bool wrote = true;
    // A short write counts as failed. After the first failure nothing more is written, but results
    // are still counted.
    if (!writeFailed && (output.write(line) != line.size() || !output.flush())) {
        writeFailed = true;
        wrote = false;
    }
    stats.Add(outcome.result);
    return wrote;
}

void ResultSink::Summary(const QString& stop, bool abandoning, double lowestPace)
{
    std::lock_guard<std::mutex> guard(lock);
    if (progress)
        progress->Clear();
    // With 10 jobs begun and 7 finished, 3 are reported as abandoned.
    WriteErr(stats.Summary(stop, abandoning ? began - finished : 0, lowestPace));
    if (abandoning) {
        abandoned = true;
        std::fflush(stdout);
        std::fflush(stderr);
    }
}

bool ResultSink::WriteFailed() const
{
    std::lock_guard<std::mutex> guard(lock);
    return writeFailed;
}

bool ResultSink::AllOk() const
{
    std::lock_guard<std::mutex> guard(lock);
    return stats.AllOk();
}
