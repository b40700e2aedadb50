// SPDX-License-Identifier: MIT
#include "batchprogress.h"

#include "consoleoutput.h"

#include <QFile>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "consolecompat.h"
#include "filecompat.h"

namespace {

// Counts the lines with text of a regular file through its open descriptor, mapped piece
// by piece: its read position stays where it is, and the path is not opened again (it may
// have been replaced since, or be a pipe that only the batch may read).
qint64 CountLines(QFile* file)
{
    // The 0 returned here and on a failed mapping means an unknown total; Show() then leaves out
    // bar and time left.
    if (!file || file->isSequential() || FileCompat::KindOfHandle(file->handle()) != FileCompat::Kind::Regular)
        return 0;
    constexpr qint64 kPiece = 64 << 20;
    const qint64 size = file->size();
    qint64 lines = 0;
    // Kept across pieces, so a line that spans two of them counts once.
    bool blank = true;
    for (qint64 offset = 0; offset < size; offset += kPiece) {
        const qint64 length = std::min(kPiece, size - offset);
        uchar* bytes = file->map(offset, length);
        if (!bytes)
            return 0;
        for (qint64 i = 0; i < length; ++i) {
            const char c = char(bytes[i]);
            if (c == '\n') {
                lines += blank ? 0 : 1;
                blank = true;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                blank = false;
            }
        }
        file->unmap(bytes);
    }
    // Adds a last line that has no newline: "a\n \nb" gives 1 in the loop and 1 here, 2 in all.
    return lines + (blank ? 0 : 1);
}

QString Duration(qint64 seconds)
{
    if (seconds >= 3600)
        return QStringLiteral("%1:%2:%3").arg(seconds / 3600).arg(seconds / 60 % 60, 2, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

BatchProgress::BatchProgress(QFile* input)
    : enabled(ConsoleCompat::StandardErrorIsTerminal())
{
    // Without a terminal nothing is drawn, so the pass over the file is spared.
    if (enabled)
        total = CountLines(input);
    // Started after the count, so that time does not lower the rate shown.
    clock.start();
}

void BatchProgress::Show(int done)
{
    // An invalid lastDraw, as at the start and after Clear(), lets the call draw at once.
    if (!enabled || (lastDraw.isValid() && lastDraw.elapsed() < 100))
        return;
    lastDraw.start();
    const double seconds = clock.elapsed() / 1000.0;
    const double rate = seconds > 0 ? done / seconds : 0;
    QString line;
    if (total > 0) {
        const int width = 30;
        // done can pass total when the file grows after it was counted; without the limit the
        // number of dots would go negative. 45 of 60 fills 45 * 30 / 60 = 22.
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
    WriteErr(line + QStringLiteral("\x1b[K"));
    drawn = true;
}

void BatchProgress::Clear()
{
    // Also keeps escape codes out of a redirected standard error, since drawn is set only after a
    // bar was written.
    if (!drawn)
        return;
    WriteErr(QStringLiteral("\r\x1b[K"));
    drawn = false;
    // Lets the next Show() redraw without waiting out the 100 ms, so the bar returns soon after
    // other output.
    lastDraw.invalidate();
}
