// SPDX-License-Identifier: MIT
#include "secretkey.h"

#include "resultformat.h"

#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cstdio>

namespace {

// A key file is a line; a larger file is not one.
constexpr qint64 kMaxKeyFileBytes = 4096;

} // namespace

bool IsPrivateFile(const QString& path, QString* error)
{
#ifdef _WIN32
    Q_UNUSED(path);
    Q_UNUSED(error);
    return true;
#else
    const QFileInfo info(path);
    if (!info.isFile())
        return true;
    const QFileDevice::Permissions open = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
                                          | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    if (info.permissions() & open) {
        *error = QStringLiteral("%1 may be read by others than its owner; make it private (chmod 600 %1)").arg(path);
        return false;
    }
    return true;
#endif
}

bool ReadSecretKeyFile(const QString& path, QString* key, QString* error)
{
    const bool fromStdin = path == QLatin1String("-");
    if (!fromStdin && !IsPrivateFile(path, error))
        return false;
    QFile file;
    const bool opened = fromStdin ? file.open(stdin, QIODevice::ReadOnly)
                                  : (file.setFileName(path), file.open(QIODevice::ReadOnly));
    const QString name = fromStdin ? QStringLiteral("standard input") : path;
    if (!opened) {
        *error = QStringLiteral("cannot read the secret key file %1").arg(name);
        return false;
    }
    QByteArray line = file.readLine(kMaxKeyFileBytes + 1);
    if (line.size() > kMaxKeyFileBytes) {
        *error = QStringLiteral("the secret key file %1 has a line longer than %2 bytes").arg(name).arg(kMaxKeyFileBytes);
        return false;
    }
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.isEmpty()) {
        *error = QStringLiteral("no secret key in the first line of %1").arg(name);
        return false;
    }
    *key = QString::fromUtf8(line);
    HideInErrors({*key});
    return true;
}

void WarnKeyOnCommandLine()
{
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true))
        PrintError(QStringLiteral("warning: a key given with --secret-key can be seen by other users of this "
                                  "machine; use --secret-key-file, TENCENTCLOUD_SECRET_KEY or a profile's credentials file"));
}
