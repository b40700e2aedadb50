// SPDX-License-Identifier: MIT
#pragma once

#include "checkrunner.h"
#include "failurereason.h"

#include <QJsonObject>
#include <QString>

// A check's result as text and as JSON, escaped for the terminal.

// "RSLT_OK" ... "RSLT_SERVICE_ERROR"; "RSLT_<n>" for a value outside the enumeration.
QString ResultCodeName(int code);

// Up to six significant digits, as the library logs scores.
QString FormatScore(double score);

// Why the check failed, with the time limit now in force.
FailureReason ExplainResult(const CheckResult& result);

// One readable line: name, code, score, milliseconds and the reply, escaped, on a single line.
QString ResultLine(const CheckResult& result);

// {"code", "name", "score", "message" (the reply's raw text), "reply" (the reply as a JSON
// value when it parses, else null), "ms", and unless RSLT_OK "reason" and, when the service
// gave one, "errorCode"}.
QJsonObject ResultJson(const CheckResult& result);
