// SPDX-License-Identifier: MIT
// vaviradur-emulator: runs the face service emulator in the foreground until SIGINT or SIGTERM.
#include "faceemulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QTextStream>

#include <csignal>
#include <pthread.h>

namespace {

// Turns the command line into emulator options, starts the emulator and then parks the main thread
// until a stop signal arrives. Arguments are checked before the emulator is constructed, and a bad
// one ends the process with code 2; a failed start or an unwritable CA file ends it with 1, and a
// signal with 0. The scenario is set before Start, while the CA file and the printed addresses
// come after it, because they depend on what the start produced. ReadFile reports through ok only
// whether the file opened, so an empty file still counts as read.
QByteArray ReadFile(const QString& path, bool* ok)
{
    QFile file(path);
    *ok = file.open(QIODevice::ReadOnly);
    return *ok ? file.readAll() : QByteArray();
}

} // namespace

int main(int argc, char* argv[])
{
    // Block the stop signals before any thread exists, so that only sigwait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // New threads inherit this mask. A signal that arrives during startup stays pending instead of
    // killing the process, and sigwait then returns at once.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local emulator of the cloud face API (HTTPS, POST /) and the legacy endpoint (POST /face/compare)."));
    parser.addHelpOption();
    const EmulatorCredential demo = FaceEmulator::DefaultCredential();
    const QCommandLineOption host(QStringLiteral("host"), QStringLiteral("Loopback address to listen on."), QStringLiteral("ADDRESS"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption httpPort(QStringLiteral("http-port"), QStringLiteral("Plain HTTP port of the legacy endpoint (0: a free one)."), QStringLiteral("PORT"), QStringLiteral("0"));
    const QCommandLineOption httpsPort(QStringLiteral("https-port"), QStringLiteral("HTTPS port of both services (0: a free one)."), QStringLiteral("PORT"), QStringLiteral("0"));
    const QCommandLineOption appId(QStringLiteral("app-id"), QStringLiteral("Accepted app id."), QStringLiteral("ID"), demo.appId);
    const QCommandLineOption secretId(QStringLiteral("secret-id"), QStringLiteral("Accepted secret id."), QStringLiteral("ID"), demo.secretId);
    const QCommandLineOption secretKey(QStringLiteral("secret-key"), QStringLiteral("Accepted secret key (the demo key when absent)."), QStringLiteral("KEY"));
    const QCommandLineOption cert(QStringLiteral("cert"), QStringLiteral("Server certificate, PEM (made at start when absent)."), QStringLiteral("FILE"));
    const QCommandLineOption key(QStringLiteral("key"), QStringLiteral("Private key of --cert, PEM."), QStringLiteral("FILE"));
    const QCommandLineOption caOut(QStringLiteral("ca-out"), QStringLiteral("Write the CA certificate made at start to FILE, for clients to trust."), QStringLiteral("FILE"));
    const QCommandLineOption scenario(QStringLiteral("scenario"), QStringLiteral("Outcome words applied to every request, e.g. \"slow-500 noface\"."), QStringLiteral("WORDS"));
    parser.addOptions({host, httpPort, httpsPort, appId, secretId, secretKey, cert, key, caOut, scenario});
    // Exits the process itself on --help or an unknown option, so the code below sees only parsed
    // arguments.
    parser.process(app);

    QTextStream err(stderr);
    QTextStream out(stdout);
    FaceEmulator::Options options;
    options.host = parser.value(host);
    bool portOk = false;
    // toUShort rejects text and out-of-range numbers: 65536 clears the flag, while the default "0"
    // passes. Each port has its own flag because every call overwrites the one it is given.
    options.httpPort = static_cast<quint16>(parser.value(httpPort).toUShort(&portOk));
    bool httpsOk = false;
    options.httpsPort = static_cast<quint16>(parser.value(httpsPort).toUShort(&httpsOk));
    if (!portOk || !httpsOk) {
        err << "vaviradur-emulator: a port is a number from 0 to 65535\n";
        return 2;
    }
    // isSet, not emptiness, decides: an explicitly empty --secret-key is used as given and does
    // not fall back to the demo key.
    options.credentials = {{parser.value(appId), parser.value(secretId), parser.isSet(secretKey) ? parser.value(secretKey) : demo.secretKey}};
    // True when exactly one of the two was given; both or neither pass.
    if (parser.isSet(cert) != parser.isSet(key)) {
        err << "vaviradur-emulator: --cert and --key go together\n";
        return 2;
    }
    if (parser.isSet(cert)) {
        bool certRead = false;
        bool keyRead = false;
        options.certPem = ReadFile(parser.value(cert), &certRead);
        options.keyPem = ReadFile(parser.value(key), &keyRead);
        if (!certRead || !keyRead) {
            err << "vaviradur-emulator: cannot read --cert or --key\n";
            return 2;
        }
    }

    FaceEmulator emulator(options);
    emulator.SetScenario(parser.value(scenario));
    if (!emulator.Start()) {
        err << "vaviradur-emulator: cannot listen on " << options.host << " (a loopback address and free ports are needed)\n";
        return 1;
    }
    if (parser.isSet(caOut)) {
        QFile file(parser.value(caOut));
        if (!file.open(QIODevice::WriteOnly) || file.write(emulator.CaCertPem()) < 0) {
            err << "vaviradur-emulator: cannot write " << parser.value(caOut) << "\n";
            return 1;
        }
    }
    // Printed after Start, since a requested port of 0 is settled only once the socket listens.
    out << "cloud  https://" << emulator.CloudHost() << "/\n"
        << "legacy http://" << emulator.LegacyHost() << "/face/compare\n"
        << "app id " << options.credentials.first().appId << ", secret id " << options.credentials.first().secretId << "\n";
    // Without the flush the text could stay in the stream's buffer for as long as sigwait blocks.
    out.flush();

    int signal = 0;
    // The main thread sleeps here and runs no Qt event loop, so nothing may rely on events being
    // delivered to it.
    sigwait(&stopSignals, &signal);
    emulator.Stop();
    return 0;
}
