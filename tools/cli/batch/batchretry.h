// SPDX-License-Identifier: MIT
#pragma once

#include "checkrunner.h"

#include <QtGlobal>

// Which results of a batch are worth another attempt, and how long to wait before it.
namespace BatchRetry {

enum class Reason
{
    None, // final: a result or an error that another attempt would not change
    Retry, // RSLT_RETRY from the service (not a worker's busy refusal)
    RateLimit, // the service's rate limit, whatever code the library made of it
};

// Reads the reply kept in the result's message: the cloud's "RequestLimitExceeded" and
// "LimitExceeded" and their sub-codes (which the library reports as RSLT_SERVICE_ERROR),
// and the legacy service's frequency limit, code 15 (reported as RSLT_RETRY).
Reason ReasonOf(const CheckResult& result);

// Backoff before attempt number attempt + 1 (attempt >= 1): baseMs doubled per attempt
// made, capped at capMs, then a random share between half and all of it (jitter), so
// lanes that failed together do not come back together. unit is a draw in [0, 1).
qint64 DelayMs(int attempt, qint64 baseMs, qint64 capMs, double unit);

} // namespace BatchRetry
