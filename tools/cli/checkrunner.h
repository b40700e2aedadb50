// SPDX-License-Identifier: MIT
#pragma once

#include "call/blockingcall.h"

#include <QString>

// One check as the command runs it: which entry point, and the request text it takes.
enum class CheckKind
{
    Compare, // KX_TencentNewFaceComp
    CompareTc3, // the TC3-signed CompareFace worker
    Live, // KX_TencentLiveCHK
    Legacy // KX_TencentFaceComp
};

struct CheckRequest
{
    CheckKind kind = CheckKind::Compare;
    QString text; // JSON with urlA/urlB, the image url, or the legacy body, as the entry point takes it
};

struct CheckResult
{
    int code = -1;
    QString message;
    double score = 0;
    qint64 ms = 0; // wall time of the blocking call
    CallFailure failure; // what the core noted about the run, read on the calling thread
};

// "compare", "compare-tc3", "live", "legacy".
bool ParseCheckKind(const QString& word, CheckKind* kind);
QString CheckKindWord(CheckKind kind);

CheckRequest CompareRequest(CheckKind kind, const QString& urlA, const QString& urlB);
CheckRequest LiveRequest(const QString& url);
CheckRequest LegacyRequest(const QString& body);

// Blocks until the library has answered. Checks of different kinds may run at the same
// time from different threads; two of the same kind would make the second one RSLT_RETRY
// (compare waits instead).
CheckResult RunCheck(const CheckRequest& request);

// Creates the four workers on the calling thread, so that their objects belong to a
// thread that outlives any helper threads a batch runs its checks on. Hosts and
// credentials must be set before: the workers take them when they are made.
void CreateWorkers();
