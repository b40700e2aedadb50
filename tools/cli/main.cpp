// SPDX-License-Identifier: MIT
// vaviradur: runs face checks through the library from the command line, in batches,
// as a demo against the embedded emulator, or runs the emulator alone.
#include "commandline.h"
#include "consolecompat.h"

#include <QCoreApplication>

int main(int argc, char* argv[])
{
    ConsoleCompat::UseBinaryStandardStreams();
    // Every check runs on a thread of its own with an event loop of its own: Qt's own
    // event dispatcher is made and run in less time than GLib's, and nothing here needs
    // GLib's. A setting of the caller's stays.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vaviradur"));
    return RunCommandLine(app.arguments());
}
