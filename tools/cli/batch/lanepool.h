// SPDX-License-Identifier: MIT
#pragma once

#include "batchline.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

// The lanes a batch runs its checks on: up to perKind checks of one kind at once, each lane
// a thread of its own with a worker object of the core's own beside Instance()'s (made by
// the kind's row of kCheckKinds), its kept connection and busy claim, and without the lock
// the exported compare takes. Lanes are made as the batch first needs them, on the thread
// that hands out the jobs, which outlives the lanes' calls. Each lane runs one job at a time
// and holds at most one more, taken ahead while it runs one, so that it begins its next
// check as soon as one ends instead of waiting for the dispatcher to hand it one.
class LanePool
{
public:
    class Lane
    {
    public:
        CheckKind Kind() const { return kind; }
        // One attempt of the job's check on this lane's worker.
        CheckResult Run(const CheckRequest& request);
        std::mt19937& Draw() { return draw; } // for this lane's backoff jitter

    private:
        friend class LanePool;
        CheckKind kind = CheckKind::Compare;
        std::unique_ptr<LaneWorker> worker;
        std::mt19937 draw;
        bool busy = false; // running a job
        bool hasJob = false; // a job waits for it, not begun
        BatchJob job;
        std::condition_variable jobCame; // hasJob or closing
        std::thread thread;
    };
    // What a lane does with its job, on the lane's thread; nothing it throws leaves the lane.
    using Work = std::function<void(Lane& lane, const BatchJob& job)>;

    LanePool(int perKind, Work work);
    ~LanePool(); // Close() and Join()
    LanePool(const LanePool&) = delete;
    LanePool& operator=(const LanePool&) = delete;

    // Hands job to a free lane of its kind, made now when fewer than perKind are, or else
    // to a busy one that holds none waiting; waits up to wait for one. False when none came
    // (*job is then left as it was), or when Wake() was called meanwhile. From one thread.
    bool Hand(BatchJob* job, std::chrono::milliseconds wait);
    int InFlight() const; // jobs handed and not done, the ones waiting in a lane among them
    // Waits up to wait for every job handed to be done; true when they are.
    bool WaitIdle(std::chrono::milliseconds wait);
    // Takes the jobs waiting in lanes back, so that no lane begins them; how many there were.
    int DropWaiting();
    // Wakes a Hand() or WaitIdle() that waits, so that its caller looks at what has changed.
    void Wake();
    // The lanes take no more jobs and end when their job is done; Join() waits for that.
    void Close();
    void Join();

private:
    Lane* FreeLaneLocked(CheckKind kind);
    void Loop(Lane* lane);
    void LaneJobs(Lane* lane);
    void NotifyDispatcher(std::unique_lock<std::mutex>& guard); // unlocks guard

    const int perKind;
    const Work work;
    mutable std::mutex lock;
    std::condition_variable changed; // for the dispatcher: a lane can take a job, or none is in flight
    int waiting = 0; // Hand() and WaitIdle() calls that wait on changed
    std::vector<std::unique_ptr<Lane>> lanes;
    int inFlight = 0;
    bool closing = false;
};
