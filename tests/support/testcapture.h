// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

// Keeps a copy of what a test process saw (log lines, command output) for the suite's
// closing secret scan. CTest names the directory in VAVIRADUR_TEST_CAPTURE_DIR; each
// process appends to a file of its own there. Without the variable nothing is kept.
// Safe to call from any thread.
namespace TestCapture {

// The directory, or empty when the test runs outside CTest.
QString Directory();

// Appends text, one record per line, each line prefixed with origin.
void Append(const QString& origin, const QString& text);
void Append(const QString& origin, const QByteArray& utf8);

} // namespace TestCapture
