// SPDX-License-Identifier: MIT
#pragma once

// The three exported checks by name, with a typical request text for each, for tests
// that run one table row per kind of check.
#include "vaviradur.h"

#include <QByteArray>
#include <QString>

#include <functional>

using Check = std::function<EN_VAVirAdur_RSLT(QString, QString&, double&)>;

// "legacy", "compare" or "live".
inline Check CheckOf(const QString& kind)
{
    if (kind == QLatin1String("legacy"))
        return KX_TencentFaceComp;
    if (kind == QLatin1String("compare"))
        return KX_TencentNewFaceComp;
    return KX_TencentLiveCHK;
}

inline QString RequestOf(const QString& kind)
{
    if (kind == QLatin1String("legacy"))
        return QStringLiteral("{\"appid\":\"1\",\"urlA\":\"https://img/a.jpg\",\"urlB\":\"https://img/b.jpg\"}");
    if (kind == QLatin1String("compare"))
        return QStringLiteral("{\"urlA\":\"https://img/a.jpg\",\"urlB\":\"https://img/b.jpg\"}");
    return QStringLiteral("https://img/live.jpg");
}

// Read as a success with score 88 by the legacy rules and by the cloud rules alike.
inline const QByteArray successReply =
    "{\"code\":0,\"data\":{\"similarity\":88},\"Response\":{\"Score\":88,\"RequestId\":\"r\"}}";
