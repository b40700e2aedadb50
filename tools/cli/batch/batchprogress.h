// SPDX-License-Identifier: MIT
#pragma once

#include <QElapsedTimer>
#include <QString>

class QFile;

// A one-line bar on standard error, redrawn in place at most ten times a second: lines
// done, rate and time left. Only on a terminal; silent anywhere else. With a regular file
// as input its lines are counted first, in one pass that keeps none of them and leaves
// the input where it is; from a pipe or a terminal there is no total and so no time left.
// Not thread-safe.
class BatchProgress
{
public:
    explicit BatchProgress(QFile* input);

    void Show(int done);
    void Clear(); // before anything else goes to the terminal

private:
    bool enabled = false;
    bool drawn = false;
    qint64 total = 0; // lines with text in them; 0 when unknown
    QElapsedTimer clock;
    QElapsedTimer lastDraw;
};
