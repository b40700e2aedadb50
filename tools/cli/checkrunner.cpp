// SPDX-License-Identifier: MIT
#include "checkrunner.h"

#include <QElapsedTimer>

// Times the blocking entry call of the request's kind, then reads LastFailure() before anything
// else can run.
CheckResult RunCheck(const CheckRequest& request)
{
    CheckResult result;
    QElapsedTimer clock;
    clock.start();
    result.code = CheckKindOf(request.kind).entry(request.text, result.message, result.score);
    result.ms = clock.elapsed();
    result.failure = BlockingCall::LastFailure();
    return result;
}
