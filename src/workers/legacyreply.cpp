// SPDX-License-Identifier: MIT
#include "workers/legacyreply.h"

#include "vaviradur.h"

#include <QJsonObject>
#include <QJsonValue>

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
    outcome.code = root.value(QLatin1String("code")).toInt(0);
    outcome.message = root.value(QLatin1String("message")).toString();
    outcome.resultCode = MapLegacyCode(outcome.code);
    if (outcome.code == 0)
        outcome.score = root.value(QLatin1String("data")).toObject().value(QLatin1String("similarity")).toDouble(0);
    return outcome;
}
