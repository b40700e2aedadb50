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

namespace {

// "code" as a 32-bit integer: a JSON number without a fraction in range, or a text that
// is such an integer written in decimal ("0", "-1101"); false for anything else.
bool ReadCode(const QJsonValue& code, int* value)
{
    if (code.isDouble()) {
        const double number = code.toDouble();
        if (std::floor(number) != number || number < double(INT32_MIN) || number > double(INT32_MAX))
            return false;
        *value = int(number);
        return true;
    }
    if (!code.isString())
        return false;
    const QString text = code.toString();
    const int digitsFrom = text.startsWith(QLatin1Char('-')) ? 1 : 0;
    if (text.size() <= digitsFrom || text.size() > 16)
        return false;
    for (int i = digitsFrom; i < text.size(); ++i) {
        if (text.at(i) < QLatin1Char('0') || text.at(i) > QLatin1Char('9'))
            return false;
    }
    bool ok = false;
    const qlonglong number = text.toLongLong(&ok);
    if (!ok || number < INT32_MIN || number > INT32_MAX)
        return false;
    *value = int(number);
    return true;
}

} // namespace

LegacyReplyOutcome ReadLegacyReply(const QJsonDocument& document)
{
    LegacyReplyOutcome outcome;
    const QJsonObject root = document.object();
    outcome.message = root.value(QLatin1String("message")).toString();
    const QJsonValue code = root.value(QLatin1String("code"));
    // Absent or null: no code, which the service's successes rely on. Anything else that
    // is no 32-bit integer (other text, a fraction, out of range, a boolean, an object) is
    // no verdict of the service's: never read as 0, which would be success.
    if (!code.isUndefined() && !code.isNull() && !ReadCode(code, &outcome.code)) {
        const QByteArray json = QJsonDocument(QJsonArray{code}).toJson(QJsonDocument::Compact);
        outcome.codeText = QString::fromUtf8(json.mid(1, json.size() - 2));
        outcome.resultCode = RSLT_FAILED;
        return outcome;
    }
    outcome.codeText = QString::number(outcome.code);
    outcome.resultCode = MapLegacyCode(outcome.code);
    if (outcome.resultCode == RSLT_OK)
        outcome.score = root.value(QLatin1String("data")).toObject().value(QLatin1String("similarity")).toDouble(0);
    return outcome;
}
