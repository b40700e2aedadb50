// SPDX-License-Identifier: MIT
#pragma once

#include "qkxlogfile.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <mutex>

// A log sink that keeps every (line, level) it receives; installs itself while it lives.
// Every line also goes to the suite's capture (support/testcapture.h).
class RecordingLog : public QKXLogFile
{
public:
    RecordingLog();
    ~RecordingLog() override;

    int WriteLogCString(const QString& line, int level) override;

    QList<QPair<QString, int>> Lines() const;
    // Lines whose text contains needle.
    QList<QPair<QString, int>> Matching(const QString& needle) const;
    void Clear();

private:
    mutable std::mutex lock;
    QList<QPair<QString, int>> lines;
};
