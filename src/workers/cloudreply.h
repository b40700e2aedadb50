// SPDX-License-Identifier: MIT
#pragma once

#include <QJsonDocument>
#include <QString>
#include <QStringList>

// What a cloud API reply says, read by the rules both form-signed workers (and the
// TC3 worker) share. Pure: no logging, no worker state.
struct CloudReplyOutcome
{
    int resultCode = -1;
    bool success = false;   // "Response"/"Score" present and not null
    bool errorObject = false; // failure with an "Error" object: the error line is written
    double score = 0;       // the score on success, else 0
    QString requestId;
    QString code;
    QString errorText;
};

// The cloud error codes that count as service errors, in their fixed order.
QStringList DefaultServiceErrorCodes();

// Result code of a cloud error code: whole, case-insensitive comparisons, first match wins.
int MapCloudErrorCode(const QString& code, const QStringList& serviceErrorCodes);

CloudReplyOutcome ReadCloudReply(const QJsonDocument& document, const QStringList& serviceErrorCodes);
