// SPDX-License-Identifier: MIT
#include "checklanes.h"

CheckLanes::CheckLanes(int perKind)
    : perKind(perKind < 1 ? 1 : perKind)
{
    CreateWorkers();
}

// One worker per kind for now: a second check of a kind would only queue or be refused.
int CheckLanes::LanesOf(CheckKind) const
{
    return 1;
}

CheckResult CheckLanes::Run(CheckKind, int, const CheckRequest& request)
{
    return RunCheck(request);
}
