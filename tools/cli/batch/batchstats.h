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

    void Add(const CheckResult& result); // a line's final result
    // Counted as they are made, so that lines stopped or abandoned on the way count too.
    void AddAttempt(bool retry)
    {
        ++attempts;
        retries += retry ? 1 : 0;
    }
    void AddRateLimitAnswer() { ++rateLimitAnswers; }
    void AddBadLine() { ++badLines; }
    // A line whose result the results file holds already; ok: it was RSLT_OK.
    void AddAlreadyDone(bool ok)
    {
        ++alreadyDone;
        alreadyFailed += ok ? 0 : 1;
    }
    void AddLeft() { ++left; } // a line given to a lane but not sent, because the batch stopped

    int Done() const { return done; }
    int Handled() const { return done + badLines + alreadyDone; } // lines with text taken from the input
    bool AllOk() const; // every line read ran or had run with RSLT_OK

    // Latency of the nearest rank: the smallest value with at least fraction of all values
    // at or below it (0.5: median, 0.95: 95th percentile). 0 for no values.
    qint64 LatencyPercentile(double fraction) const;

    // "summary: N checks, ...; latency median X ms, p95 Y ms\n". stop: why the run ended
    // early ("interrupted", "stopped at the service's rate limit"), empty when it did not.
    // lowestPace: the lowest pace rate-limit answers brought the batch to, 0 when none did.
    QString Summary(const QString& stop, int abandoned, double lowestPace = 0) const;

    static constexpr qint64 kLatencyTableMs = 120000; // slower checks count as this

private:
    QElapsedTimer clock;
    QMap<int, int> perCode;
    std::vector<quint32> latencyCounts;
    int done = 0;
    int badLines = 0;
    int alreadyDone = 0;
    int alreadyFailed = 0;
    int left = 0;
    qint64 attempts = 0;
    qint64 retries = 0;
    qint64 rateLimitAnswers = 0;
};
