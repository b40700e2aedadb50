// SPDX-License-Identifier: MIT
#pragma once

#include "checkkinds.h"

// Blocks until the library has answered, through the entry call of the request's kind.
// Checks of different kinds may run at the same time from different threads; two of the
// same kind would make the second one RSLT_RETRY (compare waits instead).
CheckResult RunCheck(const CheckRequest& request);
