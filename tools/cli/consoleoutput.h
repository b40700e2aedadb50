// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// What the command writes to the terminal, standard output and standard error: text made
// safe to show, and the secrets that must never reach them.

// Text safe to show on a terminal: control characters, line separators and bidirectional
// controls as \n, \r, \t, \xNN or \uNNNN; everything else unchanged.
QString EscapeControls(const QString& text);

// object as one line of compact JSON with its line break, DEL, C1 controls, line
// separators and bidirectional controls written as \uNNNN (valid JSON that a terminal
// shows as text).
QByteArray JsonLine(const QJsonObject& object);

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
