// SPDX-License-Identifier: MIT
#pragma once

#include <QJsonDocument>
#include <QString>

// What a legacy face comparison reply says. Pure: no logging, no worker state.
// "code" is read as a 32-bit integer, given as a JSON number or as a text in decimal;
// absent or null it reads as 0 (success).
struct LegacyReplyOutcome
{
    int resultCode = -1; // -1 when "code" is present, not null and no 32-bit integer
    int code = 0;        // "code", 0 when absent, null or no 32-bit integer
    QString codeText;    // "code" as the log writes it: the number, else its JSON text
    QString message;     // "message", for the log only
    double score = 0;    // "data"/"similarity" on success
};

// Result code of a non-zero legacy "code".
int MapLegacyCode(int code);

LegacyReplyOutcome ReadLegacyReply(const QJsonDocument& document);
