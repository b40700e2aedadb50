// SPDX-License-Identifier: MIT
#include "batchprogress.h"

#include "resultformat.h"

#include <QFile>

#include <cmath>
#include <cstdio>

#include "consolecompat.h"

namespace {

// Draws a progress line on standard error, over and over in the same place. The constructor counts
// the input's lines once, and only for a terminal; Show then redraws from the number done, and
// Clear wipes the line so that other output can take its place.
qint64 CountLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    qint64 lines = 0;
    // Lines of only blanks are not counted: "a\n \nb" gives 2, the last one without a line break.
    bool blank = true;
    char buffer[1 << 16];
    qint64 got = 0;
    while ((got = file.read(buffer, sizeof buffer)) > 0) {
        for (qint64 i = 0; i < got; ++i) {
            const char c = buffer[i];
            if (c == '\n') {
                lines += blank ? 0 : 1;
                blank = true;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                blank = false;
            }
        }
    }
    return lines + (blank ? 0 : 1);
}

QString Duration(qint64 seconds)
{
    // 3725 seconds give 1:02:05, and 125 give 2:05.
    if (seconds >= 3600)
        return QStringLiteral("%1:%2:%3").arg(seconds / 3600).arg(seconds / 60 % 60, 2, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

BatchProgress::BatchProgress(const QString& inputPath)
    : enabled(ConsoleCompat::StandardErrorIsTerminal())
{
    if (enabled && !inputPath.isEmpty())
        total = CountLines(inputPath);
    // Started after the count, so that its time does not lower the rate.
    clock.start();
}

void BatchProgress::Show(int done)
{
    if (!enabled || (lastDraw.isValid() && lastDraw.elapsed() < 100))
        return;
    lastDraw.start();
    const double seconds = clock.elapsed() / 1000.0;
    const double rate = seconds > 0 ? done / seconds : 0;
    QString line;
    if (total > 0) {
        const int width = 30;
        // 45 of 120 fill 45 * 30 / 120 = 11 cells. The minimum keeps the bar within its width if
        // done passes the total.
        const int filled = int(qMin<qint64>(done, total) * width / total);
        line = QStringLiteral("\r[%1%2] %3/%4  %5/s")
                   .arg(QString(filled, QLatin1Char('#')), QString(width - filled, QLatin1Char('.')))
                   .arg(done)
                   .arg(total)
                   .arg(rate, 0, 'f', 1);
        if (done < total)
            line += rate > 0 ? QStringLiteral("  ETA %1").arg(Duration(qint64(std::ceil((total - done) / rate))))
                             : QStringLiteral("  ETA --:--");
    } else {
        line = QStringLiteral("\r%1 done  %2/s").arg(done).arg(rate, 0, 'f', 1);
    }
    // The escape clears what a longer earlier line left behind.
    WriteErr(line + QStringLiteral("\x1b[K"));
    drawn = true;
}

void BatchProgress::Clear()
{
    if (!drawn)
        return;
    WriteErr(QStringLiteral("\r\x1b[K"));
    drawn = false;
    // Lets the next Show draw at once instead of waiting out the 100 ms.
    lastDraw.invalidate();
}
