// SPDX-License-Identifier: MIT
// vaviradur: runs face checks through the library from the command line, in batches,
// as a demo against the embedded emulator, or runs the emulator alone.
#include "commandline.h"
#include "consolecompat.h"

#include <QCoreApplication>

int main(int argc, char* argv[])
{
    ConsoleCompat::UseBinaryStandardStreams();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vaviradur"));
    return RunCommandLine(app.arguments());
}
