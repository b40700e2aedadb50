// SPDX-License-Identifier: MIT
#pragma once

#include "checkrunner.h"

#include <QList>
#include <QString>

// One line of a batch file, parsed.
struct BatchItem
{
    int line = 0; // 1-based
    CheckRequest request;
};

struct BatchInput
{
    QList<BatchItem> items;
    QList<QPair<int, QString>> badLines; // line number, reason (never the line's text)
};

// JSON Lines: {"check":"compare"|"compare-tc3"|"live"|"legacy", "urlA", "urlB", "url", "body"}.
// Blank lines are skipped quietly.
BatchInput ParseBatch(const QByteArray& text);

// Latency of the nearest rank: the smallest value with at least fraction of all values at
// or below it (0.5: median, 0.95: 95th percentile). 0 for no values.
qint64 LatencyPercentile(QList<qint64> ms, double fraction);

// Runs a batch file ("-": standard input) with the library set up already. Results go
// to standard output as JSON Lines in input order; bad lines, the progress bar (only
// on a terminal) and the closing summary go to standard error. Returns the exit status:
// 0 when every line ran and returned RSLT_OK, 3 otherwise, 2 when the file cannot be read.
int RunBatch(const QString& path);
