// SPDX-License-Identifier: MIT
#pragma once

#include "checkrunner.h"

#include <QElapsedTimer>
#include <QMap>
#include <QString>

#include <vector>

// What a batch has done, for its summary line: counts per result code, attempts, retries,
// rate-limit answers, the rate and the latency percentiles. Latencies are counted in a
// fixed table of milliseconds, so its memory does not grow with the batch. Not thread-safe.
class BatchStats
{
public:
    BatchStats();

    void Add(const CheckResult& result, int attempts, int rateLimitAnswers);
    void AddBadLine() { ++badLines; }
    void AddAlreadyDone() { ++alreadyDone; }

    int Done() const { return done; }
    int Handled() const { return done + badLines + alreadyDone; } // lines with text taken from the input
    bool AllOk() const;

    // Latency of the nearest rank: the smallest value with at least fraction of all values
    // at or below it (0.5: median, 0.95: 95th percentile). 0 for no values.
    qint64 LatencyPercentile(double fraction) const;

    // "summary: N checks, ...; latency median X ms, p95 Y ms\n".
    QString Summary(bool interrupted, int abandoned) const;

    static constexpr qint64 kLatencyTableMs = 120000; // slower checks count as this

private:
    QElapsedTimer clock;
    QMap<int, int> perCode;
    std::vector<quint32> latencyCounts;
    int done = 0;
    int badLines = 0;
    int alreadyDone = 0;
    qint64 attempts = 0;
    qint64 rateLimitAnswers = 0;
};
