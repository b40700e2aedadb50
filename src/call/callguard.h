// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

// What every check must pass before its worker is created, claimed or started. Each
// refusal writes one log line saying why and ends the call as RSLT_FAILED at once,
// with an empty message and a score of 0; nothing is sent.
namespace CallGuard {

// The longest request text a check takes, in UTF-16 code units: far above any real
// request (an image URL, or a legacy body with its images), far below what would
// exhaust a 32-bit host's memory while it is encoded and signed.
constexpr int MaxRequestTextLength = 8 * 1024 * 1024;

// True when the call is refused: the process has no QCoreApplication, a host setting
// was refused as malformed and no valid one has been set in its place since, or request
// is longer than MaxRequestTextLength. On refusal message is cleared and score set to
// 0. Any thread.
bool Refuse(const QString& request, QString& message, double& score);

} // namespace CallGuard
