// SPDX-License-Identifier: MIT
#include "batch.h"

#include "resultformat.h"
#include "vaviradur.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QNetworkAccessManager>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

// Reads a whole batch into memory, turns its lines into requests, runs them on one thread per kind
// of check and prints the results in input order. Lane threads store each result in a slot fixed
// by its input position, under one lock; the calling thread prints the finished slots from the
// front and redraws the bar. Parsing has to end before the threads start, because slots and lanes
// are sized from the parsed items. The exit status and the latency summary are worked out after
// the threads are joined.
bool ParseItem(const QByteArray& line, CheckRequest* request, QString* reason)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *reason = QStringLiteral("not JSON (%1 at offset %2)").arg(parseError.errorString()).arg(parseError.offset);
        return false;
    }
    if (!document.isObject()) {
        *reason = QStringLiteral("not a JSON object");
        return false;
    }
    const QJsonObject object = document.object();
    CheckKind kind;
    if (!object.value(QLatin1String("check")).isString()
        || !ParseCheckKind(object.value(QLatin1String("check")).toString(), &kind)) {
        *reason = QStringLiteral("\"check\" must be \"compare\", \"compare-tc3\", \"live\" or \"legacy\"");
        return false;
    }
    // toString() gives an empty string for a missing or non-string member, so {"url": 5} is
    // refused just as {"url": ""} is.
    auto text = [&object](const char* name, QString* value) {
        const QJsonValue member = object.value(QLatin1String(name));
        *value = member.toString();
        return member.isString() && !value->isEmpty();
    };
    QString first;
    QString second;
    switch (kind) {
    case CheckKind::Compare:
    case CheckKind::CompareTc3:
        if (!text("urlA", &first) || !text("urlB", &second)) {
            *reason = QStringLiteral("%1 needs \"urlA\" and \"urlB\" strings").arg(CheckKindWord(kind));
            return false;
        }
        *request = CompareRequest(kind, first, second);
        return true;
    case CheckKind::Live:
        if (!text("url", &first)) {
            *reason = QStringLiteral("live needs a \"url\" string");
            return false;
        }
        *request = LiveRequest(first);
        return true;
    case CheckKind::Legacy: {
        // The body goes out as given; an object or array is sent as its compact JSON text.
        const QJsonValue body = object.value(QLatin1String("body"));
        if (body.isString() && !body.toString().isEmpty()) {
            *request = LegacyRequest(body.toString());
            return true;
        }
        if (body.isObject() || body.isArray()) {
            // QJsonDocument is built from an object or an array, not from a QJsonValue, hence the
            // two branches.
            const QJsonDocument bodyDocument = body.isObject() ? QJsonDocument(body.toObject()) : QJsonDocument(body.toArray());
            *request = LegacyRequest(QString::fromUtf8(bodyDocument.toJson(QJsonDocument::Compact)));
            return true;
        }
        *reason = QStringLiteral("legacy needs a \"body\" (a string or a JSON object)");
        return false;
    }
    }
    return false;
}

// Hours appear from 3600 s on: 3725 gives 3725 / 3600 = 1, 62 % 60 = 2 and 3725 % 60 = 5, so
// "1:02:05"; 75 gives "1:15".
QString Duration(qint64 seconds)
{
    if (seconds >= 3600)
        return QStringLiteral("%1:%2:%3").arg(seconds / 3600).arg(seconds / 60 % 60, 2, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// A one-line bar redrawn in place on a terminal; silent anywhere else.
class ProgressBar
{
public:
    explicit ProgressBar(int total)
        : total(total)
        , enabled(total > 0 && isatty(fileno(stderr)))
    {
        clock.start();
    }

    // Draws at most every 100 ms unless forced. The first call gets through because lastDraw is
    // invalid until it is started; force brings the bar back at once after Clear() has wiped it.
    void Show(int done, bool force = false)
    {
        if (!enabled || (!force && lastDraw.isValid() && lastDraw.elapsed() < 100))
            return;
        lastDraw.start();
        const double seconds = clock.elapsed() / 1000.0;
        const double rate = seconds > 0 ? done / seconds : 0;
        const int width = 30;
        // Rounds down, so the bar is full only at the end: 7 of 20 gives 7 * 30 / 20 = 10 hashes
        // and 20 dots.
        const int filled = total > 0 ? done * width / total : width;
        QString line = QStringLiteral("\r[%1%2] %3/%4  %5/s")
                           .arg(QString(filled, QLatin1Char('#')), QString(width - filled, QLatin1Char('.')))
                           .arg(done)
                           .arg(total)
                           .arg(rate, 0, 'f', 1);
        // With 13 checks left at 2 per second, 6.5 is rounded up to 7 and shown as "0:07". A zero
        // rate would divide by zero, so it shows dashes.
        if (done < total)
            line += rate > 0 ? QStringLiteral("  ETA %1").arg(Duration(qint64(std::ceil((total - done) / rate))))
                             : QStringLiteral("  ETA --:--");
        // Erases to the end of the line; otherwise the tail of a longer earlier bar would stay
        // visible.
        line += QStringLiteral("\x1b[K");
        WriteErr(line);
    }

    void Clear()
    {
        if (enabled)
            WriteErr(QStringLiteral("\r\x1b[K"));
    }

private:
    int total;
    bool enabled;
    QElapsedTimer clock;
    QElapsedTimer lastDraw;
};

} // namespace

BatchInput ParseBatch(const QByteArray& text)
{
    BatchInput input;
    const QList<QByteArray> lines = text.split('\n');
    for (int index = 0; index < lines.size(); ++index) {
        const QByteArray line = lines.at(index).trimmed();
        if (line.isEmpty())
            continue;
        BatchItem item;
        item.line = index + 1;
        QString reason;
        if (ParseItem(line, &item.request, &reason))
            input.items.append(item);
        else
            input.badLines.append({index + 1, reason});
    }
    return input;
}

qint64 LatencyPercentile(QList<qint64> ms, double fraction)
{
    if (ms.isEmpty())
        return 0;
    std::sort(ms.begin(), ms.end());
    // Ranks start at 1. The bounds keep the index valid for a fraction of 0, which would give rank
    // 0, or one above 1.
    const int rank = qBound(1, int(std::ceil(fraction * ms.size())), ms.size());
    return ms.at(rank - 1);
}

int RunBatch(const QString& path)
{
    QFile file;
    // The comma expression sets the name and then yields the result of open().
    const bool opened = path == QLatin1String("-") ? file.open(stdin, QIODevice::ReadOnly) : (file.setFileName(path), file.open(QIODevice::ReadOnly));
    if (!opened) {
        PrintError(QStringLiteral("cannot read batch file %1").arg(path));
        return 2;
    }
    // Reads to the end of the input first, so a batch from a pipe starts no check until the writer
    // closes it.
    const BatchInput input = ParseBatch(file.readAll());
    for (const auto& bad : input.badLines)
        PrintError(QStringLiteral("batch line %1: %2; skipped").arg(bad.first).arg(bad.second));

    // One lane per kind of check: each kind has a single worker in the library, so its
    // checks run one after another while the kinds run side by side.
    CreateWorkers();
    {
        // The first QNetworkAccessManager of a process registers meta-type converters;
        // two workers making their first ones at the same moment make Qt warn about a
        // double registration on standard error. One made here first settles it.
        QNetworkAccessManager settle;
    }
    const int count = input.items.size();
    // Sized once and not resized afterwards, so lanes can write by index while the printing loop
    // runs.
    std::vector<CheckResult> results(static_cast<size_t>(count));
    // vector<bool> packs several flags into one word, so even writes to different elements need
    // the lock.
    std::vector<bool> finished(static_cast<size_t>(count), false);
    int finishedCount = 0;
    std::mutex lock;
    std::condition_variable changed;
    // Holds indices into input.items by kind. They are added in ascending order, so a lane follows
    // input order, and a kind without items gets no thread.
    QMap<int, std::vector<int>> lanes;
    for (int i = 0; i < count; ++i)
        lanes[int(input.items.at(i).request.kind)].push_back(i);
    std::vector<std::thread> threads;
    for (const std::vector<int>& lane : qAsConst(lanes)) {
        // The lane's index list is copied into the thread; everything else is captured by
        // reference, so the threads must be joined before these locals go away.
        threads.emplace_back([&, lane] {
            for (int i : lane) {
                // Runs outside the lock; holding it here would make the lanes wait for one
                // another.
                CheckResult result = RunCheck(input.items.at(i).request);
                std::lock_guard<std::mutex> guard(lock);
                results[static_cast<size_t>(i)] = std::move(result);
                finished[static_cast<size_t>(i)] = true;
                ++finishedCount;
                changed.notify_all();
            }
        });
    }

    ProgressBar bar(count);
    int printed = 0;
    // printed is both the number of results written and the index of the next one due.
    while (printed < count) {
        std::vector<int> ready;
        int done = 0;
        {
            std::unique_lock<std::mutex> guard(lock);
            // Wakes when the next result in order is there, or after 100 ms so that the bar keeps
            // moving while a slow check holds back later results that are done.
            changed.wait_for(guard, std::chrono::milliseconds(100),
                             [&] { return finished[static_cast<size_t>(printed)]; });
            // Takes the unbroken run from the front: with 0, 1 and 3 finished, 0 and 1 are taken
            // and 3 waits for 2.
            for (int i = printed; i < count && finished[static_cast<size_t>(i)]; ++i)
                ready.push_back(i);
            done = finishedCount;
        }
        if (!ready.empty())
            bar.Clear();
        for (int i : ready) {
            // Needs no lock: the slot was filled before its flag was set under the lock, and it is
            // written once.
            QJsonObject object = ResultJson(results[static_cast<size_t>(i)]);
            object.insert(QStringLiteral("line"), input.items.at(i).line);
            object.insert(QStringLiteral("check"), CheckKindWord(input.items.at(i).request.kind));
            WriteOut(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)) + QLatin1Char('\n'));
        }
        printed += int(ready.size());
        bar.Show(done, !ready.empty());
    }
    // A std::thread destroyed while still joinable ends the process, so this has to come before
    // the return.
    for (std::thread& thread : threads)
        thread.join();
    bar.Clear();

    QMap<int, int> perCode;
    QList<qint64> latencies;
    for (const CheckResult& result : results) {
        ++perCode[result.code];
        latencies.append(result.ms);
    }
    QStringList counts;
    // Codes from RSLT_OK down to RSLT_SERVICE_ERROR.
    for (auto it = perCode.end(); it != perCode.begin();) {
        // Steps back before reading, since end() refers to no element; the map is sorted by code,
        // so the walk goes from the highest down.
        --it;
        counts << QStringLiteral("%1 %2").arg(ResultCodeName(it.key())).arg(it.value());
    }
    QString summary = QStringLiteral("summary: %1 checks").arg(count);
    if (!input.badLines.isEmpty())
        summary += QStringLiteral(", %1 bad lines skipped").arg(input.badLines.size());
    if (!counts.isEmpty())
        summary += QStringLiteral("; ") + counts.join(QStringLiteral(", "));
    summary += QStringLiteral("; latency median %1 ms, p95 %2 ms\n")
                   .arg(LatencyPercentile(latencies, 0.5))
                   .arg(LatencyPercentile(latencies, 0.95));
    WriteErr(summary);

    // An input without runnable or bad lines passes: value() gives 0 for an absent code, which
    // equals a count of 0.
    const bool allOk = input.badLines.isEmpty() && perCode.value(RSLT_OK) == count;
    return allOk ? 0 : 3;
}
