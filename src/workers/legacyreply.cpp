// SPDX-License-Identifier: MIT
#include "workers/legacyreply.h"

#include "vaviradur.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

#include <cmath>
#include <cstdint>

int MapLegacyCode(int code)
{
    switch (code) {
    case 0:
        return RSLT_OK;
    case -1101:
        return RSLT_FACE_DETECT_FAILED;
    case -1506:
    case -1403:
    case -1308:
    case 13:
    case 15:
        return RSLT_RETRY;
    default:
        return RSLT_REJECTED;
    }
}

LegacyReplyOutcome ReadLegacyReply(const QJsonDocument& document)
{
    LegacyReplyOutcome outcome;
    const QJsonObject root = document.object();
    outcome.message = root.value(QLatin1String("message")).toString();
    const QJsonValue code = root.value(QLatin1String("code"));
    if (!code.isUndefined()) {
        // A code that is no 32-bit integer (a text, a fraction, out of range) is no
        // verdict of the service's: never read as 0, which would be success.
        const double number = code.toDouble(0.5);
        if (!code.isDouble() || std::floor(number) != number || number < double(INT32_MIN)
            || number > double(INT32_MAX)) {
            const QByteArray json = QJsonDocument(QJsonArray{code}).toJson(QJsonDocument::Compact);
            outcome.codeText = QString::fromUtf8(json.mid(1, json.size() - 2));
            outcome.resultCode = RSLT_FAILED;
            return outcome;
        }
        outcome.code = int(number);
    }
    outcome.codeText = QString::number(outcome.code);
    outcome.resultCode = MapLegacyCode(outcome.code);
    if (outcome.resultCode == RSLT_OK)
        outcome.score = root.value(QLatin1String("data")).toObject().value(QLatin1String("similarity")).toDouble(0);
    return outcome;
}
