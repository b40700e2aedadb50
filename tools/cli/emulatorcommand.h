// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

struct EmulatorCommandSettings
{
    QString appId; // empty: the emulator's demo credentials
    QString secretId;
    QString secretKey;
    quint16 httpPort = 0; // 0: a free port
    quint16 httpsPort = 0;
    QString certPath; // with keyPath; both empty: a CA and certificate made at start
    QString keyPath;
    QString caOut; // where to write the CA; empty: a temporary file removed at exit
};

// Runs the emulator in the foreground until SIGINT or SIGTERM. Prints its ports, the
// hosts to give the checks and the CA file it wrote; never the secret key. Returns 0
// after a signal, 1 when it cannot start, 2 for unreadable certificate files.
int RunEmulatorCommand(const EmulatorCommandSettings& settings);
