// SPDX-License-Identifier: MIT
#pragma once

#include "workers/cloudreply.h"
#include "workers/workerguard.h"

#include <QJsonDocument>
#include <QString>
#include <QStringList>
#include <QVariant>

class QNetThreadBase;
class QNetworkReply;
class WorkerRecord;

// Steps every worker shares, on the worker's own thread.
namespace ReplyIntake {

// What SNLThreadFinished carries after a time-out instead of a reply body. Not a result
// code: every completion slot turns it into RSLT_FAILED.
constexpr int TimedOutMarker = -2;

// The reply intake of every worker: writes the intake line (network error code and HTTP
// status) naming file and line of the worker's statement, and returns whether the reply
// goes on to the base. A reply that ran out of time goes no further: the run ends with
// TimedOutMarker for the completion slot, and the reply is deleted later. Nor does a
// redirection (HTTP 3xx): the run ends with no body, so the call fails with an empty
// message. Nor does a reply cut short by the network: the run ends with an empty body.
bool PassOn(QNetThreadBase& worker, const char* file, int line, QNetworkReply* reply);

// Notes in the record how the reply came: network error and its text, HTTP status, time
// limit, reply limits.
void NoteReply(QNetThreadBase& worker, WorkerRecord& record, QNetworkReply* reply);

// A worker's whole SLTHandleNetworkData under WorkerGuard: PassOn, then handOn (the base's
// own intake, which only the worker may call). When a step throws, the reply is let go and
// the run ends at once. worker and record are the one worker, as its two bases.
template <typename HandOn>
void Take(QNetThreadBase& worker, WorkerRecord& record, const char* file, int line, QNetworkReply* reply,
          HandOn&& handOn)
{
    const bool taken = WorkerGuard::Run(record, file, line, [&] {
        NoteReply(worker, record, reply);
        if (PassOn(worker, file, line, reply))
            handOn();
    });
    if (!taken)
        WorkerGuard::EndRun(worker, reply);
}

// The first steps of a completion slot: anything but a reply body sets resultCode
// to -1 and returns false; otherwise message receives the whole body as UTF-8 text
// (NUL bytes included) and the body is parsed into document. Returns true only when
// the body is valid JSON.
bool TakeBody(const QVariant& data, int& resultCode, QString& message, QJsonDocument* document);

// The completion slot of a cloud worker up to its log lines: TakeBody, then the cloud
// reply rules with serviceErrorCodes; the record receives message, resultCode and, on
// success, score. The outcome tells the slot which line to write.
CloudReplyOutcome StoreCloudReply(const QVariant& data, const QStringList& serviceErrorCodes, WorkerRecord& record);

// The score as the log lines write it: general form, at most 6 significant digits.
QString FormatScore(double score);

} // namespace ReplyIntake
