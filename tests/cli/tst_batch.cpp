// SPDX-License-Identifier: MIT
// vaviradur batch as a user runs it: a separate process fed through a file or a pipe, real
// HTTPS with certificate checks against the emulator on loopback. What the emulator
// recorded (arrival times, connections, held replies) shows what the batch did.
#include "faceemulator.h"
#include "support/testcapture.h"
#include "support/testsecrets.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

#ifndef _WIN32
#include <csignal>
#endif

namespace {

const QString kAppId = TestSecrets::Of(TestSecrets::Set::Batch).appId;
const QString kSecretId = TestSecrets::Of(TestSecrets::Set::Batch).secretId;
const QString kSecretKey = TestSecrets::Of(TestSecrets::Set::Batch).secretKey;

QString Image(const QString& name)
{
    return QStringLiteral("https://127.0.0.1/img/%1.jpg").arg(name);
}

QByteArray CompareLine(const QString& a, const QString& b)
{
    return QJsonDocument(QJsonObject{{"check", "compare"}, {"urlA", Image(a)}, {"urlB", Image(b)}}).toJson(QJsonDocument::Compact);
}

QByteArray LiveLine(const QString& url)
{
    return QJsonDocument(QJsonObject{{"check", "live"}, {"url", Image(url)}}).toJson(QJsonDocument::Compact);
}

// count live lines, their images named after prefix and 1 .. count.
QByteArray LiveLines(const QString& prefix, int count)
{
    QByteArray lines;
    for (int i = 1; i <= count; ++i)
        lines += LiveLine(prefix + QString::number(i)) + '\n';
    return lines;
}

QByteArray LegacyLine(const QString& a, const QString& b)
{
    const QJsonObject body{{"appid", kAppId}, {"urlA", Image(a)}, {"urlB", Image(b)}};
    return QJsonDocument(QJsonObject{{"check", "legacy"}, {"body", body}}).toJson(QJsonDocument::Compact);
}

QByteArray Tc3Line(const QString& a, const QString& b)
{
    return QJsonDocument(QJsonObject{{"check", "compare-tc3"}, {"urlA", Image(a)}, {"urlB", Image(b)}}).toJson(QJsonDocument::Compact);
}

// The command's environment without the credentials and the configuration of the person
// running the tests: home and configuration place are empty folders of the test's own.
QProcessEnvironment CleanEnvironment()
{
    static const QTemporaryDir home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"TENCENTCLOUD_APP_ID", "TENCENTCLOUD_SECRET_ID", "TENCENTCLOUD_SECRET_KEY"})
        environment.remove(QLatin1String(name));
    environment.insert(QStringLiteral("HOME"), home.filePath(QStringLiteral("home")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("VAVIRADUR_CONFIG_DIR"), home.filePath(QStringLiteral("config/vaviradur")));
    return environment;
}

// Every line of out must be one whole JSON object: a cut or mixed line fails here.
bool ParseJsonLines(const QByteArray& out, QList<QJsonObject>* objects)
{
    objects->clear();
    if (!out.isEmpty() && !out.endsWith('\n'))
        return false;
    for (const QByteArray& line : out.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            return false;
        objects->append(document.object());
    }
    return true;
}

QList<int> LineNumbers(const QList<QJsonObject>& results)
{
    QList<int> lines;
    for (const QJsonObject& result : results)
        lines << result.value(QLatin1String("line")).toInt();
    std::sort(lines.begin(), lines.end());
    return lines;
}

QList<int> Range(int first, int last)
{
    QList<int> numbers;
    for (int i = first; i <= last; ++i)
        numbers << i;
    return numbers;
}

bool WriteFile(const QString& path, const QByteArray& content, QIODevice::OpenMode mode = QIODevice::WriteOnly)
{
    QFile file(path);
    return file.open(mode) && file.write(content) == content.size();
}

QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Sends a stop signal to the child process this test started, by its pid.
bool Interrupt(QProcess& process)
{
#ifdef _WIN32
    // A WM_CLOSE to the child's main thread, which it takes as a stop request.
    process.terminate();
    return true;
#else
    return ::kill(pid_t(process.processId()), SIGINT) == 0;
#endif
}

// The hash a result records of its line.
QString HashOf(const QByteArray& line)
{
    return QString::fromLatin1(QCryptographicHash::hash(line.trimmed(), QCryptographicHash::Sha256).toHex().left(16));
}

#ifndef _WIN32
// A word for a POSIX shell, quoted.
QString ShellWord(QString word)
{
    return QLatin1Char('\'') + word.replace(QLatin1Char('\''), QLatin1String("'\\''")) + QLatin1Char('\'');
}
#endif

int CountOf(const QList<FaceEmulator::Record>& records, const QString& urlPart)
{
    return int(std::count_if(records.begin(), records.end(),
                             [&](const FaceEmulator::Record& record) { return record.request.body.contains(urlPart.toUtf8()); }));
}

} // namespace

class tst_Batch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void lanesOfAKindInFlightAtOnce();
    void retriesWithBackoff_data();
    void retriesWithBackoff();
    void rateHeldAcrossKinds();
    void serviceLimitAnswersRetriedToTheEnd();
    void streamsFromPipe();
    void interruptWritesFinished_data();
    void interruptWritesFinished();
    void stopLeavesWaitingLinesUnsent_data();
    void stopLeavesWaitingLinesUnsent();
    void permanentLimitStopsTheRun();
    void failedResultWriteStopsTheRun();
    void progressOnTerminal_data();
    void progressOnTerminal();
    void killThenResumeGivesEachLineOnce();
    void resumeRunsChangedLinesAndRepairsCutLine();
    void resumeReadsResultsOfAnyLength();
    void resumeCountsFailedLinesAndRerunsThem();
    void resumeRefusesWhatIsNotItsResults_data();
    void resumeRefusesWhatIsNotItsResults();
    void resumeFileLockedForItsRun();

private:
    QStringList Arguments(const QString& input, const QStringList& extra = {}) const;
    // Starts the batch; the caller feeds standard input and waits.
    void Start(QProcess& process, const QStringList& arguments) const;
    bool Finish(QProcess& process, QByteArray* out, QByteArray* err, int timeoutMs = 60000) const;
    // Waits for a run that ends with status 0 and one result for each of lines 1..lines;
    // err, when given, receives its standard error (the summary).
    void FinishEveryLineOk(QProcess& process, int lines, QList<QJsonObject>* results, QByteArray* err = nullptr) const;

    FaceEmulator emulator{[] {
        FaceEmulator::Options options;
        options.credentials = {{kAppId, kSecretId, kSecretKey}};
        return options;
    }()};
    QTemporaryDir dir;
    QString caPath;
};

void tst_Batch::initTestCase()
{
    QVERIFY(QFile::exists(QStringLiteral(VAVIRADUR_CLI_PATH)));
    QVERIFY(dir.isValid());
    QVERIFY(emulator.Start());
    caPath = dir.filePath(QStringLiteral("ca.pem"));
    QVERIFY(WriteFile(caPath, emulator.CaCertPem()));
}

void tst_Batch::init()
{
    emulator.ClearRequests();
    emulator.SetScenario(QString());
    emulator.SetLatency(0, 0);
    emulator.SetRateLimit(0);
    emulator.ResetConnectionStats();
}

void tst_Batch::cleanupTestCase()
{
    emulator.Stop();
}

QStringList tst_Batch::Arguments(const QString& input, const QStringList& extra) const
{
    return QStringList{QStringLiteral("batch"), input, QStringLiteral("--cloud-host"), emulator.CloudHost(), QStringLiteral("--legacy-host"),
                       emulator.CloudHost(), QStringLiteral("--ca-file"), caPath, QStringLiteral("--app-id"), kAppId,
                       QStringLiteral("--secret-id"), kSecretId, QStringLiteral("--secret-key"), kSecretKey}
           + extra;
}

void tst_Batch::Start(QProcess& process, const QStringList& arguments) const
{
    process.setProcessEnvironment(CleanEnvironment());
    process.start(QStringLiteral(VAVIRADUR_CLI_PATH), arguments);
}

bool tst_Batch::Finish(QProcess& process, QByteArray* out, QByteArray* err, int timeoutMs) const
{
    const bool finished = process.waitForFinished(timeoutMs) && process.exitStatus() == QProcess::NormalExit;
    if (!finished && process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(10000);
    }
    *out += process.readAllStandardOutput();
    *err += process.readAllStandardError();
    TestCapture::Append(QStringLiteral("vaviradur batch stdout"), *out);
    TestCapture::Append(QStringLiteral("vaviradur batch stderr"), *err);
    return finished;
}

void tst_Batch::FinishEveryLineOk(QProcess& process, int lines, QList<QJsonObject>* results, QByteArray* err) const
{
    QByteArray out;
    QByteArray errors;
    QVERIFY(Finish(process, &out, &errors));
    if (err)
        *err = errors;
    QVERIFY2(process.exitCode() == 0, errors.constData());
    QVERIFY(ParseJsonLines(out, results));
    QCOMPARE(LineNumbers(*results), Range(1, lines));
}

// --concurrency N: N checks of each kind at the service at the same time, and no more, each
// lane on a kept connection of its own, so the whole batch used N per kind.
void tst_Batch::lanesOfAKindInFlightAtOnce()
{
    const int lanes = 4;
    QByteArray input;
    for (int i = 0; i < 3 * lanes; ++i) {
        input += CompareLine(QStringLiteral("lane%1").arg(i), QStringLiteral("hold")) + '\n';
        input += LiveLine(QStringLiteral("lane%1-hold").arg(i)) + '\n';
    }
    const QString path = dir.filePath(QStringLiteral("lanes.jsonl"));
    QVERIFY(WriteFile(path, input));
    QProcess process;
    Start(process, Arguments(path, {QStringLiteral("--concurrency"), QString::number(lanes)}));
    const auto releaseAll = qScopeGuard([this] { emulator.ReleaseHeld(); });
    for (int round = 0; round < 3; ++round) {
        QVERIFY(emulator.WaitForHeld(2 * lanes, 30000));
        QTest::qWait(200); // room for a lane too many to show itself
        QCOMPARE(emulator.HeldCount(), 2 * lanes);
        const QList<FaceEmulator::Record> records = emulator.Requests();
        QCOMPARE(records.size(), (round + 1) * 2 * lanes);
        int compares = 0;
        for (int i = round * 2 * lanes; i < records.size(); ++i)
            compares += records.at(i).verdict.action == QLatin1String("CompareFace") ? 1 : 0;
        QCOMPARE(compares, lanes);
        emulator.ReleaseHeld(2 * lanes);
    }
    QList<QJsonObject> results;
    FinishEveryLineOk(process, 6 * lanes, &results);
    if (QTest::currentTestFailed())
        return;

    QSet<int> connections;
    for (const FaceEmulator::Record& record : emulator.Requests())
        connections.insert(record.remotePort);
    QCOMPARE(connections.size(), 2 * lanes);
    QCOMPARE(emulator.HttpsConnectionStats().connections, 2 * lanes);
}

// "Try again" answers are tried again after a growing wait, rate-limit answers too (whatever
// code the library made of them); any other error is final at once.
void tst_Batch::retriesWithBackoff_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("urlPart");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("attempts");
    QTest::addColumn<int>("rateLimitAnswers");

    QTest::newRow("service-retry") << CompareLine("alice", "downloaderror") << "downloaderror" << "RSLT_RETRY" << 4 << 0;
    QTest::newRow("cloud-rate-limit") << CompareLine("alice", "ratelimit") << "ratelimit" << "RSLT_SERVICE_ERROR" << 4 << 4;
    QTest::newRow("tc3-rate-limit") << Tc3Line("bob", "ratelimit") << "ratelimit" << "RSLT_SERVICE_ERROR" << 4 << 4;
    QTest::newRow("legacy-rate-limit") << LegacyLine("carol", "ratelimit") << "ratelimit" << "RSLT_RETRY" << 4 << 4;
    QTest::newRow("no-face-is-final") << CompareLine("alice", "noface") << "noface" << "RSLT_NO_FACE" << 1 << 0;
    QTest::newRow("internal-error-is-final") << CompareLine("alice", "internalerror") << "internalerror" << "RSLT_SERVICE_ERROR" << 1 << 0;
    QTest::newRow("ok-once") << LiveLine("dora") << "dora" << "RSLT_OK" << 1 << 0;
}

void tst_Batch::retriesWithBackoff()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, urlPart);
    QFETCH(QString, name);
    QFETCH(int, attempts);
    QFETCH(int, rateLimitAnswers);

    const qint64 backoffMs = 80;
    const QString path = dir.filePath(QStringLiteral("retry.jsonl"));
    QVERIFY(WriteFile(path, line + '\n'));
    QProcess process;
    Start(process, Arguments(path, {QStringLiteral("--retries"), QStringLiteral("3"), QStringLiteral("--backoff-ms"),
                                    QString::number(backoffMs)}));
    QByteArray out;
    QByteArray err;
    QVERIFY(Finish(process, &out, &err));
    QCOMPARE(process.exitCode(), name == QLatin1String("RSLT_OK") ? 0 : 3);

    QList<QJsonObject> results;
    QVERIFY(ParseJsonLines(out, &results));
    QCOMPARE(results.size(), 1);
    QCOMPARE(results.first().value(QLatin1String("name")).toString(), name);
    QCOMPARE(results.first().value(QLatin1String("attempts")).toInt(), attempts);
    QVERIFY2(err.contains(QStringLiteral("attempts %1, retries %2, rate-limit answers %3")
                              .arg(attempts)
                              .arg(attempts - 1)
                              .arg(rateLimitAnswers)
                              .toUtf8()),
             err.constData());
    // A rate-limit answer lowered the batch's pace, and the summary says to what.
    QVERIFY2(err.contains("; pace lowered to ") == (rateLimitAnswers > 0), err.constData());

    // The service saw each attempt, and the waits between them doubled: each at least half
    // the nominal wait (the least jitter leaves), which grows 80, 160, 320 ms.
    const QList<FaceEmulator::Record> records = emulator.Requests();
    QCOMPARE(CountOf(records, urlPart), attempts);
    for (int i = 1; i < records.size(); ++i) {
        const qint64 gap = records.at(i).receivedMs - records.at(i - 1).receivedMs;
        const qint64 least = (backoffMs << (i - 1)) / 2;
        QVERIFY2(gap >= least, qPrintable(QStringLiteral("attempt %1 came %2 ms after the last, less than %3").arg(i + 1).arg(gap).arg(least)));
    }
}

// One --rate for the whole batch: checks of four kinds at once never go faster together
// than the rate, by the emulator's own clock. The rate paces the starts of the checks; a
// lane's first check also opens its connection, which may take long enough (in a build
// with sanitizers) to bunch its arrival with later ones, so those are left out of the
// per-second count, not out of the span.
void tst_Batch::rateHeldAcrossKinds()
{
    const int rate = 10;
    const int lines = 32;
    QByteArray input;
    for (int i = 0; i < lines / 4; ++i) {
        input += CompareLine(QStringLiteral("a%1").arg(i), QStringLiteral("b%1").arg(i)) + '\n';
        input += LiveLine(QStringLiteral("l%1").arg(i)) + '\n';
        input += LegacyLine(QStringLiteral("c%1").arg(i), QStringLiteral("d%1").arg(i)) + '\n';
        input += Tc3Line(QStringLiteral("e%1").arg(i), QStringLiteral("f%1").arg(i)) + '\n';
    }
    const QString path = dir.filePath(QStringLiteral("rate.jsonl"));
    QVERIFY(WriteFile(path, input));
    QProcess process;
    Start(process, Arguments(path, {QStringLiteral("--rate"), QString::number(rate), QStringLiteral("--concurrency"), QStringLiteral("2")}));
    QList<QJsonObject> results;
    FinishEveryLineOk(process, lines, &results);
    if (QTest::currentTestFailed())
        return;

    const QList<FaceEmulator::Record> records = emulator.Requests();
    QCOMPARE(records.size(), lines);
    QList<qint64> all;
    QList<qint64> warm;
    QSet<int> connections;
    QSet<QString> kinds;
    for (const FaceEmulator::Record& record : records) {
        all << record.receivedMs;
        if (connections.contains(record.remotePort))
            warm << record.receivedMs;
        connections.insert(record.remotePort);
        // Both comparisons are TC3-signed CompareFace: their image names tell them apart.
        kinds.insert(QString::fromUtf8(record.request.target) + record.verdict.action + QString::number(int(record.verdict.scheme))
                     + record.verdict.imageUrls.value(0).section(QLatin1Char('/'), -1).left(1));
    }
    QCOMPARE(kinds.size(), 4); // the four kinds ran side by side under the one rate
    std::sort(all.begin(), all.end());
    std::sort(warm.begin(), warm.end());
    // Slots are 100 ms apart: a second holds at most rate + 1 of them, and one more for jitter.
    for (int first = 0; first < warm.size(); ++first) {
        int inSecond = 0;
        for (int i = first; i < warm.size() && warm.at(i) < warm.at(first) + 1000; ++i)
            ++inSecond;
        QVERIFY2(inSecond <= rate + 2, qPrintable(QStringLiteral("%1 requests within a second").arg(inSecond)));
    }
    // 32 slots span 3.1 s; the first arrival may come late by a connection's opening.
    QVERIFY2(all.last() - all.first() >= (lines - 1) * 1000 / rate * 6 / 10, qPrintable(QString::number(all.last() - all.first())));
}

// Against the service's own limit and no --rate of the batch's: the answers past the limit
// are tried again, the pace slows down, and every line ends with its result.
void tst_Batch::serviceLimitAnswersRetriedToTheEnd()
{
    const int lines = 12;
    emulator.SetRateLimit(4);
    QByteArray input;
    for (int i = 0; i < lines; ++i)
        input += LiveLine(QStringLiteral("limited%1").arg(i)) + '\n';
    const QString path = dir.filePath(QStringLiteral("limited.jsonl"));
    QVERIFY(WriteFile(path, input));
    QProcess process;
    Start(process, Arguments(path, {QStringLiteral("--concurrency"), QStringLiteral("4"), QStringLiteral("--retries"), QStringLiteral("10"),
                                    QStringLiteral("--backoff-ms"), QStringLiteral("100")}));
    QList<QJsonObject> results;
    QByteArray err;
    FinishEveryLineOk(process, lines, &results, &err);
    if (QTest::currentTestFailed())
        return;
    int attempts = 0;
    for (const QJsonObject& result : results)
        attempts += result.value(QLatin1String("attempts")).toInt();
    int limited = 0;
    for (const FaceEmulator::Record& record : emulator.Requests())
        limited += record.rateLimited ? 1 : 0;
    QVERIFY(limited > 0);
    QCOMPARE(attempts, lines + limited);
    QVERIFY2(err.contains(QStringLiteral("rate-limit answers %1;").arg(limited).toUtf8()), err.constData());
}

// Lines are taken as they arrive: the result of the first line comes out while the input
// is still open, before the second line is even written.
void tst_Batch::streamsFromPipe()
{
    QProcess process;
    Start(process, Arguments(QStringLiteral("-")));
    QVERIFY(process.waitForStarted(30000));
    QByteArray out;
    for (int i = 1; i <= 3; ++i) {
        process.write(LiveLine(QStringLiteral("stream%1").arg(i)) + '\n');
        while (out.count('\n') < i && process.waitForReadyRead(30000))
            out += process.readAllStandardOutput();
        QCOMPARE(out.count('\n'), i);
        QCOMPARE(emulator.RequestCount(), i);
    }
    process.closeWriteChannel();
    QByteArray err;
    QVERIFY(Finish(process, &out, &err));
    QCOMPARE(process.exitCode(), 0);
    QList<QJsonObject> results;
    QVERIFY(ParseJsonLines(out, &results));
    QCOMPARE(LineNumbers(results), Range(1, 3));
}

void tst_Batch::interruptWritesFinished_data()
{
    QTest::addColumn<int>("stopSignals");
    QTest::addColumn<QList<int>>("written");
    QTest::newRow("first-signal-lets-in-flight-finish") << 1 << Range(1, 5);
    QTest::newRow("second-signal-abandons-in-flight") << 2 << Range(1, 3);
}

// A stop signal takes no new line (the input stays open with more to come), writes every
// result that is known, the summary, and ends with 130; standard output stays whole lines.
void tst_Batch::interruptWritesFinished()
{
    QFETCH(int, stopSignals);
    QFETCH(QList<int>, written);

    QProcess process;
    Start(process, Arguments(QStringLiteral("-"), {QStringLiteral("--concurrency"), QStringLiteral("4")}));
    QVERIFY(process.waitForStarted(30000));
    // Lines 4 and 5 are held by the service; lines 1 to 3 are answered.
    QByteArray input;
    for (int i = 1; i <= 3; ++i)
        input += LiveLine(QStringLiteral("quick%1").arg(i)) + '\n';
    input += CompareLine(QStringLiteral("held4"), QStringLiteral("hold")) + '\n';
    input += LiveLine(QStringLiteral("held5-hold")) + '\n';
    process.write(input);
    QByteArray out;
    while (out.count('\n') < 3 && process.waitForReadyRead(30000))
        out += process.readAllStandardOutput();
    QVERIFY(emulator.WaitForHeld(2, 30000));

    QVERIFY(Interrupt(process));
    // Lines written after the signal are never started.
    process.write(LiveLine(QStringLiteral("after-signal")) + '\n');
    if (stopSignals == 2) {
        QTest::qWait(300); // the first signal is seen before the second arrives
        QVERIFY(Interrupt(process));
    } else {
        QTest::qWait(300);
        QCOMPARE(process.state(), QProcess::Running); // waiting for the checks in flight
        emulator.ReleaseHeld();
    }
    QByteArray err;
    const bool finished = Finish(process, &out, &err);
    emulator.ReleaseHeld();
    QVERIFY2(finished, err.constData());
    QCOMPARE(process.exitCode(), 130);

    QList<QJsonObject> results;
    QVERIFY2(ParseJsonLines(out, &results), out.constData());
    QCOMPARE(LineNumbers(results), written);
    QCOMPARE(CountOf(emulator.Requests(), QStringLiteral("after-signal")), 0);
    QVERIFY2(QRegularExpression(QStringLiteral("^summary: %1 checks.*interrupted").arg(written.size()), QRegularExpression::MultilineOption)
                 .match(QString::fromUtf8(err))
                 .hasMatch(),
             err.constData());
    if (stopSignals == 2)
        QVERIFY(err.contains("2 checks in flight abandoned"));
    // The attempts of the lines on the wire count, whether they finished or were abandoned.
    QVERIFY2(err.contains("attempts 5, retries 0,"), err.constData());
}

void tst_Batch::stopLeavesWaitingLinesUnsent_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<int>("written"); // results written

    QByteArray paced;
    for (int i = 1; i <= 6; ++i)
        paced += LiveLine(QStringLiteral("paced%1").arg(i)) + '\n';
    // One slot every 2 s: lanes 2 to 4 wait for theirs when the signal comes.
    QTest::newRow("waiting-for-a-rate-slot") << paced
                                             << QStringList{QStringLiteral("--rate"), QStringLiteral("0.5"), QStringLiteral("--concurrency"), QStringLiteral("4")}
                                             << 1;
    // The retry would come 15 to 30 s later.
    QTest::newRow("waiting-in-a-backoff") << CompareLine(QStringLiteral("alice"), QStringLiteral("downloaderror")) + '\n'
                                          << QStringList{QStringLiteral("--retries"), QStringLiteral("5"), QStringLiteral("--backoff-ms"), QStringLiteral("30000")}
                                          << 0;
}

// After one stop signal only the attempts on the wire finish: a line waiting for its rate
// slot or its retry is not sent and has no result, so that --resume runs it; the run ends
// as soon as the wire is clear, not when the waits would have ended.
void tst_Batch::stopLeavesWaitingLinesUnsent()
{
    QFETCH(QByteArray, input);
    QFETCH(QStringList, extra);
    QFETCH(int, written);

    const QString path = dir.filePath(QStringLiteral("waiting.jsonl"));
    QVERIFY(WriteFile(path, input));
    QProcess process;
    Start(process, Arguments(path, extra));
    QVERIFY(process.waitForStarted(30000));
    QVERIFY(emulator.WaitForRequests(1, 30000));
    QTest::qWait(200); // the first answer is in, the other lanes wait
    QVERIFY(Interrupt(process));
    QByteArray out;
    QByteArray err;
    QVERIFY2(Finish(process, &out, &err, 10000), err.constData());
    QVERIFY2(process.exitCode() == 130, (out + err).constData());
    QList<QJsonObject> results;
    QVERIFY(ParseJsonLines(out, &results));
    QCOMPARE(results.size(), written);
    QCOMPARE(emulator.RequestCount(), 1);
    QVERIFY2(err.contains("interrupted, every check on the wire was finished"), err.constData());
}

// A service that answers nothing but its rate limit does not keep the batch for ever:
// after --give-up-after seconds of such answers it stops with status 5, the lines without
// a result left for --resume.
void tst_Batch::permanentLimitStopsTheRun()
{
    const QByteArray input = LiveLines(QStringLiteral("ratelimit-"), 6);
    const QString path = dir.filePath(QStringLiteral("limit.jsonl"));
    QVERIFY(WriteFile(path, input));
    QProcess process;
    Start(process, Arguments(path, {QStringLiteral("--give-up-after"), QStringLiteral("2"), QStringLiteral("--retries"), QStringLiteral("100"),
                                    QStringLiteral("--backoff-ms"), QStringLiteral("50"), QStringLiteral("--concurrency"), QStringLiteral("2")}));
    QByteArray out;
    QByteArray err;
    QVERIFY2(Finish(process, &out, &err, 30000), err.constData());
    QCOMPARE(process.exitCode(), 5);
    QCOMPARE(out, QByteArray()); // no line got a result
    QVERIFY2(err.contains("stopped at the service's rate limit"), err.constData());
    QVERIFY2(err.contains("nothing but its rate limit for 2 s"), err.constData());
    QVERIFY(emulator.RequestCount() >= 2);
}

// A result that cannot be written stops the run: the lines after it are not sent, and the
// run ends with 1 and says why.
void tst_Batch::failedResultWriteStopsTheRun()
{
#ifdef _WIN32
    QSKIP("needs /dev/full");
#else
    if (!QFile::exists(QStringLiteral("/dev/full")))
        QSKIP("needs /dev/full");
    const QByteArray input = LiveLines(QStringLiteral("unwritten-"), 20);
    const QString path = dir.filePath(QStringLiteral("unwritten.jsonl"));
    QVERIFY(WriteFile(path, input));
    QProcess process;
    process.setStandardOutputFile(QStringLiteral("/dev/full"));
    Start(process, Arguments(path, {QStringLiteral("--concurrency"), QStringLiteral("1")}));
    QByteArray out;
    QByteArray err;
    QVERIFY2(Finish(process, &out, &err), err.constData());
    QCOMPARE(process.exitCode(), 1);
    QVERIFY2(err.contains("cannot write a result to standard output; no further line was started"), err.constData());
    QVERIFY2(emulator.RequestCount() <= 2, qPrintable(QString::number(emulator.RequestCount()))); // 20 when it went on
#endif
}

void tst_Batch::progressOnTerminal_data()
{
    QTest::addColumn<QString>("how"); // how the input reaches the batch
    QTest::addColumn<bool>("total"); // whether the bar knows how many lines there are
    QTest::newRow("regular-file") << "file" << true;
    QTest::newRow("process-substitution") << "substitution" << false;
    QTest::newRow("named-fifo") << "fifo" << false;
}

// On a terminal (a pty made by script(1)) the bar counts the lines of a regular file only;
// a pipe is never opened or read a second time, so every line runs whatever the input is.
void tst_Batch::progressOnTerminal()
{
    QFETCH(QString, how);
    QFETCH(bool, total);
#ifdef _WIN32
    Q_UNUSED(total);
    QSKIP("a pty and a shell are POSIX");
#else
    const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
    const QString bash = QStandardPaths::findExecutable(QStringLiteral("bash"));
    if (script.isEmpty() || bash.isEmpty())
        QSKIP("script(1) and bash make the terminal");
    const int lines = 4;
    QByteArray input;
    for (int i = 1; i <= lines; ++i)
        input += LiveLine(QStringLiteral("tty%1").arg(i)) + '\n';
    const QString path = dir.filePath(QStringLiteral("tty.jsonl"));
    const QString results = dir.filePath(QStringLiteral("tty-results-%1.jsonl").arg(how));
    const QString fifo = dir.filePath(QStringLiteral("tty.fifo"));
    QFile::remove(results);
    QFile::remove(fifo);
    QVERIFY(WriteFile(path, input));
    QString source = ShellWord(path);
    QString prelude;
    if (how == QLatin1String("substitution")) {
        source = QStringLiteral("<(cat %1)").arg(ShellWord(path));
    } else if (how == QLatin1String("fifo")) {
        prelude = QStringLiteral("mkfifo %1 && { cat %2 > %1 & } && ").arg(ShellWord(fifo), ShellWord(path));
        source = ShellWord(fifo);
    }
    QStringList words;
    for (const QString& argument : Arguments(QStringLiteral("@INPUT@"), {QStringLiteral("--resume"), results}))
        words << (argument == QLatin1String("@INPUT@") ? source : ShellWord(argument));
    const QString command = prelude + ShellWord(QStringLiteral(VAVIRADUR_CLI_PATH)) + QLatin1Char(' ') + words.join(QLatin1Char(' '));
    QProcess process;
    process.setProcessEnvironment(CleanEnvironment());
    process.start(script, {QStringLiteral("-qfec"), ShellWord(bash) + QStringLiteral(" -c ") + ShellWord(command), QStringLiteral("/dev/null")});
    QByteArray out;
    QByteArray err;
    QVERIFY2(Finish(process, &out, &err, 30000), (out + err).constData());
    QVERIFY2(process.exitCode() == 0, (out + err).constData());
    QList<QJsonObject> all;
    QVERIFY(ParseJsonLines(ReadFile(results), &all));
    QCOMPARE(LineNumbers(all), Range(1, lines));
    QCOMPARE(emulator.RequestCount(), lines);
    QVERIFY2(out.contains("summary: 4 checks"), out.constData());
    // The bar was drawn on the terminal; with a total only for the regular file.
    QCOMPARE(out.contains(QStringLiteral("/%1  ").arg(lines).toUtf8()), total);
#endif
}

// A run killed outright and resumed, perhaps more than once, ends with one result per line.
void tst_Batch::killThenResumeGivesEachLineOnce()
{
    const int lines = 40;
    QByteArray input;
    for (int i = 1; i <= lines; ++i)
        input += CompareLine(QStringLiteral("k%1").arg(i), QStringLiteral("m%1").arg(i)) + '\n';
    const QString path = dir.filePath(QStringLiteral("kill.jsonl"));
    const QString results = dir.filePath(QStringLiteral("kill-results.jsonl"));
    QFile::remove(results);
    QVERIFY(WriteFile(path, input));
    emulator.SetLatency(50, 100);

    QProcess first;
    Start(first, Arguments(path, {QStringLiteral("--resume"), results, QStringLiteral("--concurrency"), QStringLiteral("4")}));
    QVERIFY(first.waitForStarted(30000));
    QTRY_VERIFY_WITH_TIMEOUT(ReadFile(results).count('\n') >= 10, 30000);
    first.kill(); // SIGKILL: nothing of the batch runs after it
    QVERIFY(first.waitForFinished(30000));
    const int before = ReadFile(results).count('\n');
    QVERIFY2(before < lines, "the batch was over before it was killed");

    QProcess second;
    Start(second, Arguments(path, {QStringLiteral("--resume"), results, QStringLiteral("--concurrency"), QStringLiteral("4")}));
    QByteArray out;
    QByteArray err;
    QVERIFY(Finish(second, &out, &err));
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(out, QByteArray()); // the results went to the file

    QList<QJsonObject> all;
    QVERIFY(ParseJsonLines(ReadFile(results), &all));
    QCOMPARE(LineNumbers(all), Range(1, lines));
    QVERIFY2(err.contains(QStringLiteral("already done").toUtf8()), err.constData());
}

// The line's hash, not its number alone, marks it done: a line changed since is run again,
// the others are not. A cut last line (a run killed mid-write) is cut off, not glued to.
void tst_Batch::resumeRunsChangedLinesAndRepairsCutLine()
{
    const QString path = dir.filePath(QStringLiteral("change.jsonl"));
    const QString results = dir.filePath(QStringLiteral("change-results.jsonl"));
    QFile::remove(results);
    QByteArray input;
    for (int i = 1; i <= 4; ++i)
        input += LiveLine(QStringLiteral("same%1").arg(i)) + '\n';
    QVERIFY(WriteFile(path, input));
    QProcess first;
    Start(first, Arguments(path, {QStringLiteral("--resume"), results}));
    QByteArray out;
    QByteArray err;
    QVERIFY(Finish(first, &out, &err));
    QCOMPARE(first.exitCode(), 0);
    QVERIFY(WriteFile(results, "{\"line\":9,\"hash\":\"00", QIODevice::Append));

    QList<QByteArray> changed = input.split('\n');
    changed[2] = LiveLine(QStringLiteral("changed3"));
    QVERIFY(WriteFile(path, changed.join('\n')));
    emulator.ClearRequests();
    QProcess second;
    Start(second, Arguments(path, {QStringLiteral("--resume"), results}));
    QVERIFY(Finish(second, &out, &err));
    QCOMPARE(second.exitCode(), 0);

    const QList<FaceEmulator::Record> records = emulator.Requests();
    QCOMPARE(records.size(), 1);
    QCOMPARE(CountOf(records, QStringLiteral("changed3")), 1);
    QList<QJsonObject> all;
    QVERIFY2(ParseJsonLines(ReadFile(results), &all), ReadFile(results).constData());
    QCOMPARE(LineNumbers(all), (QList<int>{1, 2, 3, 3, 4}));
}

// A result line of any length (a 16 MiB reply is in it twice, escaped) counts as done,
// also one written by an earlier version, and a cut last line that long is cut off, not
// glued to the next result.
void tst_Batch::resumeReadsResultsOfAnyLength()
{
    const QByteArray first = LiveLine(QStringLiteral("long1"));
    const QByteArray second = LiveLine(QStringLiteral("long2"));
    const QString path = dir.filePath(QStringLiteral("long.jsonl"));
    const QString results = dir.filePath(QStringLiteral("long-results.jsonl"));
    QVERIFY(WriteFile(path, first + '\n' + second + '\n'));
    const QByteArray reply(33 * 1024 * 1024, 'r');
    // The first as earlier versions wrote results, members in name order.
    QByteArray written = "{\"attempts\":1,\"check\":\"live\",\"code\":0,\"errorCode\":\"x\\\"y\",\"hash\":\"" + HashOf(first).toLatin1()
                         + "\",\"line\":1,\"message\":\"" + reply + "\",\"name\":\"RSLT_OK\"}\n";
    written += "{\"line\":2,\"hash\":\"" + HashOf(second).toLatin1() + "\",\"code\":0,\"attempts\":1,\"check\":\"live\",\"message\":\""
               + reply.left(5 * 1024 * 1024); // killed while writing it
    QVERIFY(WriteFile(results, written));

    QProcess process;
    Start(process, Arguments(path, {QStringLiteral("--resume"), results}));
    QByteArray out;
    QByteArray err;
    QVERIFY(Finish(process, &out, &err));
    QVERIFY2(process.exitCode() == 0, err.constData());
    QCOMPARE(emulator.RequestCount(), 1);
    QCOMPARE(CountOf(emulator.Requests(), QStringLiteral("long2")), 1);
    QList<QJsonObject> all;
    QVERIFY(ParseJsonLines(ReadFile(results), &all));
    QCOMPARE(LineNumbers(all), (QList<int>{1, 2}));
}

// A resumed run ends with the status of every line of the input, also of those done
// before: failed ones keep it at 3. --rerun-failed runs them again, and the latest result
// of a line counts.
void tst_Batch::resumeCountsFailedLinesAndRerunsThem()
{
    const QString path = dir.filePath(QStringLiteral("failed.jsonl"));
    const QString results = dir.filePath(QStringLiteral("failed-results.jsonl"));
    QFile::remove(results);
    QVERIFY(WriteFile(path, LiveLine(QStringLiteral("fine")) + '\n' + LiveLine(QStringLiteral("noface")) + '\n'));
    const QStringList resume{QStringLiteral("--resume"), results};
    struct Run
    {
        QStringList extra;
        int requests;
        const char* summary;
    };
    for (const Run& run : {Run{{}, 2, "summary: 2 checks"}, Run{{}, 0, "2 already done (1 of them failed"},
                           Run{{QStringLiteral("--rerun-failed")}, 1, "summary: 1 checks, 1 already done;"}}) {
        emulator.ClearRequests();
        QProcess process;
        Start(process, Arguments(path, resume + run.extra));
        QByteArray out;
        QByteArray err;
        QVERIFY(Finish(process, &out, &err));
        QCOMPARE(process.exitCode(), 3);
        QCOMPARE(emulator.RequestCount(), run.requests);
        QVERIFY2(err.contains(run.summary), err.constData());
    }
    QList<QJsonObject> all;
    QVERIFY(ParseJsonLines(ReadFile(results), &all));
    QCOMPARE(LineNumbers(all), (QList<int>{1, 2, 2}));
}

void tst_Batch::resumeRefusesWhatIsNotItsResults_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("error");
    QTest::newRow("the-input-itself") << "input" << "is the batch input itself";
#ifndef _WIN32
    QTest::newRow("the-input-by-a-link") << "link" << "is the batch input itself";
#endif
    QTest::newRow("a-text-file") << "text" << "line 1 of the results file";
    QTest::newRow("a-result-then-text-without-break") << "tail" << "line 2 of the results file";
    QTest::newRow("a-code-past-int") << "code" << "line 1 of the results file";
    QTest::newRow("a-folder") << "folder" << "is not a regular file";
}

// --resume takes a results file of ours or none: the input itself, a text file, a last
// line without its line break that is no cut result, or a folder is refused, left as it
// was, and nothing is sent.
void tst_Batch::resumeRefusesWhatIsNotItsResults()
{
    QFETCH(QString, kind);
    QFETCH(QString, error);
    const QByteArray input = LiveLine(QStringLiteral("foreign1")) + '\n' + LiveLine(QStringLiteral("foreign2")) + '\n';
    const QString path = dir.filePath(QStringLiteral("foreign.jsonl"));
    QVERIFY(WriteFile(path, input));
    QString results = dir.filePath(QStringLiteral("foreign-") + kind);
    QByteArray before = input;
    QFile::remove(results);
    if (kind == QLatin1String("input")) {
        results = path;
    } else if (kind == QLatin1String("link")) {
        QVERIFY(QFile::link(path, results));
    } else if (kind == QLatin1String("text")) {
        before = "notes of mine\nthe last line without its break";
        QVERIFY(WriteFile(results, before));
    } else if (kind == QLatin1String("tail")) {
        const QByteArray line = LiveLine(QStringLiteral("foreign1"));
        before = "{\"line\":1,\"hash\":\"" + HashOf(line).toLatin1() + "\",\"code\":0,\"name\":\"RSLT_OK\"}\nthe last line without its break";
        QVERIFY(WriteFile(results, before));
    } else if (kind == QLatin1String("code")) {
        // Read as an int, the code would wrap to 0 and the line count as done.
        const QByteArray line = LiveLine(QStringLiteral("foreign1"));
        before = "{\"line\":1,\"hash\":\"" + HashOf(line).toLatin1() + "\",\"code\":4294967296,\"name\":\"RSLT_OK\"}\n";
        QVERIFY(WriteFile(results, before));
    } else {
        QVERIFY(QDir().mkpath(results));
        before.clear();
    }
    QProcess process;
    Start(process, Arguments(path, {QStringLiteral("--resume"), results}));
    QByteArray out;
    QByteArray err;
    QVERIFY(Finish(process, &out, &err));
    QCOMPARE(process.exitCode(), 1);
    QVERIFY2(err.contains(error.toUtf8()), err.constData());
    QCOMPARE(emulator.RequestCount(), 0);
    QCOMPARE(ReadFile(results), before);
    QCOMPARE(ReadFile(path), input);
}

// Two runs resuming into one file at once would each run the lines the other has not
// finished: the second is refused while the first runs, and says which process holds it.
void tst_Batch::resumeFileLockedForItsRun()
{
    const QString path = dir.filePath(QStringLiteral("locked.jsonl"));
    const QString results = dir.filePath(QStringLiteral("locked-results.jsonl"));
    QFile::remove(results);
    QVERIFY(WriteFile(path, CompareLine(QStringLiteral("locked"), QStringLiteral("hold")) + '\n'));
    QProcess first;
    Start(first, Arguments(path, {QStringLiteral("--resume"), results}));
    const auto releaseAll = qScopeGuard([this] { emulator.ReleaseHeld(); });
    QVERIFY(emulator.WaitForHeld(1, 30000));

    QProcess second;
    Start(second, Arguments(path, {QStringLiteral("--resume"), results}));
    QByteArray out;
    QByteArray err;
    QVERIFY(Finish(second, &out, &err));
    QCOMPARE(second.exitCode(), 1);
    QVERIFY2(err.contains(QStringLiteral("in use by process %1 ").arg(first.processId()).toUtf8()), err.constData());

    emulator.ReleaseHeld();
    QByteArray firstOut;
    QByteArray firstErr;
    QVERIFY(Finish(first, &firstOut, &firstErr));
    QCOMPARE(first.exitCode(), 0);
    QCOMPARE(emulator.RequestCount(), 1);
    QList<QJsonObject> all;
    QVERIFY(ParseJsonLines(ReadFile(results), &all));
    QCOMPARE(LineNumbers(all), (QList<int>{1}));
}

QTEST_GUILESS_MAIN(tst_Batch)
#include "tst_batch.moc"
