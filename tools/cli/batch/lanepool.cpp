// SPDX-License-Identifier: MIT
#include "lanepool.h"

#include "vaviradur.h"

#include <QElapsedTimer>

CheckResult LanePool::Lane::Run(const CheckRequest& request)
{
    CheckResult result;
    QElapsedTimer clock;
    clock.start();
    result.code = worker ? worker->Run(request.text, result.message, result.score) : RSLT_FAILED;
    result.ms = clock.elapsed();
    result.failure = BlockingCall::LastFailure();
    return result;
}

LanePool::LanePool(int perKind, Work work)
    : perKind(perKind < 1 ? 1 : perKind)
    , work(std::move(work))
{
}

// Every lane's call has returned once its thread is joined, so each worker's thread has
// finished before the worker goes.
LanePool::~LanePool()
{
    Close();
    Join();
}

LanePool::Lane* LanePool::FreeLaneLocked(CheckKind kind)
{
    int made = 0;
    for (const auto& lane : lanes) {
        if (lane->kind != kind)
            continue;
        if (!lane->busy)
            return lane.get();
        ++made;
    }
    if (made >= perKind)
        return nullptr;
    auto lane = std::make_unique<Lane>();
    lane->kind = kind;
    lane->worker = CheckKindOf(kind).makeLaneWorker();
    lane->draw.seed(std::random_device{}() + unsigned(made));
    Lane* raw = lane.get();
    try {
        raw->thread = std::thread([this, raw] { Loop(raw); });
    } catch (const std::system_error&) {
        return nullptr; // no thread to be had: the batch goes on with the lanes it has
    }
    lanes.push_back(std::move(lane));
    return raw;
}

bool LanePool::Hand(BatchJob* job, std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> guard(lock);
    Lane* lane = FreeLaneLocked(job->request.kind);
    if (!lane) {
        changed.wait_for(guard, wait);
        lane = FreeLaneLocked(job->request.kind);
    }
    if (!lane)
        return false;
    lane->busy = true;
    lane->hasJob = true;
    lane->job = std::move(*job);
    ++inFlight;
    changed.notify_all();
    return true;
}

int LanePool::InFlight() const
{
    std::lock_guard<std::mutex> guard(lock);
    return inFlight;
}

bool LanePool::WaitIdle(std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, wait, [this] { return inFlight == 0; });
}

void LanePool::Wake()
{
    std::lock_guard<std::mutex> guard(lock);
    changed.notify_all();
}

void LanePool::Close()
{
    std::lock_guard<std::mutex> guard(lock);
    closing = true;
    changed.notify_all();
}

void LanePool::Join()
{
    for (const auto& lane : lanes) {
        if (lane->thread.joinable())
            lane->thread.join();
    }
}

// Runs on the lane's own thread; nothing thrown leaves it.
void LanePool::Loop(Lane* lane)
{
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        changed.wait(guard, [&] { return lane->hasJob || closing; });
        if (!lane->hasJob)
            return;
        const BatchJob job = std::move(lane->job);
        lane->hasJob = false;
        guard.unlock();
        try {
            work(*lane, job);
        } catch (...) {
        }
        guard.lock();
        lane->busy = false;
        --inFlight;
        changed.notify_all();
    }
}
