// SPDX-License-Identifier: MIT
#include "qkxlogfile.h"

#include <QDateTime>
#include <QFile>

#include <atomic>

namespace {

std::atomic<QKXLogFile*> installed{nullptr};

QString Now()
{
    return QDateTime::currentDateTime().toString(Qt::ISODateWithMs);
}

} // namespace

QKXLogFile::QKXLogFile(const QString& path)
{
    // Qt sets up its calendar and time zone data on the first formatting of a time, and
    // that is not safe from several threads at once (the time came back empty): do it here,
    // on the thread that makes the sink, before any worker writes.
    Now();
    if (path.isEmpty()) {
        out = stderr;
        return;
    }
#ifdef _WIN32
    // By its UTF-16 name: the 8-bit file name encoding is the ANSI code page there,
    // which cannot name every path.
    out = _wfopen(reinterpret_cast<const wchar_t*>(path.utf16()), L"ab");
#else
    const QByteArray native = QFile::encodeName(path);
    out = std::fopen(native.constData(), "ab");
#endif
    ownsFile = out != nullptr;
}

QKXLogFile::~QKXLogFile()
{
    QKXLogFile* self = this;
    installed.compare_exchange_strong(self, nullptr);
    if (ownsFile)
        std::fclose(out);
}

QKXLogFile* QKXLogFile::GetInstance()
{
    return installed.load(std::memory_order_acquire);
}

void QKXLogFile::Install(QKXLogFile* sink)
{
    installed.store(sink, std::memory_order_release);
}

int QKXLogFile::WriteLogCString(const QString& line, int level)
{
    const QByteArray text = QStringLiteral("%1 [%2] %3\n")
                                .arg(Now(),
                                     QString::number(level), line)
                                .toUtf8();
    std::lock_guard<std::mutex> guard(writeLock);
    if (!out)
        return -1;
    // A full disk often shows only when the buffer is flushed.
    const bool written = std::fwrite(text.constData(), 1, size_t(text.size()), out) == size_t(text.size());
    const bool flushed = std::fflush(out) == 0;
    return written && flushed ? 0 : -1;
}
