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
    // The same call with its run on the calling thread instead of a thread started for it:
    // for a caller that is a thread kept for this worker alone (a batch lane), which spares
    // a thread's start and end, and the thread's TLS state, on every call. Every call of the
    // worker must then come from that one thread, which ends with
    // BlockingCall::EndCallingThread().
    int RunClaimedHere(const QString& request, QString& message, double& score)
    {
        return BlockingCall::RunHere(*this, request, message, score);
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

    // The worker's run as its thread runs it, short of the thread's own end: the steps of
    // the network worker base, each guarded, on the calling thread.
    virtual void RunCycle() = 0;

private:
    friend int BlockingCall::Run(WorkerRecord&, const QString&, QString&, double&);
    friend int BlockingCall::RunHere(WorkerRecord&, const QString&, QString&, double&);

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
