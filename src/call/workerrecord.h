// SPDX-License-Identifier: MIT
#pragma once

#include "call/blockingcall.h"
#include "vaviradur.h"

#include <QString>

#include <QThread>

// The members every worker adds to the network worker base, owned here once. A worker
// inherits the record privately, after QNetThreadBase, so its meta-object parent stays
// the base's and the members keep their names inside it. The calling thread writes the
// record before the run and reads it once the gate is open; the worker's thread in
// between (see BlockingCall::Run).
class WorkerRecord
{
public:
    WorkerRecord(const WorkerRecord&) = delete;
    WorkerRecord& operator=(const WorkerRecord&) = delete;

    // The blocking call on this worker, guarded by its own claim and nothing else: -3
    // at once while this worker runs. Each worker object has its own claim and thread,
    // so further workers of a kind beside Instance()'s serve calls of their own.
    int RunClaimed(const QString& request, QString& message, double& score)
    {
        return BlockingCall::Run(*this, request, message, score);
    }

    QString requestText;
    CompletionGate completionGate;
    int resultCode = RSLT_FAILED;
    QString message;
    double score = 0;
    CallFailure failure; // written by the intake, read like message

protected:
    // worker: the worker itself, whose thread this record's calls start.
    explicit WorkerRecord(QThread* worker)
        : thread(*worker)
    {
        // started() is emitted on the new thread before run(): the run's own mark that it
        // began (a functor without a context object is called directly).
        QObject::connect(worker, &QThread::started, [this] { completionGate.MarkBegun(); });
    }
    ~WorkerRecord() = default;

private:
    friend int BlockingCall::Run(WorkerRecord&, const QString&, QString&, double&);

    QThread& thread;
    CallClaim claim;
};

// The worker of a kind that its Instance() hands out: made on the first call, on the
// calling thread, once also when first calls race, and never destroyed.
template <typename Worker>
Worker* TheWorker()
{
    static Worker* const worker = new Worker(nullptr);
    return worker;
}
