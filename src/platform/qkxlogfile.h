// SPDX-License-Identifier: MIT
#pragma once

#include "kxlog_export.h"

#include <QString>

#include <cstdio>
#include <mutex>

// The process-wide log sink. GetInstance() is null until a host installs one;
// every log statement asks for it anew and skips itself when there is none.
// WriteLogCString may be called from several threads at once.
class KXLOG_EXPORT QKXLogFile
{
public:
    // Lines go to the file at path (appended), or to standard error when path is empty.
    explicit QKXLogFile(const QString& path = QString());
    virtual ~QKXLogFile();

    QKXLogFile(const QKXLogFile&) = delete;
    QKXLogFile& operator=(const QKXLogFile&) = delete;

    static QKXLogFile* GetInstance();

    // Makes sink the instance (null removes it). The caller keeps ownership and
    // keeps the sink alive until no check is running any more.
    static void Install(QKXLogFile* sink);

    // Writes one line with its time and level; returns 0, or -1 when the line could not be written.
    virtual int WriteLogCString(const QString& line, int level);

    bool IsOpen() const { return out != nullptr; }

private:
    std::mutex writeLock;
    std::FILE* out = nullptr;
    bool ownsFile = false;
};
