// SPDX-License-Identifier: MIT
#include "batchretry.h"

#include "vaviradur.h"
#include "workers/cloudreply.h"
#include "workers/legacyreply.h"

#include <QJsonDocument>

#include <algorithm>

namespace {

bool IsLimitCode(const QString& code)
{
    for (const QLatin1String name : {QLatin1String("RequestLimitExceeded"), QLatin1String("LimitExceeded")}) {
        if (code == name || (code.startsWith(name) && code.at(name.size()) == QLatin1Char('.')))
            return true;
    }
    return false;
}

constexpr int kLegacyFrequencyLimit = 15;

} // namespace

namespace BatchRetry {

Reason ReasonOf(const CheckResult& result)
{
    // A refusal because the worker was busy is the caller's own doing, not the service's.
    if ((result.code != RSLT_RETRY && result.code != RSLT_SERVICE_ERROR) || result.failure.busy)
        return Reason::None;
    // The codes as the library's reply readers find them; the result code is the library's own.
    const QJsonDocument reply = QJsonDocument::fromJson(result.message.toUtf8());
    if (IsLimitCode(ReadCloudReply(reply, QStringList()).code))
        return Reason::RateLimit;
    if (result.code == RSLT_RETRY && ReadLegacyReply(reply).code == kLegacyFrequencyLimit)
        return Reason::RateLimit;
    return result.code == RSLT_RETRY ? Reason::Retry : Reason::None;
}

qint64 DelayMs(int attempt, qint64 baseMs, qint64 capMs, double unit)
{
    qint64 delay = std::max<qint64>(0, baseMs);
    for (int i = 1; i < attempt && delay < capMs; ++i)
        delay *= 2;
    delay = std::min(delay, capMs);
    return delay / 2 + qint64(double(delay - delay / 2) * std::clamp(unit, 0.0, 1.0));
}

} // namespace BatchRetry
