// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

// Starts the emulator on free loopback ports with a CA and server certificate made for
// this run, points the library at it and runs every kind of check, successes and the
// usual errors, each with the verdict the emulator's outcome table predicts. Prints a
// table (or JSON Lines) and returns 0 when every verdict came out as predicted, 3 when
// one did not, 1 when the emulator cannot start.
int RunDemo(bool json, const QString& logPath);
