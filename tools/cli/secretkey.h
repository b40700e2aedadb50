// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

// Where a secret key may come from besides the environment, for the checks and the emulator.

// The first line of FILE ("-": standard input), without its line end. False with a reason
// (never the key) when it cannot be read, is empty, is neither a regular file nor a pipe,
// or is a file others may read.
bool ReadSecretKeyFile(const QString& path, QString* key, QString* error);

// False with a reason when a regular file at path may be read or written by anyone but its
// owner (mode wider than 0600), as ssh refuses such key files. Pipes, terminals and
// platforms without POSIX modes pass.
bool IsPrivateFile(const QString& path, QString* error);

// The warning for a key given on the command line, once per process.
void WarnKeyOnCommandLine();
