// SPDX-License-Identifier: MIT
#include "checkoptions.h"

#include "platform/qkxlogfile.h"
#include "vaviradur.h"

#include <QCommandLineParser>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <atomic>

CheckOptions::CheckOptions()
    : appId(QStringLiteral("app-id"), QStringLiteral("Application id (default: $TENCENTCLOUD_APP_ID)."), QStringLiteral("ID"))
    , secretId(QStringLiteral("secret-id"), QStringLiteral("Secret id (default: $TENCENTCLOUD_SECRET_ID)."), QStringLiteral("ID"))
    , secretKey(QStringLiteral("secret-key"), QStringLiteral("Secret key (default: $TENCENTCLOUD_SECRET_KEY); never printed."),
                QStringLiteral("KEY"))
    , cloudHost(QStringLiteral("cloud-host"), QStringLiteral("Cloud face API host."), QStringLiteral("HOST[:PORT]"))
    , legacyHost(QStringLiteral("legacy-host"), QStringLiteral("Legacy comparison endpoint host."), QStringLiteral("HOST[:PORT]"))
    , legacyPlainHttp(QStringLiteral("legacy-plain-http"), QStringLiteral("Send legacy requests over plain HTTP (for a gateway)."))
    , caFile(QStringLiteral("ca-file"), QStringLiteral("Also trust the CA certificates in this PEM file."), QStringLiteral("PEM"))
    , timeoutMs(QStringLiteral("timeout-ms"), QStringLiteral("Time limit of one request."), QStringLiteral("N"))
    , log(QStringLiteral("log"), QStringLiteral("Append the library's log lines to FILE."), QStringLiteral("FILE"))
    , json(QStringLiteral("json"), QStringLiteral("One JSON object per check: code, name, score, message, ms."))
{
}

QList<QCommandLineOption> CheckOptions::All() const
{
    return {appId, secretId, secretKey, cloudHost, legacyHost, legacyPlainHttp, caFile, timeoutMs, log, json};
}

bool ReadCheckSettings(const QCommandLineParser& parser, const CheckOptions& options, CheckSettings* settings,
                       QString* error)
{
    auto valueOrEnv = [&parser](const QCommandLineOption& option, const char* variable) {
        return parser.isSet(option) ? parser.value(option) : qEnvironmentVariable(variable);
    };
    settings->appId = valueOrEnv(options.appId, "TENCENTCLOUD_APP_ID");
    settings->secretId = valueOrEnv(options.secretId, "TENCENTCLOUD_SECRET_ID");
    settings->secretKey = valueOrEnv(options.secretKey, "TENCENTCLOUD_SECRET_KEY");
    settings->cloudHost = parser.value(options.cloudHost);
    settings->legacyHost = parser.value(options.legacyHost);
    settings->legacyPlainHttp = parser.isSet(options.legacyPlainHttp);
    settings->caFile = parser.value(options.caFile);
    settings->log = parser.isSet(options.log);
    settings->logPath = parser.value(options.log);
    settings->json = parser.isSet(options.json);
    if (parser.isSet(options.timeoutMs)) {
        bool ok = false;
        settings->timeoutMs = parser.value(options.timeoutMs).toInt(&ok);
        if (!ok || settings->timeoutMs <= 0) {
            *error = QStringLiteral("--timeout-ms takes a positive number of milliseconds");
            return false;
        }
    }
    if (settings->log && settings->logPath.isEmpty()) {
        *error = QStringLiteral("--log needs a file name");
        return false;
    }
    return true;
}

bool TrustCaFile(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read --ca-file %1").arg(path);
        return false;
    }
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (certificates.isEmpty()) {
        *error = QStringLiteral("no PEM certificate in --ca-file %1").arg(path);
        return false;
    }
    // "Also trust": the system's roots stay trusted beside the file's CAs. Adding to the
    // default configuration alone would trust the file's CAs only (Qt then stops loading
    // the system roots on demand).
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates(QSslConfiguration::systemCaCertificates() + certificates);
    QSslConfiguration::setDefaultConfiguration(config);
    return true;
}

namespace {

std::atomic<bool> logWriteFailed{false};

// The log sink of the command: the stand-in's file sink, noting when a line could not be written.
class CheckedLogFile : public QKXLogFile
{
public:
    using QKXLogFile::QKXLogFile;

    int WriteLogCString(const QString& line, int level) override
    {
        const int written = QKXLogFile::WriteLogCString(line, level);
        if (written != 0)
            logWriteFailed.store(true);
        return written;
    }
};

} // namespace

bool LogWriteFailed()
{
    return logWriteFailed.load();
}

LibrarySession::LibrarySession() = default;

// The workers outlive this object but are idle by now: no check is running.
LibrarySession::~LibrarySession()
{
    if (logSink)
        QKXLogFile::Install(nullptr);
}

bool LibrarySession::InstallLog(const QString& path, QString* error)
{
    auto sink = std::make_unique<CheckedLogFile>(path);
    if (!sink->IsOpen()) {
        *error = QStringLiteral("cannot open --log %1").arg(path);
        return false;
    }
    logSink = std::move(sink);
    QKXLogFile::Install(logSink.get());
    return true;
}

bool LibrarySession::Apply(const CheckSettings& settings, QString* error)
{
    if (settings.log && !InstallLog(settings.logPath, error))
        return false;
    if (!settings.caFile.isEmpty() && !TrustCaFile(settings.caFile, error))
        return false;
    const int configured =
        KX_ConfigureTencentFaceApp(settings.cloudHost, settings.legacyHost, settings.legacyPlainHttp, settings.timeoutMs);
    if (configured != RSLT_OK) {
        *error = QStringLiteral("--cloud-host and --legacy-host take HOST or HOST:PORT ([IPv6]:PORT)");
        return false;
    }
    KX_InitTencentFaceApp(settings.appId, settings.secretId, settings.secretKey, true);
    return true;
}
