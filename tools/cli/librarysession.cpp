// SPDX-License-Identifier: MIT
#include "librarysession.h"

#include "checkoptions.h"
#include "platform/qkxlogfile.h"
#include "secretkey.h"
#include "vaviradur.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <atomic>

bool TrustCaFile(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read --ca-file %1").arg(path);
        return false;
    }
    // Far more than any CA list; a larger file (or an endless pipe) is not one.
    constexpr qint64 kMaxCaFileBytes = 16 << 20;
    const QByteArray pem = file.read(kMaxCaFileBytes + 1);
    if (pem.size() > kMaxCaFileBytes) {
        *error = QStringLiteral("--ca-file %1 is larger than %2 bytes").arg(path).arg(kMaxCaFileBytes);
        return false;
    }
    const QList<QSslCertificate> certificates = QSslCertificate::fromData(pem, QSsl::Pem);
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
        // Named with where each came from: a profile's host is no option the user typed.
        *error = QStringLiteral("cloud-host (%1) and legacy-host (%2) take HOST or HOST:PORT ([IPv6]:PORT)")
                     .arg(settings.sources.value(QStringLiteral("cloud-host"), QStringLiteral("built-in default")),
                          settings.sources.value(QStringLiteral("legacy-host"), QStringLiteral("built-in default")));
        return false;
    }
    if (!settings.cloudSignature.isEmpty() && KX_SetTencentCloudSignature(settings.cloudSignature) != RSLT_OK) {
        *error = QStringLiteral("--cloud-signature takes TC3-HMAC-SHA256 or HmacSHA256");
        return false;
    }
    KX_InitTencentFaceApp(settings.appId, settings.secretId, settings.secretKey, true);
    if (settings.keyOnCommandLine)
        WarnKeyOnCommandLine();
    return true;
}
