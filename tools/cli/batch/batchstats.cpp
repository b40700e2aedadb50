// SPDX-License-Identifier: MIT
#include "batchstats.h"

#include "resultformat.h"
#include "vaviradur.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

// Tallies a batch's final results and turns them into its exit verdict and summary line. Add()
// files each latency in a one-millisecond bucket, which LatencyPercentile() later walks instead of
// sorting stored values. The clock starts with the object, so the wall time and checks/s in
// Summary() run from construction to that call.
BatchStats::BatchStats()
    : latencyCounts(size_t(kLatencyTableMs) + 1, 0)
{
    clock.start();
}

void BatchStats::Add(const CheckResult& result)
{
    ++done;
    ++perCode[result.code];
    // Clamping keeps the index inside the table: a negative time counts as 0, and 150000 ms lands
    // in the last bucket, 120000.
    ++latencyCounts[size_t(std::clamp<qint64>(result.ms, 0, kLatencyTableMs))];
}

bool BatchStats::AllOk() const
{
    // An input without lines passes too, as both sides of the last comparison are then 0.
    return badLines == 0 && alreadyFailed == 0 && left == 0 && perCode.value(RSLT_OK) == done;
}

qint64 BatchStats::LatencyPercentile(double fraction) const
{
    if (done == 0)
        return 0;
    // Ranks count from 1: with 10 results, 0.5 gives rank 5 and 0.95 gives ceil(9.5) = 10. The
    // bound keeps a fraction of 0 from asking for rank 0, which the first bucket would satisfy
    // even when empty.
    const qint64 rank = qBound<qint64>(1, qint64(std::ceil(fraction * done)), done);
    qint64 seen = 0;
    for (size_t ms = 0; ms < latencyCounts.size(); ++ms) {
        seen += latencyCounts[ms];
        if (seen >= rank)
            return qint64(ms);
    }
    return kLatencyTableMs;
}

QString BatchStats::Summary(const QString& stop, int abandoned, double lowestPace) const
{
    const double seconds = clock.elapsed() / 1000.0;
    QString summary = QStringLiteral("summary: %1 checks").arg(done);
    if (alreadyDone > 0)
        summary += alreadyFailed > 0 ? QStringLiteral(", %1 already done (%2 of them failed; --rerun-failed runs them again)").arg(alreadyDone).arg(alreadyFailed)
                                     : QStringLiteral(", %1 already done").arg(alreadyDone);
    if (badLines > 0)
        summary += QStringLiteral(", %1 bad lines skipped").arg(badLines);
    QStringList counts;
    // Codes from RSLT_OK down to RSLT_SERVICE_ERROR.
    for (auto it = perCode.end(); it != perCode.begin();) {
        // end() lies past the largest key, so step back before reading.
        --it;
        counts << QStringLiteral("%1 %2").arg(ResultCodeName(it.key())).arg(it.value());
    }
    if (!counts.isEmpty())
        summary += QStringLiteral("; ") + counts.join(QStringLiteral(", "));
    summary += QStringLiteral("; attempts %1, retries %2, rate-limit answers %3")
                   .arg(attempts)
                   .arg(retries)
                   .arg(rateLimitAnswers);
    summary += QStringLiteral("; %1 checks/s, wall %2 s").arg(seconds > 0 ? done / seconds : 0.0, 0, 'f', 1).arg(seconds, 0, 'f', 1);
    if (!stop.isEmpty()) {
        summary += abandoned > 0 ? QStringLiteral("; %1, %2 checks in flight abandoned").arg(stop).arg(abandoned)
                                 : QStringLiteral("; %1, every check on the wire was finished").arg(stop);
        if (left > 0)
            summary += QStringLiteral(", %1 waiting lines not sent").arg(left);
    }
    if (lowestPace > 0)
        summary += QStringLiteral("; pace lowered to %1 checks/s at the lowest").arg(lowestPace, 0, 'f', 2);
    summary += QStringLiteral("; latency median %1 ms, p95 %2 ms\n").arg(LatencyPercentile(0.5)).arg(LatencyPercentile(0.95));
    return summary;
}
