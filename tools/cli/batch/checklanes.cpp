// SPDX-License-Identifier: MIT
#include "checklanes.h"

#include "workers/qfacecomp19thread.h"
#include "workers/qfacecompthread.h"
#include "workers/qfacecompv3thread.h"
#include "workers/qtencentlivechkthread.h"
#include "vaviradur.h"

#include <QElapsedTimer>

struct CheckLanes::Worker
{
    virtual ~Worker() = default;
    virtual int Run(const QString& request, QString& message, double& score) = 0;
};

namespace {

template <typename Kind>
struct WorkerOf : CheckLanes::Worker
{
    std::unique_ptr<Kind> worker{new Kind(nullptr)};
    int Run(const QString& request, QString& message, double& score) override
    {
        // Nothing else calls this worker, so its claim is never refused here.
        return worker->RunClaimed(request, message, score);
    }
};

size_t Index(CheckKind kind)
{
    return size_t(kind);
}

} // namespace

CheckLanes::CheckLanes(int perKind)
    : perKind(perKind < 1 ? 1 : perKind)
{
    for (auto& lanes : workers)
        lanes.resize(size_t(this->perKind));
}

// Every lane's call has returned by now (the batch joins its lane threads first), so each
// worker's thread has finished.
CheckLanes::~CheckLanes() = default;

int CheckLanes::LanesOf(CheckKind) const
{
    return perKind;
}

void CheckLanes::Make(CheckKind kind, int lane)
{
    std::unique_ptr<Worker>& slot = workers[Index(kind)].at(size_t(lane));
    if (slot)
        return;
    switch (kind) {
    case CheckKind::Compare:
        slot = std::make_unique<WorkerOf<QFaceComp19Thread>>();
        break;
    case CheckKind::CompareTc3:
        slot = std::make_unique<WorkerOf<QFaceCompV3Thread>>();
        break;
    case CheckKind::Live:
        slot = std::make_unique<WorkerOf<QTencentLiveChkThread>>();
        break;
    case CheckKind::Legacy:
        slot = std::make_unique<WorkerOf<QFaceCompThread>>();
        break;
    }
}

CheckResult CheckLanes::Run(CheckKind kind, int lane, const CheckRequest& request)
{
    CheckResult result;
    QElapsedTimer clock;
    clock.start();
    Worker* worker = workers[Index(kind)].at(size_t(lane)).get();
    result.code = worker ? worker->Run(request.text, result.message, result.score) : RSLT_FAILED;
    result.ms = clock.elapsed();
    result.failure = BlockingCall::LastFailure();
    return result;
}
