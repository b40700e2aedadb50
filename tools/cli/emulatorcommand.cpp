// SPDX-License-Identifier: MIT
#include "emulatorcommand.h"

#include "consoleoutput.h"
#include "faceemulator.h"
#include "secretkey.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <functional>

#include "consolecompat.h"

namespace {

// The PEM file of an option, read up to a bound far above any certificate chain or key, so
// that an endless file or pipe is refused instead of read into memory. An empty one is
// refused too: the emulator would otherwise make a certificate of its own in its place.
bool ReadPem(const QString& option, const QString& path, QByteArray* pem, QString* error)
{
    // 1 << 20 is 1048576 bytes, and a file of exactly that size still passes.
    constexpr qint64 kMaxPemBytes = 1 << 20;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1 %2").arg(option, path);
        return false;
    }
    *pem = file.read(kMaxPemBytes + 1);
    // The read asks for one byte more than the bound, so a longer file shows up as 1048577 bytes
    // while the rest of it stays unread.
    if (pem->size() > kMaxPemBytes) {
        *error = QStringLiteral("%1 %2 is larger than %3 bytes").arg(option, path).arg(kMaxPemBytes);
        return false;
    }
    // A read that fails at once also gives an empty array, so it is reported here too.
    if (pem->isEmpty()) {
        *error = QStringLiteral("%1 %2 is empty").arg(option, path);
        return false;
    }
    return true;
}

// An option that is not given counts as success and leaves *port as the caller set it. On failure
// *port may already hold a cut-off number: 70000 is stored as 4464 before the range test refuses
// it, so callers must not use it after false.
bool ParsePort(const QCommandLineParser& parser, const QCommandLineOption& option, quint16* port)
{
    if (!parser.isSet(option))
        return true;
    bool ok = false;
    const uint value = parser.value(option).toUInt(&ok);
    *port = static_cast<quint16>(value);
    return ok && value <= 65535;
}

// "300" or "200-800", in milliseconds.
bool ParseLatency(const QString& text, int* minMs, int* maxMs)
{
    // "300" gives one part, which is both first and last, so minimum and maximum are both 300.
    // "200-800" gives 200 and 800, and "1-2-3" has too many parts. "-5" splits into an empty part
    // and "5", and the empty part fails to parse, so a negative number is refused.
    const QStringList parts = text.split(QLatin1Char('-'));
    if (parts.size() > 2)
        return false;
    bool minOk = false;
    bool maxOk = false;
    *minMs = parts.first().toInt(&minOk);
    *maxMs = parts.last().toInt(&maxOk);
    // Equal bounds are allowed, a reversed range such as "800-200" is not, and 600000 ms is ten
    // minutes. Both outputs have been written by now even when the answer is false.
    return minOk && maxOk && *minMs >= 0 && *minMs <= *maxMs && *maxMs <= 600000;
}

// The CA file the emulator writes for its clients: made new (never through a symlink
// and never over an existing file) and removed at stop as long as it still holds that CA.
class CaFile
{
public:
    // An object whose Write never created a file has an empty path and removes nothing. Otherwise
    // the content is compared first, so a file that something else has put at the same path during
    // the run is left alone.
    ~CaFile()
    {
        if (path.isEmpty())
            return;
        QFile file(path);
        if (file.open(QIODevice::ReadOnly) && file.readAll() == pem) {
            file.close();
            file.remove();
        }
    }

    bool Write(const QString& target, const QByteArray& content, QString* error)
    {
        QFile file(target);
        // NewOnly makes the existence test and the creation one step, so no other process can slip
        // a file in between. QFile::exists() follows links and says false for a dangling one,
        // hence the separate symlink question when choosing the message.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            *error = file.exists() || QFileInfo(target).isSymLink()
                         ? QStringLiteral("%1 exists already; the emulator writes a new file only").arg(target)
                         : QStringLiteral("cannot create the CA file %1").arg(target);
            return false;
        }
        // Only from here on does the destructor regard the file as its own. Setting path before
        // the open succeeded would let it consider a file that was there already.
        path = target;
        pem = content;
        // QFile buffers writes, so a full disk may only show when the buffer is flushed. Flushing
        // here turns that into an error before the path is announced to clients.
        if (file.write(content) != content.size() || !file.flush()) {
            *error = QStringLiteral("cannot write the CA file %1").arg(target);
            return false;
        }
        return true;
    }

private:
    QString path;
    QByteArray pem;
};

// Run works in a fixed order: it checks the options first, so a usage error leaves nothing
// started, then installs the stop handlers, starts the emulator, writes the CA file, prints the
// banner and blocks until a stop request. What it made is released by the destructors of its
// locals, on the error returns as well as on the normal one.
class EmulatorCommand : public Command
{
public:
    // Each option field declared below has to appear in this list as well as be read in Run; the
    // parser recognises only options it has been given.
    QList<QCommandLineOption> Options() const override
    {
        return {host,  httpPort, httpsPort, appId,   secretId,        secretKey, secretKeyFile, cert,      key,
                caOut, scenario, latency,   rateLimit, requestDeadline, hangTime,  maxBody,       maxRecords,
                acceptParameterSignature};
    }

    int Run(const QCommandLineParser& parser, const QStringList& arguments) override
    {
        const QString name = QStringLiteral("emulator");
        if (!arguments.isEmpty())
            return UsageError(name, QStringLiteral("emulator takes no arguments"));
        FaceEmulator::Options options;
        options.host = parser.value(host);
        if (!ParsePort(parser, httpPort, &options.httpPort) || !ParsePort(parser, httpsPort, &options.httpsPort))
            return UsageError(name, QStringLiteral("--http-port and --https-port take a number from 0 to 65535"));
        // The credential starts as the demo's and is replaced field by field, so an app id from
        // the command line can be combined with the demo's secret id and key.
        EmulatorCredential credential = FaceEmulator::DefaultCredential();
        // Option, else environment, else the demo's, as the checks take theirs.
        auto pick = [&parser](const QCommandLineOption& option, const char* variable, QString* value) {
            // An option wins even when its value is empty, and that empty value is refused further
            // down. A variable that is set but empty counts as absent, so the default stays.
            if (parser.isSet(option))
                *value = parser.value(option);
            else if (!qEnvironmentVariableIsEmpty(variable))
                *value = qEnvironmentVariable(variable);
        };
        pick(appId, "TENCENTCLOUD_APP_ID", &credential.appId);
        pick(secretId, "TENCENTCLOUD_SECRET_ID", &credential.secretId);
        if (parser.isSet(secretKey) && parser.isSet(secretKeyFile))
            return UsageError(name, QStringLiteral("--secret-key and --secret-key-file exclude each other"));
        QString keyError;
        if (parser.isSet(secretKeyFile) && !ReadSecretKeyFile(parser.value(secretKeyFile), &credential.secretKey, &keyError))
            return UsageError(name, keyError);
        // With a key file the environment must not be consulted: pick would find --secret-key
        // unset and let TENCENTCLOUD_SECRET_KEY overwrite the key just read from the file.
        if (!parser.isSet(secretKeyFile))
            pick(secretKey, "TENCENTCLOUD_SECRET_KEY", &credential.secretKey);
        if (credential.appId.isEmpty() || credential.secretId.isEmpty() || credential.secretKey.isEmpty())
            return UsageError(name, QStringLiteral("the app id, secret id and secret key must not be empty"));
        options.credentials = {credential};
        // The two answers differ exactly when one of the options is given without the other. After
        // this check, testing --cert alone is enough for both.
        if (parser.isSet(cert) != parser.isSet(key))
            return UsageError(name, QStringLiteral("--cert and --key go together"));
        if (parser.isSet(cert) && parser.isSet(caOut))
            return UsageError(name, QStringLiteral("--ca-out writes the CA made at start; with --cert there is none"));
        QString pemError;
        // The key is read only after the certificate was read successfully, so pemError describes
        // the first of the two that failed.
        if (parser.isSet(cert)
            && (!ReadPem(QStringLiteral("--cert"), parser.value(cert), &options.certPem, &pemError)
                || !ReadPem(QStringLiteral("--key"), parser.value(key), &options.keyPem, &pemError)))
            return UsageError(name, pemError);
        if (parser.isSet(latency) && !ParseLatency(parser.value(latency), &options.latencyMinMs, &options.latencyMaxMs))
            return UsageError(name, QStringLiteral("--latency takes milliseconds, MS or MIN-MAX, up to 600000"));
        // Zero is refused rather than taken as "no limit"; the limit is left off by not giving the
        // option.
        if (parser.isSet(rateLimit)) {
            bool ok = false;
            options.rateLimit = parser.value(rateLimit).toInt(&ok);
            if (!ok || options.rateLimit < 1)
                return UsageError(name, QStringLiteral("--rate-limit takes a number of requests per second from 1 up"));
        }
        // The limits that keep one client from taking the emulator from the others.
        const struct
        {
            // The table holds references to the option fields, and its setters capture options by
            // reference, so it must not outlive this call.
            const QCommandLineOption& option;
            // The upper bounds also keep the casts in the setters lossless: 3600000 (one hour in
            // ms) and 10000000 fit an int, and 1 << 30 fits size_t. Check this again before
            // raising one.
            qint64 most;
            std::function<void(qint64)> set;
        } limits[] = {
            {requestDeadline, 3600000, [&options](qint64 value) { options.requestDeadlineMs = int(value); }},
            {hangTime, 3600000, [&options](qint64 value) { options.hangMs = int(value); }},
            {maxBody, qint64(1) << 30, [&options](qint64 value) { options.maxBodyBytes = size_t(value); }},
            {maxRecords, 10000000, [&options](qint64 value) { options.maxRecords = int(value); }},
        };
        for (const auto& limit : limits) {
            if (!parser.isSet(limit.option))
                continue;
            bool ok = false;
            const qint64 value = parser.value(limit.option).toLongLong(&ok);
            // The range is tested on the 64-bit value before it is narrowed. Otherwise 5000000000
            // would be cut to 705032704 in a 32-bit int and look like a number somebody had asked
            // for.
            if (!ok || value < 1 || value > limit.most)
                return UsageError(name, QStringLiteral("--%1 takes a number from 1 to %2")
                                            .arg(limit.option.names().constFirst())
                                            .arg(limit.most));
            limit.set(value);
        }

        if (parser.isSet(secretKey))
            WarnKeyOnCommandLine();
        // The handlers go in before the emulator starts and before the CA file exists. A Ctrl-C
        // under the default handling would end the process without running destructors and leave
        // the file and its directory behind.
        if (!ConsoleCompat::CatchStopRequests()) {
            PrintError(QStringLiteral("emulator: cannot install the signal handlers"));
            return ExitStatus::Failure;
        }
        options.acceptParameterSignature = parser.isSet(acceptParameterSignature);
        FaceEmulator emulator(options);
        emulator.SetScenario(parser.value(scenario));
        if (!emulator.Start()) {
            PrintError(QStringLiteral("emulator: cannot listen on %1 (a loopback address and free ports are needed, "
                                      "and a certificate that loads)")
                           .arg(options.host));
            return ExitStatus::Failure;
        }

        // Locals are destroyed in reverse order, so caFile removes its file before caDir removes
        // the directory around it, and both go before the emulator. The directory is made even
        // when --ca-out or --cert leaves it unused, and is removed on return all the same.
        QTemporaryDir caDir(QDir::temp().filePath(QStringLiteral("vaviradur-emulator-XXXXXX")));
        CaFile caFile;
        QString caPath;
        const QByteArray caPem = emulator.CaCertPem();
        // Without a CA from the emulator no file is written and caPath stays empty, which the
        // banner below uses to choose its wording.
        if (!caPem.isEmpty()) {
            caPath = parser.isSet(caOut) ? parser.value(caOut) : caDir.filePath(QStringLiteral("ca.pem"));
            QString error;
            // A temporary directory that could not be made matters only when the file is to go
            // there; with --ca-out it is ignored.
            if (!parser.isSet(caOut) && !caDir.isValid())
                error = QStringLiteral("cannot make a temporary directory for the CA file");
            // An error already set skips Write, so no file is attempted in a missing directory and
            // the first message is kept.
            if (!error.isEmpty() || !caFile.Write(caPath, caPem, &error)) {
                PrintError(QStringLiteral("emulator: ") + error);
                return ExitStatus::Failure;
            }
        }

        // The banner is gathered and written in one go, after the ports are open and the CA file
        // is complete, so whoever reads it can use its values at once. It shows the app id and
        // secret id but leaves out the secret key.
        QString banner;
        // The ports come from the emulator, not from the options, because an option of 0 asks for
        // a free port whose number is known only after the start.
        banner += QStringLiteral("https-port: %1\n").arg(emulator.HttpsPort());
        banner += QStringLiteral("http-port: %1\n").arg(emulator.HttpPort());
        banner += QStringLiteral("cloud-host: %1\n").arg(emulator.CloudHost());
        banner += QStringLiteral("legacy-host: %1\n").arg(emulator.LegacyHost());
        banner += QStringLiteral("ca-file: %1\n").arg(caPath.isEmpty() ? QStringLiteral("(none: the issuer of --cert)") : caPath);
        banner += QStringLiteral("app-id: %1\n").arg(credential.appId);
        banner += QStringLiteral("secret-id: %1\n").arg(credential.secretId);
        if (!emulator.Scenario().isEmpty())
            banner += QStringLiteral("scenario: %1\n").arg(emulator.Scenario());
        // A single latency value prints as a range too: --latency 300 gives "latency: 300-300 ms".
        if (options.latencyMaxMs > 0)
            banner += QStringLiteral("latency: %1-%2 ms\n").arg(options.latencyMinMs).arg(options.latencyMaxMs);
        if (options.rateLimit > 0)
            banner += QStringLiteral("rate-limit: %1/s\n").arg(options.rateLimit);
        banner += QStringLiteral("cloud-signature: TC3-HMAC-SHA256%1\n")
                      .arg(options.acceptParameterSignature ? QStringLiteral(", HmacSHA256, HmacSHA1") : QString());
        // The HTTPS port serves both services, so the same host is put in twice; the part in
        // parentheses shows the plain HTTP way to the legacy one. The three texts go into one
        // arg() call, which replaces in a single pass, so a "%3" inside the CA path is not taken
        // for a placeholder.
        banner += QStringLiteral("checks: --cloud-host %1 --legacy-host %1%2 (or --legacy-host %3 --legacy-plain-http)\n")
                      .arg(emulator.CloudHost(), caPath.isEmpty() ? QString() : QStringLiteral(" --ca-file ") + caPath,
                           emulator.LegacyHost());
        banner += QStringLiteral("running; stop with Ctrl-C\n");
        WriteOut(banner);

        // This blocks until one of the stop requests caught above arrives. The emulator is then
        // stopped before "stopped" is printed, while the CA file is removed only after that line,
        // when Run returns.
        ConsoleCompat::WaitForStopRequest();
        emulator.Stop();
        WriteOut(QStringLiteral("stopped\n"));
        return ExitStatus::Ok;
    }

private:
    // This option carries its default itself, so Run takes its value without asking whether it was
    // set.
    const QCommandLineOption host{QStringLiteral("host"), QStringLiteral("Loopback address to listen on."),
                                  QStringLiteral("ADDRESS"), QStringLiteral("127.0.0.1")};
    const QCommandLineOption httpPort{QStringLiteral("http-port"),
                                      QStringLiteral("Plain HTTP port of the legacy endpoint (0: a free one)."),
                                      QStringLiteral("PORT")};
    const QCommandLineOption httpsPort{QStringLiteral("https-port"),
                                       QStringLiteral("HTTPS port of both services (0: a free one)."), QStringLiteral("PORT")};
    const QCommandLineOption appId{QStringLiteral("app-id"), QStringLiteral("Accepted app id (default: $TENCENTCLOUD_APP_ID, else the demo's)."),
                                   QStringLiteral("ID")};
    const QCommandLineOption secretId{QStringLiteral("secret-id"),
                                      QStringLiteral("Accepted secret id (default: $TENCENTCLOUD_SECRET_ID, else the demo's)."), QStringLiteral("ID")};
    const QCommandLineOption secretKey{QStringLiteral("secret-key"),
                                       QStringLiteral("Accepted secret key (default: $TENCENTCLOUD_SECRET_KEY, else the demo's); "
                                                      "never printed, but other users see it in the process list."),
                                       QStringLiteral("KEY")};
    const QCommandLineOption secretKeyFile{QStringLiteral("secret-key-file"),
                                           QStringLiteral("Read the accepted secret key from the first line of FILE "
                                                          "(- for standard input); a file others may read is refused."),
                                           QStringLiteral("FILE")};
    const QCommandLineOption cert{QStringLiteral("cert"),
                                  QStringLiteral("Server certificate, PEM (default: a CA and a certificate made at start)."),
                                  QStringLiteral("FILE")};
    const QCommandLineOption key{QStringLiteral("key"), QStringLiteral("Private key of --cert, PEM."), QStringLiteral("FILE")};
    const QCommandLineOption caOut{QStringLiteral("ca-out"),
                                   QStringLiteral("Write the CA made at start to FILE, a new file, removed at stop "
                                                  "(default: a temporary file)."),
                                   QStringLiteral("FILE")};
    // There is no default value here, so leaving the option out passes an empty scenario to the
    // emulator.
    const QCommandLineOption scenario{QStringLiteral("scenario"),
                                      QStringLiteral("Outcome words applied to every request, e.g. \"slow-500 noface\"."),
                                      QStringLiteral("WORDS")};
    const QCommandLineOption latency{QStringLiteral("latency"),
                                     QStringLiteral("Service latency of every reply: MS, or MIN-MAX drawn per request (default 0)."),
                                     QStringLiteral("MS")};
    const QCommandLineOption rateLimit{QStringLiteral("rate-limit"),
                                       QStringLiteral("Account rate limit: requests past R in a second get \"RequestLimitExceeded\" at once (default: none)."),
                                       QStringLiteral("R")};
    // The default named in this help text, as in those of the three limits after it, is words
    // only. A limit that is not given keeps what FaceEmulator::Options starts with, so text and
    // value have to be changed together.
    const QCommandLineOption requestDeadline{QStringLiteral("request-deadline-ms"),
                                             QStringLiteral("Cut off a connection that takes longer to send a whole request "
                                                            "(default 10000)."),
                                             QStringLiteral("MS")};
    const QCommandLineOption hangTime{QStringLiteral("hang-ms"),
                                      QStringLiteral("How long a \"hang\" holds its connection (default 60000)."),
                                      QStringLiteral("MS")};
    const QCommandLineOption maxBody{QStringLiteral("max-body-bytes"),
                                     QStringLiteral("Answer a larger request body 413, unread (default 1048576)."),
                                     QStringLiteral("N")};
    const QCommandLineOption maxRecords{QStringLiteral("max-records"),
                                        QStringLiteral("Requests kept in the records, the newest (default 100000)."),
                                        QStringLiteral("N")};
    // Without a value name this is a plain switch, and whether it is set is all that Run reads.
    const QCommandLineOption acceptParameterSignature{
        QStringLiteral("accept-parameter-signature"),
        QStringLiteral("Also take CompareFace and DetectLiveFace signed with the parameter signature (HmacSHA256, "
                       "HmacSHA1), which the service refuses (default: TC3-HMAC-SHA256 only).")};
};

} // namespace

std::unique_ptr<Command> MakeEmulatorCommand()
{
    return std::make_unique<EmulatorCommand>();
}
