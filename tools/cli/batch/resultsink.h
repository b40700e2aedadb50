// SPDX-License-Identifier: MIT
#pragma once

#include "batchline.h"
#include "batchprogress.h"
#include "batchstats.h"
#include "resumelog.h"

#include <QFile>
#include <QString>

#include <memory>
#include <mutex>

// The last stage of a batch, and the only one that writes: the results (standard output
// or the results file), the results file a resumed run reads, the counts, the progress
// bar, bad lines and the summary. Each result is one line written whole, and nothing is
// written after the summary of an abandoned run. Thread-safe.
class ResultSink
{
public:
    // Reads and locks the results file when there is one (resumePath), then opens where the
    // results go. False with a reason when either cannot be used.
    bool Open(const QString& resumePath, const QFile& input, QString* error);
    // The bar, drawn only on a terminal; input is read to count its lines first.
    void StartProgress(QFile* input);
    void ShowProgress();

    // A line the results file holds a result for, unless rerunFailed and it failed: counted
    // and not run again.
    bool AlreadyDone(const BatchJob& job, bool rerunFailed);
    void BadLine(int number, const QString& reason);
    void Began(); // a lane began a job
    void Left(int count); // jobs a lane held and never began, the batch having stopped
    void Attempt(bool retry);
    void RateLimitAnswer();
    // A job's end: its result written (false when that write failed, the first time it
    // does) or, stopped on the way, counted as left undone.
    bool Done(const BatchJob& job, const BatchOutcome& outcome);

    // The summary line; stop: why the run ended early, empty when it did not. abandoning:
    // the jobs still on the wire are counted as abandoned, and no result follows.
    void Summary(const QString& stop, bool abandoning, double lowestPace);

    bool WriteFailed() const;
    bool AllOk() const;

private:
    mutable std::mutex lock;
    QString resumePath;
    ResumeLog resume;
    QFile output;
    BatchStats stats;
    std::unique_ptr<BatchProgress> progress;
    int began = 0;
    int finished = 0; // of the jobs begun: written or left
    bool writeFailed = false;
    bool abandoned = false;
};
