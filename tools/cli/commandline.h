// SPDX-License-Identifier: MIT
#pragma once

#include <QStringList>

// Runs vaviradur with its full argument list (the program first) and returns the exit
// status: the command named by the first positional argument, with its own options.
int RunCommandLine(const QStringList& arguments);
