// SPDX-License-Identifier: MIT
#pragma once

#include <QJsonDocument>
#include <QString>

// What a legacy face comparison reply says. Pure: no logging, no worker state.
struct LegacyReplyOutcome
{
    int resultCode = -1;
    int code = 0;        // "code", 0 when absent or not a number
    QString message;     // "message", for the log only
    double score = 0;    // "data"/"similarity" on success
};

// Result code of a non-zero legacy "code".
int MapLegacyCode(int code);

LegacyReplyOutcome ReadLegacyReply(const QJsonDocument& document);
