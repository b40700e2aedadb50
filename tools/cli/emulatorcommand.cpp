// SPDX-License-Identifier: MIT
#include "emulatorcommand.h"

#include "faceemulator.h"
#include "resultformat.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace {

int stopPipe[2] = {-1, -1};

// Whichever thread the signal lands on, the write wakes the main thread's read.
void OnStopSignal(int)
{
    const char byte = 1;
    const ssize_t written = write(stopPipe[1], &byte, 1);
    (void)written;
}

bool CatchStopSignals()
{
    if (pipe(stopPipe) != 0)
        return false;
    fcntl(stopPipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(stopPipe[1], F_SETFD, FD_CLOEXEC);
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

void WaitForStopSignal()
{
    char byte = 0;
    while (read(stopPipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
}

bool ReadPem(const QString& path, QByteArray* pem)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    *pem = file.readAll();
    return true;
}

} // namespace

int RunEmulatorCommand(const EmulatorCommandSettings& settings)
{
    FaceEmulator::Options options;
    options.httpPort = settings.httpPort;
    options.httpsPort = settings.httpsPort;
    EmulatorCredential credential = FaceEmulator::DefaultCredential();
    if (!settings.appId.isEmpty())
        credential.appId = settings.appId;
    if (!settings.secretId.isEmpty())
        credential.secretId = settings.secretId;
    if (!settings.secretKey.isEmpty())
        credential.secretKey = settings.secretKey;
    options.credentials = {credential};
    if (!settings.certPath.isEmpty()
        && (!ReadPem(settings.certPath, &options.certPem) || !ReadPem(settings.keyPath, &options.keyPem))) {
        PrintError(QStringLiteral("emulator: cannot read --cert or --key"));
        return 2;
    }

    if (!CatchStopSignals()) {
        PrintError(QStringLiteral("emulator: cannot install the signal handlers"));
        return 1;
    }
    FaceEmulator emulator(options);
    if (!emulator.Start()) {
        PrintError(QStringLiteral("emulator: cannot listen on 127.0.0.1 (ports in use, or the certificate does not load)"));
        return 1;
    }

    QTemporaryDir caDir(QDir::temp().filePath(QStringLiteral("vaviradur-emulator-XXXXXX")));
    QString caPath;
    const QByteArray caPem = emulator.CaCertPem();
    if (!caPem.isEmpty()) {
        caPath = settings.caOut.isEmpty() ? caDir.filePath(QStringLiteral("ca.pem")) : settings.caOut;
        QFile file(caPath);
        if ((settings.caOut.isEmpty() && !caDir.isValid()) || !file.open(QIODevice::WriteOnly)
            || file.write(caPem) != caPem.size()) {
            PrintError(QStringLiteral("emulator: cannot write the CA file %1").arg(caPath));
            return 1;
        }
    }

    WriteOut(QStringLiteral("https-port: %1\n").arg(emulator.HttpsPort()));
    WriteOut(QStringLiteral("http-port: %1\n").arg(emulator.HttpPort()));
    WriteOut(QStringLiteral("ca-file: %1\n").arg(caPath.isEmpty() ? QStringLiteral("(none: the issuer of --cert)") : caPath));
    WriteOut(QStringLiteral("app-id: %1\n").arg(credential.appId));
    WriteOut(QStringLiteral("secret-id: %1\n").arg(credential.secretId));
    WriteOut(QStringLiteral("checks: --cloud-host %1 --legacy-host %1%2 (or --legacy-host %3 --legacy-plain-http)\n")
                 .arg(emulator.CloudHost(),
                      caPath.isEmpty() ? QString() : QStringLiteral(" --ca-file ") + caPath,
                      emulator.LegacyHost()));
    WriteOut(QStringLiteral("running; stop with Ctrl-C\n"));

    WaitForStopSignal();
    emulator.Stop();
    WriteOut(QStringLiteral("stopped\n"));
    return 0;
}
