// SPDX-License-Identifier: MIT
#pragma once

#include "checkrunner.h"
#include "failurereason.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

// "RSLT_OK" ... "RSLT_SERVICE_ERROR"; "RSLT_<n>" for a value outside the enumeration.
QString ResultCodeName(int code);

// Up to six significant digits, as the library logs scores.
QString FormatScore(double score);

// Text safe to show on a terminal: control characters, line separators and bidirectional
// controls as \n, \r, \t, \xNN or \uNNNN; everything else unchanged.
QString EscapeControls(const QString& text);

// object as one line of compact JSON with its line break, DEL, C1 controls, line
// separators and bidirectional controls written as \uNNNN (valid JSON that a terminal
// shows as text).
QByteArray JsonLine(const QJsonObject& object);

// Why the check failed, with the time limit now in force.
FailureReason ExplainResult(const CheckResult& result);

// One readable line: name, code, score, milliseconds and the reply, escaped, on a single line.
QString ResultLine(const CheckResult& result);

// {"code", "name", "score", "message" (the reply's raw text), "reply" (the reply as a JSON
// value when it parses, else null), "ms", and unless RSLT_OK "reason" and, when the service
// gave one, "errorCode"}.
QJsonObject ResultJson(const CheckResult& result);

// Writes text (UTF-8) to standard output or standard error and flushes. WriteOut returns
// false when the write failed, and the first failure is kept for StdoutError().
bool WriteOut(const QString& text);
void WriteErr(const QString& text);
// Why a write to standard output failed; empty while none did.
QString StdoutError();

// Texts that must never reach the terminal: the secret key, wherever it came from.
// Every error message goes through PrintError, which blanks them out.
void HideInErrors(const QStringList& secrets);
QString Redacted(QString text);
// Fuzz targets only: forgets the secrets HideInErrors was given.
void ForgetHiddenSecretsForTesting();

// "vaviradur: <message>" on one line of standard error.
void PrintError(const QString& message);
