// SPDX-License-Identifier: MIT
#pragma once

#include "checkrunner.h"

#include <array>
#include <memory>
#include <vector>

// The lanes a batch runs its checks on: up to LanesOf(kind) checks of one kind at once,
// each lane a worker object of the core's own beside Instance()'s, with its own thread,
// kept connection and busy claim, and without the lock the exported compare takes. Make()
// a lane on a thread that outlives the lane's calls (the batch's main thread); Run() for
// one lane from one thread at a time, after its Make() happened before.
class CheckLanes
{
public:
    explicit CheckLanes(int perKind);
    ~CheckLanes();
    CheckLanes(const CheckLanes&) = delete;
    CheckLanes& operator=(const CheckLanes&) = delete;

    int LanesOf(CheckKind kind) const;
    // Makes the worker of lane number lane (0 to LanesOf(kind) - 1) once.
    void Make(CheckKind kind, int lane);
    CheckResult Run(CheckKind kind, int lane, const CheckRequest& request);

private:
    const int perKind;
    std::array<std::vector<std::unique_ptr<LaneWorker>>, kCheckKindCount> workers; // by kind, each sized perKind
};
