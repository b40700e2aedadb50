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

// An idle lane first, then a new one, then a busy one to take the job ahead.
LanePool::Lane* LanePool::FreeLaneLocked(CheckKind kind)
{
    int made = 0;
    Lane* ahead = nullptr;
    for (const auto& lane : lanes) {
        if (lane->kind != kind || lane->hasJob)
            continue;
        if (!lane->busy)
            return lane.get();
        if (!ahead)
            ahead = lane.get();
    }
    for (const auto& lane : lanes)
        made += lane->kind == kind ? 1 : 0;
    if (made >= perKind)
        return ahead;
    auto lane = std::make_unique<Lane>();
    lane->kind = kind;
    lane->worker = CheckKindOf(kind).makeLaneWorker();
    lane->draw.seed(std::random_device{}() + unsigned(made));
    Lane* raw = lane.get();
    try {
        raw->thread = std::thread([this, raw] { Loop(raw); });
    } catch (const std::system_error&) {
        return ahead; // no thread to be had: the batch goes on with the lanes it has
    }
    lanes.push_back(std::move(lane));
    return raw;
}

bool LanePool::Hand(BatchJob* job, std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> guard(lock);
    Lane* lane = FreeLaneLocked(job->request.kind);
    if (!lane) {
        ++waiting;
        changed.wait_for(guard, wait);
        --waiting;
        lane = FreeLaneLocked(job->request.kind);
    }
    if (!lane)
        return false;
    lane->hasJob = true;
    lane->job = std::move(*job);
    ++inFlight;
    // Woken after the lock is let go, the lane does not wake only to wait for it.
    guard.unlock();
    lane->jobCame.notify_one();
    return true;
}

void LanePool::NotifyDispatcher(std::unique_lock<std::mutex>& guard)
{
    const bool someoneWaits = waiting > 0;
    guard.unlock();
    if (someoneWaits)
        changed.notify_all();
}

int LanePool::InFlight() const
{
    std::lock_guard<std::mutex> guard(lock);
    return inFlight;
}

bool LanePool::WaitIdle(std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> guard(lock);
    ++waiting;
    const bool idle = changed.wait_for(guard, wait, [this] { return inFlight == 0; });
    --waiting;
    return idle;
}

int LanePool::DropWaiting()
{
    std::lock_guard<std::mutex> guard(lock);
    int dropped = 0;
    for (const auto& lane : lanes) {
        if (!lane->hasJob)
            continue;
        lane->hasJob = false;
        lane->job = BatchJob();
        --inFlight;
        ++dropped;
    }
    return dropped;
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
    for (const auto& lane : lanes)
        lane->jobCame.notify_all();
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
    LaneJobs(lane);
    BlockingCall::EndCallingThread(); // its checks ran here
}

void LanePool::LaneJobs(Lane* lane)
{
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        lane->jobCame.wait(guard, [&] { return lane->hasJob || closing; });
        if (!lane->hasJob)
            return;
        const BatchJob job = std::move(lane->job);
        lane->hasJob = false;
        lane->busy = true;
        NotifyDispatcher(guard); // there is room for a job ahead again
        try {
            work(*lane, job);
        } catch (...) {
        }
        guard.lock();
        lane->busy = false;
        --inFlight;
        if (lane->hasJob)
            continue; // its next job is here: on with it; the dispatcher hears when it is begun
        NotifyDispatcher(guard); // the lane is idle, and maybe the pool too
        guard.lock();
    }
}
