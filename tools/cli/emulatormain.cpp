// SPDX-License-Identifier: MIT
// vaviradur-emulator: the same as `vaviradur emulator`, options and all.
#include "commandline.h"
#include "consolecompat.h"

#include <QCoreApplication>

int main(int argc, char* argv[])
{
    ConsoleCompat::UseBinaryStandardStreams();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vaviradur"));
    QStringList arguments = app.arguments();
    arguments.insert(1, QStringLiteral("emulator"));
    return RunCommandLine(arguments);
}
