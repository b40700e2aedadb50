// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

struct BatchOptions
{
    QString input; // a file of JSON Lines, or "-" for standard input
    int concurrency = 8; // checks of one kind in flight at once
    double rate = 0; // attempts per second over the whole batch, every kind and lane; 0: no pace
    int retries = 3; // further attempts after a "try again" answer
    qint64 backoffMs = 500; // wait before the first retry; doubled per attempt, with jitter
    qint64 backoffCapMs = 30000;
    QString resumePath; // results file: lines with results there are skipped, the rest appended
    bool rerunFailed = false; // with resumePath: lines whose results there failed run again
    int giveUpAfterS = 120; // stop after only rate-limit answers for this long
};

// Runs a batch with the library set up already. Lines are read as they arrive and their
// checks started at once; each result is written as soon as it is known (in completion
// order, one JSON object per line with its "line", "hash" and "attempts"), to standard
// output or, with a resume file, appended to that. Bad lines, the progress bar (only on a
// terminal) and the summary go to standard error. SIGINT or SIGTERM: no new line is taken
// and no further attempt made, the attempts on the wire finish (a second signal abandons
// them), lines waiting for a slot or a retry are not written, and the run ends with 130.
// After only rate-limit answers for giveUpAfterS the run stops the same way, with 5.
// Otherwise 0 when every line ran (or, resumed, had run) and returned RSLT_OK, 3 when
// not, 2 when the input cannot be read, 1 when the results file cannot be used.
int RunBatch(const BatchOptions& options);
