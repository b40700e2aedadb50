// SPDX-License-Identifier: MIT
// The parts of a batch that need no service: the pace and its rules on a clock of the
// test's own, the summary's counts, the results file a resumed run reads, the reading of
// an input line, and the profile reader.
#include "call/callguard.h"
#include "batchline.h"
#include "batchstats.h"
#include "lanepool.h"
#include "linereader.h"
#include "profile.h"
#include "rategate.h"
#include "resumelog.h"
#include "vaviradur.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

// Checks the offline parts of a batch with Qt Test, mostly table driven: a _data slot lists rows
// and the slot of the same name fetches one row at a time and runs the code under test on it.
// Small helpers build result lines, write and read whole files, and turn a word list into calls on
// BatchStats, so a row stays a short piece of text. The tests that touch files share one temporary
// directory, which initTestCase also makes the configuration directory before the profile rows
// run. The pace test runs on a clock held in a local variable, and the lane test steers a worker
// thread with a mutex and a condition variable.
Q_DECLARE_METATYPE(BatchInputLine)

namespace {

// Sixteen lowercase hex digits, the form the resume rows accept; the same digits with capitals are
// refused there, and a four-digit hash finds nothing.
const char kHash[] = "0123456789abcdef";

// Builds one result line as the batch writes it, break included. The order line, hash, code
// matters: resumeLog() checks that this text starts with what ResumeLog::LineStart gives for the
// same three values.
QByteArray Ours(int line, int code, const char* hash = kHash)
{
    return "{\"line\":" + QByteArray::number(line) + ",\"hash\":\"" + hash + "\",\"code\":" + QByteArray::number(code)
           + ",\"name\":\"x\",\"message\":\"m\"}\n";
}

// Replaces the whole file, so nothing of an earlier, longer content is left behind it. A short
// write counts as a failure too, since the byte count must match.
bool WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A file that can't be opened gives a marker text instead of empty bytes, so it can't pass for a
// file that is there but empty.
QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// Feeds stats a few words: "ok:MS" "fail" "bad" "done-ok" "done-failed" "left" "attempt" "retry" "limit".
void Feed(BatchStats* stats, const QString& words)
{
    // Skipping empty parts makes the empty word list of the "no-checks" row feed nothing at all,
    // where a plain split would give one empty word and end in the QFAIL below.
    for (const QString& word : words.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        CheckResult result;
        if (word.startsWith(QLatin1String("ok:"))) {
            result.code = RSLT_OK;
            // The number after "ok:" may be negative or huge; the percentile rows use both to
            // reach the ends of the latency table.
            result.ms = word.mid(3).toLongLong();
            stats->Add(result);
        } else if (word == QLatin1String("fail")) {
            // No time is set here, so a failed check enters the latencies with the result's own
            // default, which the "failed-checks-count" row expects to be 0.
            result.code = RSLT_FAILED;
            stats->Add(result);
        } else if (word == QLatin1String("bad")) {
            stats->AddBadLine();
        } else if (word == QLatin1String("done-ok") || word == QLatin1String("done-failed")) {
            stats->AddAlreadyDone(word == QLatin1String("done-ok"));
        } else if (word == QLatin1String("left")) {
            stats->AddLeft();
        } else if (word == QLatin1String("attempt") || word == QLatin1String("retry")) {
            // A retry goes through the same call as a first attempt and raises both counts:
            // "attempt attempt retry" is summed up as attempts 3, retries 1.
            stats->AddAttempt(word == QLatin1String("retry"));
        } else if (word == QLatin1String("limit")) {
            stats->AddRateLimitAnswer();
        } else {
            // A misspelt word fails the row instead of being passed over, which would leave the
            // row testing less than it says.
            QFAIL(qPrintable(word));
        }
    }
}

} // namespace

// Qt Test finds the tests through the private slots and runs initTestCase first; a slot ending in
// _data is not a test but fills the table of the slot it is named after. A new test has to be
// declared here to run.
class tst_BatchParts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void rateGate_data();
    void rateGate();
    void latencyPercentile_data();
    void latencyPercentile();
    void allOk_data();
    void allOk();
    void summary_data();
    void summary();
    void resumeLog_data();
    void resumeLog();
    void batchLine_data();
    void batchLine();
    void kindsTable();
    void readJob_data();
    void readJob();
    void profile_data();
    void profile();
    void lanePoolTakesOneJobAhead();

private:
    // Lives as long as the test object and removes its files when destroyed. The resume rows write
    // a file each, while the profile rows reuse a single config.ini.
    QTemporaryDir dir;
};

// Sets the variable before any profile is read, so that the tests look in the temporary directory
// and not at the user's own configuration. A failure here keeps the other tests from running.
void tst_BatchParts::initTestCase()
{
    QVERIFY(dir.isValid());
    qputenv("VAVIRADUR_CONFIG_DIR", dir.path().toLocal8Bit());
}

// A script on the test's clock, times in ms from the start: "aT" takes a slot (never one
// that has to wait), "lT" is a rate-limit answer, "rT=X" expects the pace X per second.
void tst_BatchParts::rateGate_data()
{
    QTest::addColumn<double>("configured");
    QTest::addColumn<QString>("script");
    QTest::newRow("configured-pace-until-an-answer") << 10.0 << "r0=10 a0 a100 r5000=10";
    QTest::newRow("answer-steps-down") << 10.0 << "l0 r0=8";
    // An answer takes a fifth off the pace, and the pace then climbs by a twentieth of the
    // configured one each second. Answers at 200 and 999 ms fall within a second of the first step
    // and change nothing: 8 + 0.999 * 0.5 = 8.4995.
    QTest::newRow("burst-of-answers-counts-once") << 10.0 << "l0 l200 l999 r999=8.4995";
    // At 1000 ms the pace has climbed to 8.5, and the second answer steps down from there, not
    // from 8: 8.5 * 0.8 = 6.8.
    QTest::newRow("answer-a-second-later-steps-again") << 10.0 << "l0 l1000 r1000=6.8";
    // 8 plus two seconds at 0.5 is 9, and four seconds reach 10, where the climb ends: a minute
    // later the pace is still 10.
    QTest::newRow("recovers-linearly-to-configured") << 10.0 << "l0 r2000=9 r4000=10 r60000=10";
    QTest::newRow("floor-a-quarter-of-configured")
        << 10.0
        << "l0 l1000 l2000 l3000 l4000 l5000 l6000 l7000 l8000 l9000 l10000 l11000 l12000 l13000 l14000 l15000 r15000=2.5";
    // The pace falls to 8, then 6.8, is back at 10 by 9000 ms and falls to 8 again. The last step
    // must not replace 6.8 as the lowest, which rateGate() checks after the script.
    QTest::newRow("lowest-pace-kept-after-recovery") << 10.0 << "l0 l1000 r9000=10 l10000 r10000=8";
    QTest::newRow("never-below-a-tenth-per-second") << 0.1 << "l0 r0=0.1";
    // The floor of 0.1 must not lift a pace configured lower than that: 0.01 stays 0.01 through
    // both answers.
    QTest::newRow("configured-below-a-tenth-holds") << 0.01 << "l0 r0=0.01 l1000 r1000=0.01";
    // A configured pace of 0 means no limit, so slots one millisecond apart are given without a
    // wait and the rate reads 0.
    QTest::newRow("open-gate-stays-open") << 0.0 << "r0=0 a0 a1 a2 r500=0";
    // An open gate has no pace to step down from, so it takes the number of slots given lately:
    // five in the current second make 5 * 0.8 = 4.
    QTest::newRow("open-starts-from-this-window") << 0.0 << "a100 a100 a100 a100 a100 l100 r100=4";
    // By 1100 ms the current second holds a single slot, too few to judge by, so the ten of the
    // full second before it count: 10 * 0.8 = 8.
    QTest::newRow("open-starts-from-last-full-window") << 0.0 << "a10 a10 a10 a10 a10 a10 a10 a10 a10 a10 a1100 l1100 r1100=8";
    QTest::newRow("open-with-nothing-sent-starts-from-one") << 0.0 << "l0 r0=0.8";
    // From 4 the pace climbs by a twentieth of itself, 0.2, each second: 5 after five seconds and
    // 5.9998 at 9999 ms. Ten seconds after the answer the limit goes and the rate reads 0 again.
    QTest::newRow("open-recovers-then-opens-again") << 0.0 << "a0 a0 a0 a0 a0 l0 r5000=5 r9999=5.9998 r10000=0";
    // The answer at 500 ms comes too soon to step the pace, yet it puts off the opening. At 10000
    // ms the limit still holds, at 0.8 + 10 * 0.04 = 1.2, and it goes at 10500 ms, ten seconds
    // after that second answer.
    QTest::newRow("open-again-counts-from-the-last-answer") << 0.0 << "l0 l500 r10000=1.2 r10500=0";
}

void tst_BatchParts::rateGate()
{
    QFETCH(double, configured);
    QFETCH(QString, script);
    // The real clock is read once, only for a starting point; from here on the gate's time moves
    // when a step of the script sets it.
    const RateGate::Clock::time_point start = RateGate::Clock::now();
    RateGate::Clock::time_point at = start;
    // The gate keeps a clock that refers to the local variable, so each assignment to it below is
    // seen by the gate's next call.
    RateGate gate(configured, [&at] { return at; });
    const std::atomic<bool> abandon{false};
    double lowest = 0;
    for (const QString& step : script.split(QLatin1Char(' '))) {
        // Drops the step's letter and splits off the expected pace: "r999=8.4995" gives "999" and
        // "8.4995", while "a100" gives the time alone.
        const QStringList parts = step.mid(1).split(QLatin1Char('='));
        at = start + std::chrono::milliseconds(parts.at(0).toInt());
        switch (step.at(0).toLatin1()) {
        case 'a':
            QVERIFY(gate.Acquire(abandon));
            break;
        case 'l':
            gate.NoteRateLimited();
            // Follows the lowest pace by hand, read right after each answer because the pace only
            // climbs between answers. 0 stands for no answer yet, so the first reading is taken as
            // it is.
            lowest = lowest > 0 ? std::min(lowest, gate.CurrentRate()) : gate.CurrentRate();
            break;
        case 'r': {
            const double expected = parts.at(1).toDouble();
            // The paces are products and sums of fractions, so they are compared within a
            // millionth and not for equality.
            QVERIFY2(qAbs(gate.CurrentRate() - expected) < 1e-6, qPrintable(QStringLiteral("%1: %2").arg(step).arg(gate.CurrentRate())));
            break;
        }
        default:
            QFAIL(qPrintable(step));
        }
    }
    // In a script without any answer both sides are 0, which is also what the summary takes as a
    // pace that was not lowered.
    QCOMPARE(gate.LowestRate(), lowest);
}

void tst_BatchParts::latencyPercentile_data()
{
    QTest::addColumn<QString>("words");
    QTest::addColumn<double>("fraction");
    QTest::addColumn<qint64>("expected");
    QTest::newRow("no-checks") << "" << 0.5 << qint64(0);
    QTest::newRow("one-check") << "ok:7" << 0.95 << qint64(7);
    // The percentile is the smallest time that covers the fraction, with no averaging: half of
    // four checks is two, so the second of 1, 2, 3, 4 is the median, not 2.5.
    QTest::newRow("median-of-four-is-the-second") << "ok:4 ok:1 ok:3 ok:2" << 0.5 << qint64(2);
    QTest::newRow("median-of-five-unsorted") << "ok:50 ok:10 ok:40 ok:20 ok:30" << 0.5 << qint64(30);
    // 0.95 * 20 = 19, so the nineteenth time is the answer and the slowest one is left out.
    QTest::newRow("p95-of-twenty") << "ok:1 ok:2 ok:3 ok:4 ok:5 ok:6 ok:7 ok:8 ok:9 ok:10 ok:11 ok:12 ok:13 ok:14 ok:15 ok:16 ok:17 ok:18 ok:19 ok:20"
                                   << 0.95 << qint64(19);
    // The sorted times are 0, 0, 0, 9 and the second is 0. Were failed checks left out, the median
    // would be 9.
    QTest::newRow("failed-checks-count") << "fail fail fail ok:9" << 0.5 << qint64(0);
    QTest::newRow("below-zero-counts-as-zero") << "ok:-5" << 0.5 << qint64(0);
    QTest::newRow("past-the-table-counts-as-its-end") << "ok:99999999" << 0.5 << BatchStats::kLatencyTableMs;
    QTest::newRow("lines-not-run-do-not-count") << "bad done-ok left ok:5" << 0.5 << qint64(5);
}

void tst_BatchParts::latencyPercentile()
{
    QFETCH(QString, words);
    QFETCH(double, fraction);
    QFETCH(qint64, expected);
    BatchStats stats;
    Feed(&stats, words);
    QCOMPARE(stats.LatencyPercentile(fraction), expected);
}

void tst_BatchParts::allOk_data()
{
    QTest::addColumn<QString>("words");
    QTest::addColumn<bool>("ok");
    // Retries and rate-limit answers along the way don't spoil the result, and neither does a line
    // that an earlier run finished well.
    QTest::newRow("every-check-ok") << "ok:1 ok:2 done-ok retry limit" << true;
    QTest::newRow("one-failed") << "ok:1 fail" << false;
    QTest::newRow("a-bad-line") << "ok:1 bad" << false;
    QTest::newRow("failed-in-an-earlier-run") << "ok:1 done-failed" << false;
    QTest::newRow("a-line-left-unsent") << "ok:1 left" << false;
}

void tst_BatchParts::allOk()
{
    QFETCH(QString, words);
    QFETCH(bool, ok);
    BatchStats stats;
    Feed(&stats, words);
    QCOMPARE(stats.AllOk(), ok);
}

// The columns stop, abandoned and pace are handed to Summary() as they are: an empty stop is a run
// that went to its end, and a pace of 0 is one that was not lowered. The parts must appear in the
// text and the absent ones must not.
void tst_BatchParts::summary_data()
{
    QTest::addColumn<QString>("words");
    QTest::addColumn<QString>("stop");
    QTest::addColumn<int>("abandoned");
    QTest::addColumn<double>("pace");
    QTest::addColumn<QStringList>("parts");
    QTest::addColumn<QStringList>("absent");
    // The failure is fed first, yet RSLT_OK leads the list of codes, so the order does not come
    // from the order of the results.
    QTest::newRow("codes-best-first") << "fail ok:1 ok:2 attempt attempt retry limit" << QString() << 0 << 0.0
                                      << QStringList{QStringLiteral("summary: 3 checks; RSLT_OK 2, RSLT_FAILED 1; attempts 3, retries 1, rate-limit answers 1;")}
                                      << QStringList{QStringLiteral("already"), QStringLiteral("bad"), QStringLiteral("pace lowered")};
    QTest::newRow("earlier-results-and-bad-lines") << "ok:1 done-ok done-failed bad" << QString() << 0 << 0.0
                                                   << QStringList{QStringLiteral("summary: 1 checks, 2 already done (1 of them failed; --rerun-failed runs them again), 1 bad lines skipped;")}
                                                   << QStringList{};
    // With no failure among the earlier results the bracket about running them again is left out,
    // and with no check run the list of codes is too.
    QTest::newRow("earlier-results-all-ok") << "done-ok" << QString() << 0 << 0.0
                                            << QStringList{QStringLiteral("summary: 0 checks, 1 already done; attempts 0")} << QStringList{QStringLiteral("failed")};
    QTest::newRow("interrupted-abandoning") << "ok:1 left left" << QStringLiteral("interrupted") << 2 << 0.0
                                            << QStringList{QStringLiteral("; interrupted, 2 checks in flight abandoned, 2 waiting lines not sent;")}
                                            << QStringList{};
    QTest::newRow("stopped-with-the-wire-finished") << "ok:1" << QStringLiteral("stopped at the service's rate limit") << 0 << 0.0
                                                    << QStringList{QStringLiteral("; stopped at the service's rate limit, every check on the wire was finished;")}
                                                    << QStringList{QStringLiteral("waiting lines")};
    // Lines left over are counted, but the text speaks of them only when a reason for stopping is
    // given.
    QTest::newRow("left-unsaid-without-a-stop") << "ok:1 left" << QString() << 0 << 0.0 << QStringList{}
                                                << QStringList{QStringLiteral("waiting lines"), QStringLiteral("abandoned")};
    QTest::newRow("lowered-pace") << "limit ok:3" << QString() << 0 << 0.8
                                  << QStringList{QStringLiteral("; pace lowered to 0.80 checks/s at the lowest; latency median 3 ms, p95 3 ms\n")}
                                  << QStringList{};
}

void tst_BatchParts::summary()
{
    QFETCH(QString, words);
    QFETCH(QString, stop);
    QFETCH(int, abandoned);
    QFETCH(double, pace);
    QFETCH(QStringList, parts);
    QFETCH(QStringList, absent);
    BatchStats stats;
    Feed(&stats, words);
    const QString summary = stats.Summary(stop, abandoned, pace);
    QVERIFY2(summary.startsWith(QLatin1String("summary: ")) && summary.endsWith(QLatin1String(" ms\n")), qPrintable(summary));
    // Together with the check of its end this holds the summary to exactly one line, whatever
    // clauses were put into it.
    QCOMPARE(summary.count(QLatin1Char('\n')), 1);
    for (const QString& part : parts)
        QVERIFY2(summary.contains(part), qPrintable(summary));
    for (const QString& part : absent)
        QVERIFY2(!summary.contains(part), qPrintable(summary));
}

// What tst_batch shows through the program (a cut line repaired, results of any length,
// failed lines run again, files refused) is not repeated here: these are the reader's rows.
void tst_BatchParts::resumeLog_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("error"); // empty: it loads
    QTest::addColumn<int>("size");
    QTest::addColumn<QByteArray>("after"); // the file after loading
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("hash");
    QTest::addColumn<int>("code"); // -100: not found
    const QString hash = QLatin1String(kHash);
    // The earlier form has its members in alphabetical order, so others stand before the hash and
    // line, and an escaped quote in a value tests that strings are skipped properly on the way to
    // them.
    const QByteArray earlier = "{\"attempts\":2,\"check\":\"compare-tc3\",\"code\":-3,\"errorCode\":\"A\\\"B\",\"hash\":\"" + QByteArray(kHash)
                               + "\",\"line\":4,\"message\":\"m\"}\n";
    QTest::newRow("empty") << QByteArray() << QString() << 0 << QByteArray() << 1 << hash << -100;
    QTest::newRow("ours") << Ours(3, -2) << QString() << 1 << Ours(3, -2) << 3 << hash << -2;
    QTest::newRow("earlier-form") << earlier << QString() << 1 << earlier << 4 << hash << -3;
    QTest::newRow("last-result-counts") << Ours(1, -2) + Ours(2, 0) + Ours(1, 0) << QString() << 2 << QByteArray() << 1 << hash << 0;
    // A result belongs to a line number and a hash together: when the input line at that number
    // has changed, its old result must not be found.
    QTest::newRow("same-line-other-hash") << Ours(1, 0, "ffffffffffffffff") << QString() << 1 << QByteArray() << 1 << hash << -100;
    QTest::newRow("asked-with-a-bad-hash") << Ours(1, 0) << QString() << 1 << QByteArray() << 1 << QStringLiteral("0123") << -100;
    QTest::newRow("blank-lines") << "\n" + Ours(1, 0) + "\n\n" << QString() << 1 << QByteArray() << 1 << hash << 0;
    // An unended last line that begins like a result is taken for a write that was cut short: it
    // is removed from the file, and the results before it stay.
    QTest::newRow("cut-inside-a-result") << Ours(1, 0) + "{\"line\":2,\"hash\":\"01" << QString() << 1 << Ours(1, 0) << 2 << hash << -100;
    QTest::newRow("cut-before-the-first-member") << Ours(1, 0) + "{\"li" << QString() << 1 << Ours(1, 0) << 1 << hash << 0;
    QTest::newRow("cut-earlier-form") << Ours(1, 0) + "{\"attempts\":1,\"che" << QString() << 1 << Ours(1, 0) << 1 << hash << 0;
    // An unended last line that does not begin like a result makes the file foreign: loading is
    // refused and the tail stays, unlike in the cut rows above.
    QTest::newRow("foreign-unended-last-line") << Ours(1, 0) + "hello" << QStringLiteral("line 2 of") << 0 << Ours(1, 0) + "hello" << 1 << hash << -100;
    QTest::newRow("foreign-line") << Ours(1, 0) + "{\"check\":\"live\",\"url\":\"u\"}\n" << QStringLiteral("line 2 of") << 0 << QByteArray() << 1 << hash << -100;
    QTest::newRow("result-without-its-end") << QByteArray("{\"line\":1,\"hash\":\"0123456789abcdef\",\"code\":0,\n")
                                            << QStringLiteral("line 1 of") << 0 << QByteArray() << 1 << hash << -100;
    QTest::newRow("line-zero") << Ours(0, 0) << QStringLiteral("line 1 of") << 0 << QByteArray() << 0 << hash << -100;
    // The value is valid JSON but past 2147483647, so it must be refused and not wrapped into some
    // other code.
    QTest::newRow("code-past-an-int") << Ours(1, 0).replace("\"code\":0", "\"code\":9999999999") << QStringLiteral("line 1 of") << 0 << QByteArray() << 1
                                      << hash << -100;
    QTest::newRow("hash-in-capitals") << Ours(1, 0, "0123456789ABCDEF") << QStringLiteral("line 1 of") << 0 << QByteArray() << 1 << hash << -100;
    // The length is given because the first byte is a NUL, at which a plain literal would end and
    // leave an empty, loadable file.
    QTest::newRow("binary") << QByteArray("\x00\xff\x7f\n", 4) << QStringLiteral("line 1 of") << 0 << QByteArray() << 1 << hash << -100;
}

void tst_BatchParts::resumeLog()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, error);
    QFETCH(int, size);
    QFETCH(QByteArray, after);
    QFETCH(int, line);
    QFETCH(QString, hash);
    QFETCH(int, code);
    // Each row has a file named after its tag, so what loading does to one file can't reach
    // another row.
    const QString path = dir.filePath(QStringLiteral("results-%1.jsonl").arg(QString::fromLatin1(QTest::currentDataTag())));
    QVERIFY(WriteFile(path, content));
    const QFile input(dir.filePath(QStringLiteral("input.jsonl"))); // not open: no handle to compare
    ResumeLog log;
    QString reason;
    QCOMPARE(log.Load(path, input, &reason), error.isEmpty());
    if (!error.isEmpty()) {
        QVERIFY2(reason.contains(error) && reason.contains(QLatin1String("no result of vaviradur batch")), qPrintable(reason));
        // A refused row that names no content expects the very bytes that were written.
        QCOMPARE(ReadAll(path), after.isEmpty() ? content : after); // a refused file is left alone
        return;
    }
    QCOMPARE(log.Size(), size);
    if (!after.isEmpty())
        QCOMPARE(ReadAll(path), after);
    // Starts as the table's "not found" number, so the comparison after Find() also shows that a
    // miss leaves the caller's variable untouched.
    int found = -100;
    QCOMPARE(log.Find(line, hash, &found), code != -100);
    QCOMPARE(found, code);
    // What the batch writes, the reader finds.
    QVERIFY(Ours(line > 0 ? line : 1, code).startsWith(ResumeLog::LineStart(line > 0 ? line : 1, QLatin1String(kHash), code)));
}

void tst_BatchParts::batchLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("kind"); // empty: refused
    QTest::addColumn<QStringList>("parts"); // of the request's text, or of the reason
    QTest::newRow("compare") << QByteArray(R"({"check":"compare","urlA":"https://a/1","urlB":"https://b/2"})") << "compare"
                             << QStringList{QStringLiteral("https://a/1"), QStringLiteral("https://b/2")};
    // The members may come in any order, and one that is not known is passed over.
    QTest::newRow("compare-tc3") << QByteArray(R"({"urlB":"B","check":"compare-tc3","urlA":"A","extra":1})") << "compare-tc3"
                                 << QStringList{QStringLiteral("A"), QStringLiteral("B")};
    QTest::newRow("live") << QByteArray(R"({"check":"live","url":"https://c/3"})") << "live" << QStringList{QStringLiteral("https://c/3")};
    QTest::newRow("legacy-body-as-given") << QByteArray(R"({"check":"legacy","body":"a=1&b=2"})") << "legacy" << QStringList{QStringLiteral("a=1&b=2")};
    // A body given as an object is sent as compact JSON: the spaces of the input are gone from the
    // expected text.
    QTest::newRow("legacy-object-compact") << QByteArray(R"({"check":"legacy","body":{ "k" : [1, 2] }})") << "legacy"
                                           << QStringList{QStringLiteral("{\"k\":[1,2]}")};
    QTest::newRow("not-json") << QByteArray("{\"check\":\"live\",\"url\":\"secret-url\"") << QString() << QStringList{QStringLiteral("not JSON")};
    QTest::newRow("array") << QByteArray("[1]") << QString() << QStringList{QStringLiteral("not a JSON object")};
    QTest::newRow("empty") << QByteArray() << QString() << QStringList{QStringLiteral("not JSON")};
    QTest::newRow("binary") << QByteArray("\xff\xfe\x00{", 4) << QString() << QStringList{QStringLiteral("not JSON")};
    // The word is compared with its case, so "Compare" is no kind although its members would suit
    // one.
    QTest::newRow("unknown-kind") << QByteArray(R"({"check":"Compare","urlA":"a","urlB":"b"})") << QString() << QStringList{QStringLiteral("\"check\" must be")};
    QTest::newRow("kind-not-a-string") << QByteArray(R"({"check":1})") << QString() << QStringList{QStringLiteral("\"check\" must be")};
    QTest::newRow("compare-one-url") << QByteArray(R"({"check":"compare","urlA":"secret-url"})") << QString()
                                     << QStringList{QStringLiteral("compare needs \"urlA\" and \"urlB\"")};
    // An empty URL is refused just like a missing one, and the reason names the kind that was
    // asked for.
    QTest::newRow("compare-empty-url") << QByteArray(R"({"check":"compare-tc3","urlA":"a","urlB":""})") << QString()
                                       << QStringList{QStringLiteral("compare-tc3 needs")};
    QTest::newRow("live-url-not-a-string") << QByteArray(R"({"check":"live","url":["secret-url"]})") << QString()
                                           << QStringList{QStringLiteral("live needs a \"url\" string")};
    QTest::newRow("legacy-empty-body") << QByteArray(R"({"check":"legacy","body":""})") << QString() << QStringList{QStringLiteral("legacy needs a \"body\"")};
    QTest::newRow("legacy-number-body") << QByteArray(R"({"check":"legacy","body":15})") << QString() << QStringList{QStringLiteral("legacy needs a \"body\"")};
}

void tst_BatchParts::batchLine()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, kind);
    QFETCH(QStringList, parts);
    CheckRequest request;
    QString reason;
    QCOMPARE(ParseBatchLine(line, &request, &reason), !kind.isEmpty());
    // One loop serves both sorts of row: a refused line is judged by its reason, an accepted one
    // by the request's text.
    const QString& text = kind.isEmpty() ? reason : request.text;
    for (const QString& part : parts)
        QVERIFY2(text.contains(part), qPrintable(text));
    if (kind.isEmpty()) {
        QVERIFY2(!reason.contains(QLatin1String("secret-url")), qPrintable(reason)); // the reason never quotes the line
        return;
    }
    QCOMPARE(CheckKindWord(request.kind), kind);
    if (kind == QLatin1String("legacy"))
        QCOMPARE(request.text, parts.first()); // sent as it is, nothing added
}

// Each kind's row is reachable by its word and named wherever the kinds are listed.
void tst_BatchParts::kindsTable()
{
    CheckRequest request;
    QString refusal;
    // An unknown kind is asked for on purpose: its refusal lists the kinds, and the loop below
    // looks for each row of the table in it.
    QVERIFY(!ParseBatchLine(R"({"check":"none"})", &request, &refusal));
    for (const CheckKindRow& row : kCheckKinds) {
        CheckKind kind;
        QVERIFY2(ParseCheckKind(QLatin1String(row.word), &kind) && kind == row.kind, row.word);
        // Compares addresses, so the lookup has to return the table's own row and not a copy or
        // another row with equal members.
        QCOMPARE(&CheckKindOf(kind), &row);
        // The quotes around the word matter: without them "compare" would be found inside
        // "compare-tc3" even if it were not listed itself.
        QVERIFY2(refusal.contains(QLatin1Char('"') + QLatin1String(row.word) + QLatin1Char('"')), qPrintable(refusal));
        for (const QString& member : QString::fromLatin1(row.lineMembers).split(QStringLiteral(", ")))
            QVERIFY2(CheckKindLineMembers().contains(member), qPrintable(member));
        // A new row must fill these members too; one left null would fail here instead of when a
        // batch first uses it.
        QVERIFY(row.entry && row.makeLaneWorker && row.requestText && row.readLine);
    }
}

void tst_BatchParts::readJob_data()
{
    // A column of this type, and the QFETCH that reads it, rely on the metatype declared at the
    // top; the enum column beside it goes as an int and so needs no declaration.
    QTest::addColumn<BatchInputLine>("line");
    QTest::addColumn<int>("read"); // LineRead
    QTest::addColumn<QString>("reason"); // a part of it, for a bad line
    const auto line = [](const QByteArray& text, bool tooLong = false) { return BatchInputLine{7, text, tooLong}; };
    QTest::newRow("job") << line(" {\"check\":\"live\",\"url\":\"u\"}\r\n") << int(LineRead::Job) << QString();
    QTest::newRow("blank") << line(" \t\r\n") << int(LineRead::Blank) << QString();
    // The text is empty because a line that long is not kept. The flag has to be looked at before
    // the text, or the line would pass for a blank one.
    QTest::newRow("too-long-to-keep") << line(QByteArray(), true) << int(LineRead::Bad)
                                      << QStringLiteral("longer than %1 bytes").arg(LineReader::kMaxLineBytes);
    QTest::newRow("bad") << line("{\"check\":\"live\"}\n") << int(LineRead::Bad) << QStringLiteral("live needs");
    // One character over the limit. The line itself is well formed, so the refusal comes from the
    // check of the request's length and not from the parsing.
    const QByteArray url(CallGuard::MaxRequestTextLength + 1, 'u');
    QTest::newRow("request-the-library-refuses") << line("{\"check\":\"live\",\"url\":\"" + url + "\"}") << int(LineRead::Bad)
                                                 << QStringLiteral("which the library refuses");
}

void tst_BatchParts::readJob()
{
    QFETCH(BatchInputLine, line);
    QFETCH(int, read);
    QFETCH(QString, reason);
    BatchJob job;
    QString why;
    QCOMPARE(int(ReadJob(line, &job, &why)), read);
    if (read == int(LineRead::Bad))
        QVERIFY2(why.contains(reason), qPrintable(why));
    if (read == int(LineRead::Job)) {
        QCOMPARE(job.line, 7);
        QCOMPARE(job.hash, LineHash(line.text)); // of the line without its blanks and break
        QCOMPARE(job.request.text, QStringLiteral("u"));
    }
}

void tst_BatchParts::profile_data()
{
    QTest::addColumn<QByteArray>("ini"); // null: no configuration file
    QTest::addColumn<bool>("explicitName");
    QTest::addColumn<QString>("error"); // empty: it is read
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value"); // null: the profile has no such key
    const QString none;
    // When the profile was not named by the user, a missing file or section is no error and gives
    // a profile without values; the "named" rows show the same cases refused.
    QTest::newRow("no-file") << QByteArray() << false << QString() << "app-id" << none;
    QTest::newRow("no-file-named") << QByteArray() << true << QStringLiteral("no profile p: there is no") << QString() << none;
    QTest::newRow("no-section") << QByteArray("[other]\napp-id=1\n") << false << QString() << "app-id" << none;
    QTest::newRow("no-section-named") << QByteArray("[other]\napp-id=1\n") << true << QStringLiteral("no profile [p] in") << QString() << none;
    // Blanks around the value go, those inside it stay, and the comma, semicolon and backslash are
    // plain characters: no list, comment or escape is read from them.
    QTest::newRow("value-as-written") << QByteArray("[p]\n  app-id =  12,34;x\\y z  \n") << true << QString() << "app-id" << QStringLiteral("12,34;x\\y z");
    QTest::newRow("quotes-unwrapped") << QByteArray("[p]\nsecret-id=\"a \\\"b\\\" \\\\ c\"\n") << true << QString() << "secret-id"
                                      << QStringLiteral("a \"b\" \\ c");
    // An app-id stands before the first section and another in [q]; neither may reach [p], so the
    // key is expected to be absent.
    QTest::newRow("comments-and-other-sections") << QByteArray("; c\n# c\napp-id=1\n[p]\nsecret-id=S\n[q]\napp-id=2\n") << true << QString()
                                                 << "app-id" << none;
    QTest::newRow("crlf-lines") << QByteArray("[p]\r\napp-id=7\r\n") << true << QString() << "app-id" << QStringLiteral("7");
    // An empty app-id is kept as a key with an empty value, which differs from a missing key; an
    // empty cloud-host or credentials-file is an error instead.
    QTest::newRow("empty-app-id") << QByteArray("[p]\napp-id=\n") << true << QString() << "app-id" << QStringLiteral("");
    QTest::newRow("ca-file-beside-the-config") << QByteArray("[p]\nca-file=certs/ca.pem\n") << true << QString() << "ca-file"
                                               << QStringLiteral("certs/ca.pem");
    QTest::newRow("secret-key-refused") << QByteArray("[p]\nsecret-key=hunter2\n") << true << QStringLiteral("belongs in the profile's credentials-file")
                                        << QString() << none;
    QTest::newRow("unknown-key") << QByteArray("[p]\ncloud_host=x\n") << true << QStringLiteral("unknown key cloud_host") << QString() << none;
    QTest::newRow("empty-host") << QByteArray("[p]\ncloud-host=\n") << true << QStringLiteral("cloud-host is empty") << QString() << none;
    QTest::newRow("empty-credentials-file") << QByteArray("[p]\ncredentials-file=\n") << true << QStringLiteral("credentials-file is empty")
                                            << QString() << none;
    QTest::newRow("missing-credentials-file") << QByteArray("[p]\ncredentials-file=nowhere.ini\n") << true
                                              << QStringLiteral("cannot read the credentials-file") << QString() << none;
    QTest::newRow("neither-section-nor-key") << QByteArray("[p]\napp-id=1\njunk\n") << true << QStringLiteral("line 3 is neither") << QString() << none;
    // The whole file is checked, not just the section asked for: a broken line under [q] refuses
    // [p] as well.
    QTest::newRow("bad-line-in-another-section") << QByteArray("[p]\napp-id=1\n[q]\n=x\n") << false << QStringLiteral("line 4 is neither") << QString()
                                                 << none;
    QTest::newRow("not-utf8") << QByteArray("[p]\napp-id=\xff\n") << true << QStringLiteral("not UTF-8") << QString() << none;
    // The 14 bytes are counted out so that the NUL stays inside the data; a length taken from the
    // literal would end before it.
    QTest::newRow("nul-byte") << QByteArray("[p]\napp-id=1\0\n", 14) << true << QStringLiteral("not UTF-8") << QString() << none;
    // 4 bytes of section header and 1048576 of comment make 1048580, just over the limit.
    QTest::newRow("too-large") << QByteArray("[p]\n") + QByteArray(1 << 20, ';') << true << QStringLiteral("of up to 1048576 bytes") << QString()
                               << none;
}

void tst_BatchParts::profile()
{
    QFETCH(QByteArray, ini);
    QFETCH(bool, explicitName);
    QFETCH(QString, error);
    QFETCH(QString, key);
    QFETCH(QString, value);
    const QString path = dir.filePath(QStringLiteral("config.ini"));
    // The file is shared by the rows, so the last row's copy has to go first, or the rows without
    // a file would read it.
    QFile::remove(path);
    // Null and not merely empty decides: a row with empty bytes would still write a file.
    if (!ini.isNull())
        QVERIFY(WriteFile(path, ini));
    QCOMPARE(ConfigFilePath(), path);
    Profile profile;
    QString reason;
    QCOMPARE(ReadProfile(QStringLiteral("p"), explicitName, &profile, &reason), error.isEmpty());
    if (!error.isEmpty()) {
        QVERIFY2(reason.contains(error), qPrintable(reason));
        // The refused secret's value must not turn up in the message, which may only name the key;
        // the check runs for each refused row.
        QVERIFY2(!reason.contains(QLatin1String("hunter2")), qPrintable(reason));
        return;
    }
    QCOMPARE(profile.configPath, path);
    QCOMPARE(profile.values.contains(key), !value.isNull());
    if (key == QLatin1String("ca-file"))
        value = QDir(dir.path()).filePath(value); // relative to the file that names it
    QCOMPARE(profile.values.value(key), value.isNull() ? QString() : value);
}

// One lane: a job while it runs one is taken ahead and begun as that one ends, a third
// waits for room; the job ahead counts as in flight, and taken back it is never begun.
void tst_BatchParts::lanePoolTakesOneJobAhead()
{
    // These are declared before the pool, so they are destroyed after it: the worker refers to
    // them from the pool's thread.
    std::mutex lock;
    std::condition_variable changed;
    QList<int> begun;
    int released = 0; // jobs let finish
    // The worker notes the job and then holds the lane until as many jobs are released as have
    // begun. With one lane the n-th job therefore ends at the n-th release, and the test decides
    // when.
    LanePool pool(1, [&](LanePool::Lane&, const BatchJob& job) {
        std::unique_lock<std::mutex> guard(lock);
        begun.append(job.line);
        changed.notify_all();
        changed.wait(guard, [&] { return released >= begun.size(); });
    });
    auto job = [](int line) {
        BatchJob made;
        made.line = line;
        made.request.kind = CheckKind::Compare;
        return made;
    };
    // Waits for the worker to get that far, with a limit of 20 seconds so that a job that does not
    // begin fails the test instead of hanging it.
    auto begunCount = [&](int count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(20), [&] { return begun.size() >= count; });
    };
    auto release = [&] {
        std::lock_guard<std::mutex> guard(lock);
        ++released;
        changed.notify_all();
    };

    BatchJob first = job(1);
    // With no time to wait, this passes only if an idle lane takes the job at once.
    QVERIFY(pool.Hand(&first, std::chrono::milliseconds(0)));
    // The first job must be running before the next is handed over, or the second would not be
    // shown to wait behind a running one.
    QVERIFY(begunCount(1));
    BatchJob second = job(2);
    QVERIFY(pool.Hand(&second, std::chrono::milliseconds(0))); // taken ahead
    BatchJob third = job(3);
    QVERIFY(!pool.Hand(&third, std::chrono::milliseconds(20))); // no room
    // A refused hand-over must leave the job whole, because the same object is handed over again
    // further down.
    QCOMPARE(third.line, 3); // left as it was
    QCOMPARE(pool.InFlight(), 2);

    release(); // the first ends; the second begins without another hand-over
    QVERIFY(begunCount(2));
    QVERIFY(pool.Hand(&third, std::chrono::milliseconds(20000))); // room again
    QCOMPARE(pool.InFlight(), 2);
    // Only the job taken ahead is dropped: the second is running and goes on counting as in flight
    // until it is released.
    QCOMPARE(pool.DropWaiting(), 1); // the third, never begun
    QCOMPARE(pool.InFlight(), 1);
    release();
    QVERIFY(pool.WaitIdle(std::chrono::milliseconds(20000)));
    // Close comes before Join, and both before the last look at the list, so that no worker can
    // add to it any more.
    pool.Close();
    pool.Join();
    std::lock_guard<std::mutex> guard(lock);
    // The brackets around the list keep the macro from reading its comma as the start of another
    // argument.
    QCOMPARE(begun, (QList<int>{1, 2}));
}

// Makes a main() with an application object that needs no display. The include after it is needed
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_BatchParts)
#include "tst_batchparts.moc"
