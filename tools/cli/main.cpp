// SPDX-License-Identifier: MIT
// vaviradur: runs face checks through the library from the command line, in batches,
// as a demo against the embedded emulator, or runs the emulator alone.
#include "batch.h"
#include "checkoptions.h"
#include "checkrunner.h"
#include "demo.h"
#include "emulatorcommand.h"
#include "resultformat.h"
#include "vaviradur.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>

namespace {

const char* const kDescription =
    "Face checks through the VAViradur library.\n"
    "\n"
    "Commands:\n"
    "  compare URL_A URL_B         compare two faces (CompareFace, signed parameters)\n"
    "  compare --tc3 URL_A URL_B   the same through the TC3-HMAC-SHA256 signed worker\n"
    "  live URL                    liveness check of the face in one image\n"
    "  legacy BODY                 legacy face comparison; BODY is sent as given\n"
    "  legacy --body-file FILE     the same with the body read from FILE\n"
    "  batch FILE                  JSON Lines of checks in, JSON Lines of results out\n"
    "                              ({\"check\":\"compare\"|\"compare-tc3\"|\"live\"|\"legacy\",\n"
    "                              \"urlA\", \"urlB\", \"url\", \"body\"}; FILE may be -)\n"
    "  demo                        every kind of check against the embedded emulator\n"
    "  emulator                    run the emulator in the foreground until Ctrl-C\n"
    "\n"
    "Exit status: 0 for RSLT_OK, 3 for any other result, 2 for a usage error.";

// Everything after --secret-key, wherever it stands, and the key from the environment.
QStringList SecretsIn(const QStringList& arguments)
{
    QStringList secrets{qEnvironmentVariable("TENCENTCLOUD_SECRET_KEY")};
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if ((argument == QLatin1String("--secret-key") || argument == QLatin1String("-secret-key")) && i + 1 < arguments.size())
            secrets << arguments.at(i + 1);
        for (const QLatin1String prefix : {QLatin1String("--secret-key="), QLatin1String("-secret-key=")}) {
            if (argument.startsWith(prefix))
                secrets << argument.mid(prefix.size());
        }
    }
    return secrets;
}

int Usage(const QString& message)
{
    PrintError(message + QStringLiteral(" (see vaviradur --help)"));
    return 2;
}

int PrintCheck(const CheckResult& result, bool json)
{
    if (json)
        WriteOut(QString::fromUtf8(QJsonDocument(ResultJson(result)).toJson(QJsonDocument::Compact)) + QLatin1Char('\n'));
    else
        WriteOut(ResultLine(result));
    return result.code == RSLT_OK ? 0 : 3;
}

bool ParsePort(const QCommandLineParser& parser, const QCommandLineOption& option, quint16* port)
{
    if (!parser.isSet(option))
        return true;
    bool ok = false;
    const uint value = parser.value(option).toUInt(&ok);
    *port = static_cast<quint16>(value);
    return ok && value <= 65535;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vaviradur"));
    HideInErrors(SecretsIn(app.arguments()));

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(kDescription));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help."));
    parser.addOption(help);
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("compare, live, legacy, batch, demo or emulator."));
    parser.addPositionalArgument(QStringLiteral("arguments"), QStringLiteral("What the command takes."), QStringLiteral("[arguments...]"));

    const CheckOptions checkOptions;
    checkOptions.AddTo(parser);
    const QCommandLineOption tc3(QStringLiteral("tc3"), QStringLiteral("compare: use the TC3-HMAC-SHA256 signed worker."));
    const QCommandLineOption bodyFile(QStringLiteral("body-file"), QStringLiteral("legacy: read the body from FILE."), QStringLiteral("FILE"));
    const QCommandLineOption httpPort(QStringLiteral("http-port"), QStringLiteral("emulator: plain HTTP port (0: a free one)."), QStringLiteral("PORT"));
    const QCommandLineOption httpsPort(QStringLiteral("https-port"), QStringLiteral("emulator: HTTPS port (0: a free one)."), QStringLiteral("PORT"));
    const QCommandLineOption cert(QStringLiteral("cert"), QStringLiteral("emulator: server certificate, PEM (made at start when absent)."), QStringLiteral("FILE"));
    const QCommandLineOption key(QStringLiteral("key"), QStringLiteral("emulator: private key of --cert, PEM."), QStringLiteral("FILE"));
    const QCommandLineOption caOut(QStringLiteral("ca-out"), QStringLiteral("emulator: write the CA made at start to FILE."), QStringLiteral("FILE"));
    parser.addOptions({tc3, bodyFile, httpPort, httpsPort, cert, key, caOut});

    if (!parser.parse(app.arguments()))
        return Usage(parser.errorText());
    if (parser.isSet(help)) {
        WriteOut(parser.helpText());
        return 0;
    }
    QStringList positional = parser.positionalArguments();
    if (positional.isEmpty())
        return Usage(QStringLiteral("a command is needed: compare, live, legacy, batch, demo or emulator"));
    const QString command = positional.takeFirst();

    // Options that belong to one command only are refused elsewhere, so that a typo does
    // not pass silently.
    const struct
    {
        const QCommandLineOption* option;
        const char* command;
    } commandOnly[] = {{&tc3, "compare"},       {&bodyFile, "legacy"}, {&httpPort, "emulator"},
                       {&httpsPort, "emulator"}, {&cert, "emulator"},   {&key, "emulator"},
                       {&caOut, "emulator"}};
    for (const auto& row : commandOnly) {
        if (parser.isSet(*row.option) && command != QLatin1String(row.command))
            return Usage(QStringLiteral("--%1 is an option of %2 only").arg(row.option->names().first(), QLatin1String(row.command)));
    }

    if (command == QLatin1String("emulator")) {
        for (const QString& name : checkOptions.HostOptionNames() + QStringList{QStringLiteral("log"), QStringLiteral("json")}) {
            if (parser.isSet(name))
                return Usage(QStringLiteral("--%1 is not an option of emulator").arg(name));
        }
        if (!positional.isEmpty())
            return Usage(QStringLiteral("emulator takes no arguments"));
        EmulatorCommandSettings settings;
        settings.appId = parser.value(checkOptions.appId);
        settings.secretId = parser.value(checkOptions.secretId);
        settings.secretKey = parser.value(checkOptions.secretKey);
        if (!ParsePort(parser, httpPort, &settings.httpPort) || !ParsePort(parser, httpsPort, &settings.httpsPort))
            return Usage(QStringLiteral("--http-port and --https-port take a number from 0 to 65535"));
        if (parser.isSet(cert) != parser.isSet(key))
            return Usage(QStringLiteral("--cert and --key go together"));
        settings.certPath = parser.value(cert);
        settings.keyPath = parser.value(key);
        settings.caOut = parser.value(caOut);
        return RunEmulatorCommand(settings);
    }

    if (command == QLatin1String("demo")) {
        // The demo makes its own hosts, CA and credentials; only --log and --json apply.
        for (const QCommandLineOption* option :
             {&checkOptions.appId, &checkOptions.secretId, &checkOptions.secretKey, &checkOptions.cloudHost,
              &checkOptions.legacyHost, &checkOptions.legacyPlainHttp, &checkOptions.caFile, &checkOptions.timeoutMs}) {
            if (parser.isSet(*option))
                return Usage(QStringLiteral("--%1 is not an option of demo").arg(option->names().first()));
        }
        if (!positional.isEmpty())
            return Usage(QStringLiteral("demo takes no arguments"));
        if (parser.isSet(checkOptions.log) && parser.value(checkOptions.log).isEmpty())
            return Usage(QStringLiteral("--log needs a file name"));
        return RunDemo(parser.isSet(checkOptions.json), parser.value(checkOptions.log));
    }

    // The checks. Positional arguments are never echoed: a misplaced key could be among them.
    CheckRequest request;
    QString batchPath;
    if (command == QLatin1String("compare")) {
        if (positional.size() != 2)
            return Usage(QStringLiteral("compare takes two image urls, URL_A and URL_B"));
        request = CompareRequest(parser.isSet(tc3) ? CheckKind::CompareTc3 : CheckKind::Compare, positional.at(0), positional.at(1));
    } else if (command == QLatin1String("live")) {
        if (positional.size() != 1)
            return Usage(QStringLiteral("live takes one image url"));
        request = LiveRequest(positional.at(0));
    } else if (command == QLatin1String("legacy")) {
        if (parser.isSet(bodyFile) == (positional.size() == 1) || positional.size() > 1)
            return Usage(QStringLiteral("legacy takes either one BODY argument or --body-file FILE"));
        if (parser.isSet(bodyFile)) {
            QFile file(parser.value(bodyFile));
            if (!file.open(QIODevice::ReadOnly))
                return Usage(QStringLiteral("cannot read --body-file %1").arg(parser.value(bodyFile)));
            request = LegacyRequest(QString::fromUtf8(file.readAll()));
        } else {
            request = LegacyRequest(positional.at(0));
        }
    } else if (command == QLatin1String("batch")) {
        if (positional.size() != 1)
            return Usage(QStringLiteral("batch takes one file of JSON Lines (- for standard input)"));
        batchPath = positional.at(0);
    } else {
        return Usage(QStringLiteral("unknown command; the commands are compare, live, legacy, batch, demo and emulator"));
    }

    CheckSettings settings;
    QString error;
    if (!ReadCheckSettings(parser, checkOptions, &settings, &error))
        return Usage(error);
    LibrarySession session;
    if (!session.Apply(settings, &error))
        return Usage(error);
    if (!batchPath.isEmpty())
        return RunBatch(batchPath);
    return PrintCheck(RunCheck(request), settings.json);
}
