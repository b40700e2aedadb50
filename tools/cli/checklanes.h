// SPDX-License-Identifier: MIT
#pragma once

#include "checkrunner.h"

// The lanes a batch runs its checks on: up to LanesOf(kind) checks of one kind at once,
// each lane a worker of its own. Run() for one lane is called from one thread at a time;
// different lanes may run at the same time.
class CheckLanes
{
public:
    explicit CheckLanes(int perKind);
    CheckLanes(const CheckLanes&) = delete;
    CheckLanes& operator=(const CheckLanes&) = delete;

    int LanesOf(CheckKind kind) const;
    CheckResult Run(CheckKind kind, int lane, const CheckRequest& request);

private:
    int perKind;
};
