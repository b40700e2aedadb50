// SPDX-License-Identifier: MIT
#include "secretkey.h"

#include "consoleoutput.h"
#include "filecompat.h"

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
    // A pipe (process substitution) is read like standard input; a device, a folder or a
    // socket is no key file, and would pass the mode check unasked.
    const FileCompat::Kind kind = fromStdin ? FileCompat::Kind::Pipe : FileCompat::KindOfPath(path);
    if (kind == FileCompat::Kind::Other) {
        *error = QStringLiteral("the secret key file %1 is not a regular file").arg(path);
        return false;
    }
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
    // readLine(n) gives at most n - 1 bytes: room for the longest line and its "\r\n".
    QByteArray line = file.readLine(kMaxKeyFileBytes + 3);
    if (line.endsWith('\n'))
        line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    if (line.size() > kMaxKeyFileBytes) {
        *error = QStringLiteral("the secret key file %1 has a line longer than %2 bytes").arg(name).arg(kMaxKeyFileBytes);
        return false;
    }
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
