// SPDX-License-Identifier: MIT
// vaviradur batch against the emulator at the service's pace: comparisons with a service
// latency and an account rate limit, run by the real command as a child process, and a
// long batch at zero latency for its memory. Each figure goes to a Markdown report beside
// its goal.
//   bench_batch --cli PATH --out REPORT.md [--lines 1000] [--long-lines 100000]
//
// The child's CPU time and peak memory come from wait4(), so the child is started with
// posix_spawn rather than QProcess (which reaps its children itself): POSIX only.
#include "faceemulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int kRateLimit = 20;
constexpr double kRateGoal = 0.9; // share of the limit
constexpr double kLimitAnswerGoal = 0.01; // share of requests

struct ChildRun
{
    bool ok = false;
    int exitCode = -1;
    double wallSeconds = 0;
    double cpuSeconds = 0;
    long peakRssKb = 0;
    QByteArray err;
};

// Runs program with arguments, standard output to outPath, standard error to errPath.
ChildRun Spawn(const QString& program, const QStringList& arguments, const QString& outPath, const QString& errPath)
{
    ChildRun run;
    std::vector<QByteArray> storage;
    storage.push_back(program.toLocal8Bit());
    for (const QString& argument : arguments)
        storage.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& item : storage)
        argv.push_back(item.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const QByteArray out = outPath.toLocal8Bit();
    const QByteArray err = errPath.toLocal8Bit();
    posix_spawn_file_actions_addopen(&actions, 1, out.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return run;
    int status = 0;
    rusage usage = {};
    if (wait4(pid, &status, 0, &usage) != pid)
        return run;
    run.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.ok = WIFEXITED(status);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.peakRssKb = usage.ru_maxrss;
    QFile errFile(errPath);
    if (errFile.open(QIODevice::ReadOnly))
        run.err = errFile.readAll();
    return run;
}

QByteArray CompareLines(int count)
{
    QByteArray input;
    input.reserve(count * 110);
    for (int i = 1; i <= count; ++i) {
        input += QStringLiteral("{\"check\":\"compare\",\"urlA\":\"https://127.0.0.1/img/a%1.jpg\",\"urlB\":\"https://127.0.0.1/img/b%1.jpg\"}\n")
                     .arg(i)
                     .toUtf8();
    }
    return input;
}

bool WriteInput(const QString& path, int lines)
{
    QFile file(path);
    const QByteArray input = CompareLines(lines);
    return file.open(QIODevice::WriteOnly) && file.write(input) == input.size();
}

struct Outcome
{
    int results = 0;
    int ok = 0;
    int distinctLines = 0;
    qint64 attempts = 0;
};

Outcome ReadResults(const QString& path)
{
    Outcome outcome;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return outcome;
    QSet<int> lines;
    while (!file.atEnd()) {
        const QJsonObject result = QJsonDocument::fromJson(file.readLine()).object();
        if (result.isEmpty())
            continue;
        ++outcome.results;
        outcome.ok += result.value(QLatin1String("code")).toInt(-100) == 0 ? 1 : 0;
        outcome.attempts += result.value(QLatin1String("attempts")).toInt();
        lines.insert(result.value(QLatin1String("line")).toInt());
    }
    outcome.distinctLines = lines.size();
    return outcome;
}

QString SummaryLine(const QByteArray& err)
{
    const QRegularExpression summary(QStringLiteral("^summary: .*$"), QRegularExpression::MultilineOption);
    return summary.match(QString::fromUtf8(err)).captured(0);
}

QString Mark(bool met)
{
    return met ? QStringLiteral("met") : QStringLiteral("**missed**");
}

struct Setup
{
    QString cli;
    QString dir;
    FaceEmulator* emulator = nullptr;
    QString caPath;
};

QStringList BatchArguments(const Setup& setup, const QString& input, const QStringList& extra)
{
    const EmulatorCredential credential = FaceEmulator::DefaultCredential();
    return QStringList{QStringLiteral("batch"), input, QStringLiteral("--cloud-host"), setup.emulator->CloudHost(),
                       QStringLiteral("--legacy-host"), setup.emulator->CloudHost(), QStringLiteral("--ca-file"), setup.caPath,
                       QStringLiteral("--app-id"), credential.appId, QStringLiteral("--secret-id"), credential.secretId,
                       QStringLiteral("--secret-key"), credential.secretKey}
           + extra;
}

// One paced run: lines comparisons under the given latency and the 20/s limit.
QString PacedRun(const Setup& setup, const QString& title, int minMs, int maxMs, int lines, bool* allMet)
{
    FaceEmulator& emulator = *setup.emulator;
    emulator.ClearRequests();
    emulator.ResetConnectionStats();
    emulator.SetLatency(minMs, maxMs);
    emulator.SetRateLimit(kRateLimit);
    const QString input = setup.dir + QStringLiteral("/paced.jsonl");
    *allMet = WriteInput(input, lines) && *allMet;
    const QString outPath = setup.dir + QStringLiteral("/paced-out.jsonl");
    const ChildRun run = Spawn(setup.cli,
                               BatchArguments(setup, input, {QStringLiteral("--concurrency"), QStringLiteral("16"), QStringLiteral("--rate"),
                                                             QString::number(kRateLimit)}),
                               outPath, setup.dir + QStringLiteral("/paced-err.txt"));
    const Outcome outcome = ReadResults(outPath);
    const QList<FaceEmulator::Record> records = emulator.Requests();
    int limited = 0;
    for (const FaceEmulator::Record& record : records)
        limited += record.rateLimited ? 1 : 0;
    emulator.SetRateLimit(0);
    emulator.SetLatency(0, 0);

    const double rate = run.wallSeconds > 0 ? outcome.ok / run.wallSeconds : 0;
    const double limitShare = records.isEmpty() ? 1.0 : double(limited) / records.size();
    const bool rateMet = rate >= kRateGoal * kRateLimit;
    const bool noneLost = run.ok && outcome.results == lines && outcome.distinctLines == lines && outcome.ok == lines;
    const bool limitMet = limitShare < kLimitAnswerGoal;
    *allMet = *allMet && rateMet && noneLost && limitMet;

    QString text;
    QTextStream out(&text);
    out << "### " << title << "\n\n";
    out << "| Figure | Value | Goal | |\n|---|---|---|---|\n";
    out << "| effective rate (lines OK / wall time) | " << QString::number(rate, 'f', 2) << "/s | >= "
        << QString::number(kRateGoal * kRateLimit, 'f', 1) << "/s (0.9 x " << kRateLimit << ") | " << Mark(rateMet) << " |\n";
    out << "| results / distinct lines / RSLT_OK | " << outcome.results << " / " << outcome.distinctLines << " / " << outcome.ok << " of "
        << lines << " | all, none lost or failed | " << Mark(noneLost) << " |\n";
    out << "| rate-limit answers | " << limited << " of " << records.size() << " requests ("
        << QString::number(100.0 * limitShare, 'f', 2) << " %) | < 1 % | " << Mark(limitMet) << " |\n";
    out << "| attempts | " << outcome.attempts << " | | |\n";
    out << "| connections the emulator accepted | " << emulator.HttpsConnectionStats().connections << " | 16 lanes | |\n";
    out << "| wall time | " << QString::number(run.wallSeconds, 'f', 2) << " s | >= " << QString::number(double(lines) / kRateLimit, 'f', 1)
        << " s at the limit | |\n";
    out << "| client CPU per check (user + system) | " << QString::number(1000.0 * run.cpuSeconds / qMax(1, lines), 'f', 3)
        << " ms | reported | |\n";
    out << "| client peak memory (max RSS) | " << QString::number(run.peakRssKb / 1024.0, 'f', 1) << " MiB | reported | |\n";
    out << "| exit status | " << run.exitCode << " | 0 | |\n\n";
    out << "The batch's own summary: `" << SummaryLine(run.err) << "`\n\n";
    return text;
}

// Zero latency, no limit: the child's peak memory for a short and a long batch.
QString FlatMemoryRuns(const Setup& setup, const QList<int>& sizes, bool* allMet)
{
    FaceEmulator& emulator = *setup.emulator;
    QString text;
    QTextStream out(&text);
    out << "### Memory at zero latency, `--concurrency 16`, no rate\n\n";
    out << "| Lines | Wall time | Checks/s | Client CPU per check | Peak memory (max RSS) | Connections | Results OK |\n|---|---|---|---|---|---|---|\n";
    QList<long> peaks;
    for (int lines : sizes) {
        emulator.ClearRequests();
        emulator.ResetConnectionStats();
        // The emulator keeps every request; a thread keeps that from growing with the batch.
        std::atomic<bool> running{true};
        std::thread trimmer([&] {
            while (running) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                emulator.ClearRequests();
            }
        });
        const QString input = setup.dir + QStringLiteral("/long.jsonl");
        *allMet = WriteInput(input, lines) && *allMet;
        const QString outPath = setup.dir + QStringLiteral("/long-out.jsonl");
        const ChildRun run = Spawn(setup.cli, BatchArguments(setup, input, {QStringLiteral("--concurrency"), QStringLiteral("16")}), outPath,
                                   setup.dir + QStringLiteral("/long-err.txt"));
        running = false;
        trimmer.join();
        const Outcome outcome = ReadResults(outPath);
        peaks << run.peakRssKb;
        out << "| " << lines << " | " << QString::number(run.wallSeconds, 'f', 2) << " s | "
            << QString::number(outcome.ok / qMax(0.001, run.wallSeconds), 'f', 0) << " | "
            << QString::number(1000.0 * run.cpuSeconds / qMax(1, lines), 'f', 3) << " ms | "
            << QString::number(run.peakRssKb / 1024.0, 'f', 1) << " MiB | " << emulator.HttpsConnectionStats().connections << " | "
            << outcome.ok << " of " << lines << " |\n";
        *allMet = *allMet && outcome.ok == lines;
    }
    const bool flat = peaks.size() >= 2 && peaks.last() <= peaks.first() * 1.2 + 4096;
    *allMet = *allMet && flat;
    out << "\nGoal: memory stays flat (the longest batch's peak within 20 % + 4 MiB of the shortest's): " << Mark(flat) << ".\n\n";
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("vaviradur batch against the emulator at a service's latency and rate limit"));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("cli"), QStringLiteral("The vaviradur program"), QStringLiteral("path")});
    parser.addOption({QStringLiteral("out"), QStringLiteral("The Markdown report to write"), QStringLiteral("file")});
    parser.addOption({QStringLiteral("lines"), QStringLiteral("Comparisons per paced run (default 1000)"), QStringLiteral("n"), QStringLiteral("1000")});
    parser.addOption({QStringLiteral("long-lines"), QStringLiteral("Lines of the long run at zero latency (default 100000)"), QStringLiteral("n"),
                      QStringLiteral("100000")});
    parser.process(app);
    bool linesOk = false;
    bool longOk = false;
    const int lines = parser.value(QStringLiteral("lines")).toInt(&linesOk);
    const int longLines = parser.value(QStringLiteral("long-lines")).toInt(&longOk);
    if (!parser.isSet(QStringLiteral("cli")) || !parser.isSet(QStringLiteral("out")) || !linesOk || !longOk || lines < 1 || longLines < 10)
        parser.showHelp(2);

    QTemporaryDir dir;
    FaceEmulator emulator;
    if (!dir.isValid() || !emulator.Start())
        return 1;
    Setup setup{parser.value(QStringLiteral("cli")), dir.path(), &emulator, dir.filePath(QStringLiteral("ca.pem"))};
    QFile ca(setup.caPath);
    if (!ca.open(QIODevice::WriteOnly) || ca.write(emulator.CaCertPem()) < 0)
        return 1;
    ca.close();

    bool allMet = true;
    QString report;
    QTextStream out(&report);
    out << "# Batch benchmark\n\n";
    out << "Written by `bench_batch` (`./build.sh bench`) on " << QDateTime::currentDateTimeUtc().toString(Qt::ISODate) << ", "
        << QSysInfo::prettyProductName() << ", " << QThread::idealThreadCount() << " cores. `vaviradur batch` runs as a child "
        << "process against the emulator in this one, over HTTPS on loopback; CPU and peak memory are the child's (wait4).\n\n";
    out << "## " << lines << " comparisons, `--concurrency 16 --rate " << kRateLimit << "`, emulator `--rate-limit " << kRateLimit << "`\n\n";
    out << PacedRun(setup, QStringLiteral("Latency 300 ms"), 300, 300, lines, &allMet);
    out << PacedRun(setup, QStringLiteral("Latency drawn from 200-800 ms"), 200, 800, lines, &allMet);
    out << "## Memory\n\n";
    out << FlatMemoryRuns(setup, {longLines / 10, longLines}, &allMet);
    out << (allMet ? "Every goal was met in this run.\n" : "Not every goal was met in this run; see the marks above.\n");
    out.flush();

    QFile file(parser.value(QStringLiteral("out")));
    if (!file.open(QIODevice::WriteOnly) || file.write(report.toUtf8()) < 0)
        return 1;
    QTextStream(stdout) << report;
    return allMet ? 0 : 1;
}
