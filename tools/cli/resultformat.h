// SPDX-License-Identifier: MIT
#pragma once

#include "checkrunner.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

// "RSLT_OK" ... "RSLT_SERVICE_ERROR"; "RSLT_<n>" for a value outside the enumeration.
QString ResultCodeName(int code);

// Up to six significant digits, as the library logs scores.
QString FormatScore(double score);

// One readable line: name, code, score, milliseconds and the reply on a single line.
QString ResultLine(const CheckResult& result);

// {"code", "name", "score", "message", "ms"}.
QJsonObject ResultJson(const CheckResult& result);

// Writes text (UTF-8) to standard output or standard error and flushes.
void WriteOut(const QString& text);
void WriteErr(const QString& text);

// Texts that must never reach the terminal: the secret key, wherever it came from.
// Every error message goes through PrintError, which blanks them out.
void HideInErrors(const QStringList& secrets);
QString Redacted(QString text);

// "vaviradur: <message>" on one line of standard error.
void PrintError(const QString& message);
