// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QtGlobal>

// Whether a call that ran into its time limit took what that limit allows: at least the
// limit (less a coarse timer's early firing) and well under five times it, so a limit
// other than the configured one shows while a slow or loaded machine does not. Empty
// when it did; otherwise what was measured.
inline QString OutsideTimeLimit(qint64 elapsedMs, int limitMs)
{
    if (elapsedMs >= limitMs * 9 / 10 && elapsedMs < qint64(limitMs) * 5)
        return QString();
    return QStringLiteral("returned after %1 ms under a limit of %2 ms").arg(elapsedMs).arg(limitMs);
}
