// SPDX-License-Identifier: MIT
#pragma once

#include "checkrunner.h"

#include <QString>

// Why a check did not return RSLT_OK, in words, from what the core noted about its run
// (network error, time limit, reply limits) and from the reply itself (the service's
// error code and message). Never from log text.
struct FailureReason
{
    QString reason; // empty for RSLT_OK
    QString errorCode; // the service's error code, when it gave one
    bool noAnswer = false; // no answer came: network, TLS or time limit
};

// timeoutMs: the time limit the run had, for the words of a time-out.
FailureReason ExplainResult(const CheckResult& result, int timeoutMs);
