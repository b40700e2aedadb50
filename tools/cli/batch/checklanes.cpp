// SPDX-License-Identifier: MIT
#include "checklanes.h"

#include "vaviradur.h"

#include <QElapsedTimer>

namespace {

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
    std::unique_ptr<LaneWorker>& slot = workers[Index(kind)].at(size_t(lane));
    if (slot)
        return;
    slot = CheckKindOf(kind).makeLaneWorker();
}

CheckResult CheckLanes::Run(CheckKind kind, int lane, const CheckRequest& request)
{
    CheckResult result;
    QElapsedTimer clock;
    clock.start();
    LaneWorker* worker = workers[Index(kind)].at(size_t(lane)).get();
    result.code = worker ? worker->Run(request.text, result.message, result.score) : RSLT_FAILED;
    result.ms = clock.elapsed();
    result.failure = BlockingCall::LastFailure();
    return result;
}
