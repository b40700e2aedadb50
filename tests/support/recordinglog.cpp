// SPDX-License-Identifier: MIT
#include "support/recordinglog.h"

#include "support/testcapture.h"

// Installs itself as the log sink and keeps each line with its level, under a mutex so that
// threads can log while a test reads.
RecordingLog::RecordingLog()
{
    QKXLogFile::Install(this);
}

RecordingLog::~RecordingLog()
{
    // A sink installed earlier is not put back.
    QKXLogFile::Install(nullptr);
}

int RecordingLog::WriteLogCString(const QString& line, int level)
{
    TestCapture::Append(QStringLiteral("log[%1]").arg(level), line);
    std::lock_guard<std::mutex> guard(lock);
    lines.append({line, level});
    return 0;
}

QList<QPair<QString, int>> RecordingLog::Lines() const
{
    std::lock_guard<std::mutex> guard(lock);
    return lines;
}

QList<QPair<QString, int>> RecordingLog::Matching(const QString& needle) const
{
    QList<QPair<QString, int>> found;
    // Lines returns a copy, so the mutex is not held during the search.
    for (const auto& line : Lines()) {
        if (line.first.contains(needle))
            found.append(line);
    }
    return found;
}

void RecordingLog::Clear()
{
    std::lock_guard<std::mutex> guard(lock);
    lines.clear();
}
