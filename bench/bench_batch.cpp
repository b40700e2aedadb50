// SPDX-License-Identifier: MIT
// vaviradur batch against the emulator at the service's pace: comparisons with a service
// latency and an account rate limit, run by the real command as a child process, and a
// long batch at zero latency for its memory. Each figure goes to a Markdown report beside
// its goal. Then checks one at a time beside a kept-alive client's floor.
//   bench_batch --cli PATH --out REPORT.md [--lines 1000] [--long-lines 100000]
//               [--sequential-lines 4000] [--turns 8] [--only-sequential]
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <curl/curl.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves the declaration of environ to the program. It is handed to posix_spawn so that the
// child inherits this process's environment.
extern char** environ;

namespace {

constexpr int kRateLimit = 20;
// At 20 requests a second the goal is 18 successful lines a second.
constexpr double kRateGoal = 0.9; // share of the limit
// The comparison is strict: of 1000 requests, 9 limited answers meet the goal and 10 miss it.
constexpr double kLimitAnswerGoal = 0.01; // share of requests

// The result of one finished child. The defaults describe a child that could not be started or
// waited for, so callers can compute with the zeros and then miss their goals.
struct ChildRun
{
    // True when the child exited by itself, whatever its status. A child killed by a signal leaves
    // this false and exitCode at -1.
    bool ok = false;
    int exitCode = -1;
    double wallSeconds = 0;
    double cpuSeconds = 0;
    // Linux gives ru_maxrss in KiB; the reports divide by 1024 for MiB.
    long peakRssKb = 0;
    QByteArray err;
};

// Runs program with arguments, standard output to outPath, standard error to errPath.
ChildRun Spawn(const QString& program, const QStringList& arguments, const QString& outPath, const QString& errPath)
{
    ChildRun run;
    // argv points into these byte arrays, so they are filled completely before the first pointer
    // is taken and must live until posix_spawn returns.
    std::vector<QByteArray> storage;
    storage.push_back(program.toLocal8Bit());
    for (const QString& argument : arguments)
        storage.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& item : storage)
        argv.push_back(item.data());
    // posix_spawn finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With standard input at end of file, the child cannot wait for the terminal or consume input
    // meant for this process.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const QByteArray out = outPath.toLocal8Bit();
    const QByteArray err = errPath.toLocal8Bit();
    // The callers reuse the same paths from run to run. O_TRUNC keeps the lines of an earlier,
    // longer run from being read as results of this one.
    posix_spawn_file_actions_addopen(&actions, 1, out.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Taken before the spawn, so the wall time includes the program's loading and start.
    // SequentialRuns later subtracts that share with a one-line run.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // posix_spawn does not search PATH, so program must be a usable path. It returns the error
    // number itself, with 0 for success.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return run;
    int status = 0;
    rusage usage = {};
    // Waits for this very child and reaps it; the usage filled in belongs to it and not to
    // children of earlier runs.
    if (wait4(pid, &status, 0, &usage) != pid)
        return run;
    run.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.ok = WIFEXITED(status);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // User and system time together, whole seconds plus microseconds: 1 s + 2 s and 500000 us +
    // 250000 us give 3.75 s.
    run.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.peakRssKb = usage.ru_maxrss;
    // Read after the child has ended, so the text is complete. If the file can't be opened, err
    // stays empty and the run still counts.
    QFile errFile(errPath);
    if (errFile.open(QIODevice::ReadOnly))
        run.err = errFile.readAll();
    return run;
}

// Builds the batch input, one JSON object per line, numbered from 1. The number goes into both
// picture names, so every line asks for a different pair.
QByteArray CompareLines(int count)
{
    QByteArray input;
    input.reserve(count * 110);
    for (int i = 1; i <= count; ++i) {
        // Both %1 marks are replaced by the single arg(i).
        input += QStringLiteral("{\"check\":\"compare\",\"urlA\":\"https://127.0.0.1/img/a%1.jpg\",\"urlB\":\"https://127.0.0.1/img/b%1.jpg\"}\n")
                     .arg(i)
                     .toUtf8();
    }
    return input;
}

// False when the file can't be opened or takes fewer bytes than given. The file object closes on
// return, which flushes it before the child is started.
bool WriteInput(const QString& path, int lines)
{
    QFile file(path);
    const QByteArray input = CompareLines(lines);
    return file.open(QIODevice::WriteOnly) && file.write(input) == input.size();
}

// Totals over a result file. results and distinctLines are kept apart because 1000 results over
// 999 distinct lines would mean one line answered twice and another lost.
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
    // An unreadable file gives zeros, which can't match the line counts the callers expect.
    if (!file.open(QIODevice::ReadOnly))
        return outcome;
    QSet<int> lines;
    while (!file.atEnd()) {
        // Reading line by line keeps a long result file out of memory. A line that isn't a JSON
        // object parses to an empty one and is skipped, so it shows up as a missing result.
        const QJsonObject result = QJsonDocument::fromJson(file.readLine()).object();
        if (result.isEmpty())
            continue;
        ++outcome.results;
        // The default of -100 matters: with toInt's usual 0, a result without a numeric code would
        // be counted as a success.
        outcome.ok += result.value(QLatin1String("code")).toInt(-100) == 0 ? 1 : 0;
        outcome.attempts += result.value(QLatin1String("attempts")).toInt();
        lines.insert(result.value(QLatin1String("line")).toInt());
    }
    outcome.distinctLines = lines.size();
    return outcome;
}

// Picks the first line starting with "summary: " out of the child's standard error.
// MultilineOption lets ^ and $ match at each line's ends; without a match the result is an empty
// string.
QString SummaryLine(const QByteArray& err)
{
    const QRegularExpression summary(QStringLiteral("^summary: .*$"), QRegularExpression::MultilineOption);
    return summary.match(QString::fromUtf8(err)).captured(0);
}

QString Mark(bool met)
{
    return met ? QStringLiteral("met") : QStringLiteral("**missed**");
}

// What the sections share. The emulator is borrowed from main, which keeps it alive until the last
// section has run.
struct Setup
{
    QString cli;
    QString dir;
    FaceEmulator* emulator = nullptr;
    QString caPath;
};

// Builds the command line common to all runs: both host options point to the emulator, and the
// credential is the emulator's default one. The options of the particular run follow at the end.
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
    // Records and connection counts are read after the run, so what earlier runs left must go
    // first.
    emulator.ClearRequests();
    emulator.ResetConnectionStats();
    emulator.SetLatency(minMs, maxMs);
    emulator.SetRateLimit(kRateLimit);
    const QString input = setup.dir + QStringLiteral("/paced.jsonl");
    *allMet = WriteInput(input, lines) && *allMet;
    const QString outPath = setup.dir + QStringLiteral("/paced-out.jsonl");
    // Sixteen lanes at 300 ms could finish about 53 checks a second, and at the 500 ms mean of
    // 200-800 ms about 32. Both exceed 20, so the --rate option and not the concurrency should set
    // the pace.
    const ChildRun run = Spawn(setup.cli,
                               BatchArguments(setup, input, {QStringLiteral("--concurrency"), QStringLiteral("16"), QStringLiteral("--rate"),
                                                             QString::number(kRateLimit)}),
                               outPath, setup.dir + QStringLiteral("/paced-err.txt"));
    const Outcome outcome = ReadResults(outPath);
    const QList<FaceEmulator::Record> records = emulator.Requests();
    int limited = 0;
    for (const FaceEmulator::Record& record : records)
        limited += record.rateLimited ? 1 : 0;
    // The emulator is shared with the later sections, which expect no limit and no latency.
    emulator.SetRateLimit(0);
    emulator.SetLatency(0, 0);

    // Only successful lines count, so quick failures can't raise the rate: 1000 lines in 52 s give
    // 19.2/s. A child that failed to start has zero wall time and gets rate 0.
    const double rate = run.wallSeconds > 0 ? outcome.ok / run.wallSeconds : 0;
    // A run that sent no requests is given the full share, so it misses the goal instead of
    // passing for want of data.
    const double limitShare = records.isEmpty() ? 1.0 : double(limited) / records.size();
    const bool rateMet = rate >= kRateGoal * kRateLimit;
    // The three counts are checked together: a total alone could hide a lost line behind a
    // duplicate, and the distinct lines alone could hide failed checks.
    const bool noneLost = run.ok && outcome.results == lines && outcome.distinctLines == lines && outcome.ok == lines;
    const bool limitMet = limitShare < kLimitAnswerGoal;
    *allMet = *allMet && rateMet && noneLost && limitMet;

    // A QTextStream on a QString appends to it directly, so text is complete at the return though
    // the stream still exists.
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
    // The shortest time the limit allows, for comparison: 1000 lines at 20/s need 50.0 s.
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
    // Kept in the order of sizes. The test below takes the first as the shortest batch and the
    // last as the longest, so the caller must pass the sizes in ascending order.
    QList<long> peaks;
    for (int lines : sizes) {
        emulator.ClearRequests();
        emulator.ResetConnectionStats();
        // The emulator keeps every request; a thread keeps that from growing with the batch.
        std::atomic<bool> running{true};
        // The thread holds references to running and emulator, so it must be joined before running
        // goes out of scope at the end of this pass.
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
        // Cleared before join, or the thread would loop forever. The join may wait out a sleep of
        // 200 ms, but the child's wall time is already taken.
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
    // In KiB: a first peak of 20000 allows 20000 x 1.2 + 4096 = 28096 for the last. With fewer
    // than two sizes there is nothing to compare, and the goal counts as missed.
    const bool flat = peaks.size() >= 2 && peaks.last() <= peaks.first() * 1.2 + 4096;
    *allMet = *allMet && flat;
    out << "\nGoal: memory stays flat (the longest batch's peak within 20 % + 4 MiB of the shortest's): " << Mark(flat) << ".\n\n";
    return text;
}

// Sequential checks: vaviradur batch --concurrency 1 against the emulator at zero latency,
// taking turns with a floor client that posts the same requests, byte for byte (the same
// target, headers and body, so their signatures verify), on one kept-alive libcurl easy
// handle (TCP_NODELAY, the certificate checked against the emulator's CA).
class FloorClient
{
public:
    FloorClient(const QString& baseUrl, const QString& caPath)
        : base(baseUrl.toUtf8())
        , ca(caPath.toLocal8Bit())
        , easy(curl_easy_init())
    {
    }
    // Closes the kept connection along with the handle.
    ~FloorClient() { curl_easy_cleanup(easy); }
    // A copy would hold the same curl handle and clean it up a second time.
    FloorClient(const FloorClient&) = delete;
    FloorClient& operator=(const FloorClient&) = delete;

    // Posts each request once; the number that came back 200.
    int Post(const QList<FaceEmulator::Record>& records)
    {
        int ok = 0;
        for (const FaceEmulator::Record& record : records) {
            const EmulatorRequest& request = record.request;
            // Built anew for each request, since the recorded headers belong to that request.
            // curl_slist_append copies the text, so the temporary strings below may go at once.
            curl_slist* headers = nullptr;
            for (const auto& header : request.headers) {
                // libcurl states the length itself, and offers the encodings it then decodes.
                if (header.first.compare("content-length", Qt::CaseInsensitive) == 0
                    || header.first.compare("accept-encoding", Qt::CaseInsensitive) == 0)
                    continue;
                headers = curl_slist_append(headers, (header.first + ": " + header.second).constData());
            }
            // A name without a value removes the header. Otherwise libcurl may announce a larger
            // body with Expect: 100-continue and wait for the server's go-ahead, which would add
            // to the floor's time.
            headers = curl_slist_append(headers, "Expect:");
            const QByteArray url = base + request.target;
            // Take appends, so the previous reply must be dropped or its "Score" would vouch for
            // this request too.
            reply.clear();
            // The options are set again for each request, but on the same handle; that is what
            // lets libcurl reuse the open connection.
            curl_easy_setopt(easy, CURLOPT_URL, url.constData());
            // Keeps libcurl from using signals, which suit a process with several threads badly.
            curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
            curl_easy_setopt(easy, CURLOPT_CAINFO, ca.constData());
            // Drops any built-in certificate directory, so that CAINFO alone names the trusted CA.
            curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
            // The value 2 asks for the certificate to match the host name in the URL.
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate"); // as the batch's requests offer
            // Stated explicitly so that libcurl does not look for a terminating zero to find the
            // body's end. The option takes a curl_off_t, and the variadic call would not convert
            // another type.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
            // libcurl does not copy this body. It stays valid because records holds the request
            // until the transfer is over.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.constData());
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &FloorClient::Take);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
            long status = 0;
            // Status 200 is not enough: the decoded body must contain "Score" as well, so an error
            // reported inside a 200 reply is not counted.
            if (curl_easy_perform(easy) == CURLE_OK && curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK
                && status == 200 && reply.contains("\"Score\""))
                ++ok;
            // The handle refers to this list during the transfer, so it is freed after
            // curl_easy_perform. The next request sets a new list before the handle is used again.
            curl_slist_free_all(headers);
        }
        return ok;
    }

private:
    // libcurl's write callback, static because a C callback has no object; the buffer comes in
    // through user. One reply may arrive in several pieces. Returning anything but the full size
    // would make libcurl abort the transfer.
    static size_t Take(char* data, size_t size, size_t count, void* user)
    {
        static_cast<QByteArray*>(user)->append(data, int(size * count));
        return size * count;
    }

    const QByteArray base;
    const QByteArray ca;
    CURL* const easy;
    QByteArray reply;
};

// CPU time of the calling thread so far; callers take the difference of two readings.
// RUSAGE_THREAD, a Linux extension, leaves out the emulator's threads, which RUSAGE_SELF would
// include as they live in this process.
double ThreadCpuSeconds()
{
    rusage usage = {};
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The raw figures of one turn. They are collected first and evaluated after the last turn, so the
// report's arithmetic doesn't fall between measurements.
struct SequentialTurn
{
    int lines = 0;
    ChildRun batch;
    ChildRun start; // a batch of one line: what a run costs besides its checks
    int batchOk = 0; // results with RSLT_OK
    int connections = 0; // the emulator accepted during the batch
    double floorWall = 0, floorCpu = 0; // seconds, over all its posts
    int floorOk = 0, floorPosts = 0;
};

// What one check costs beyond a run's start: (the run - a one-line run) / (lines - 1).
double PerCheck(double run, double start, int lines)
{
    // The one-line run contains a check itself, hence lines - 1: 1.10 s for 100 lines and 0.11 s
    // for one give 0.99 / 99 = 10 ms. With a single line there is nothing to subtract, and the
    // whole run is returned.
    return lines > 1 ? (run - start) / (lines - 1) : run;
}

QString SequentialRuns(const Setup& setup, int lines, int turns, bool* allMet)
{
    FaceEmulator& emulator = *setup.emulator;
    // 4000 lines over 8 turns make 500 each; a remainder is dropped. Two is the least for which
    // PerCheck can subtract the start.
    const int perTurn = std::max(2, lines / turns);
    const QString input = setup.dir + QStringLiteral("/sequential.jsonl");
    const QString single = setup.dir + QStringLiteral("/single.jsonl");
    *allMet = WriteInput(input, perTurn) && WriteInput(single, 1) && *allMet;
    const QStringList sequential{QStringLiteral("--concurrency"), QStringLiteral("1")};
    // Made once, outside the loop, so that its connection can last through all turns.
    FloorClient floor(QStringLiteral("https://") + emulator.CloudHost(), setup.caPath);
    std::vector<SequentialTurn> runs;
    for (int turn = 0; turn < turns; ++turn) {
        SequentialTurn run;
        run.lines = perTurn;
        emulator.ClearRequests();
        // Repeated in every turn, so the start cost is taken under much the same load as the batch
        // it is subtracted from.
        run.start = Spawn(setup.cli, BatchArguments(setup, single, sequential), setup.dir + QStringLiteral("/single-out.jsonl"),
                          setup.dir + QStringLiteral("/single-err.txt"));
        // Without this the one-line run's request would be among the records the floor posts, and
        // its connection among the batch's.
        emulator.ClearRequests();
        emulator.ResetConnectionStats();
        const QString outPath = setup.dir + QStringLiteral("/sequential-out.jsonl");
        run.batch = Spawn(setup.cli, BatchArguments(setup, input, sequential), outPath, setup.dir + QStringLiteral("/sequential-err.txt"));
        run.batchOk = ReadResults(outPath).ok;
        // Read before the floor posts anything, because the floor's connection goes to the same
        // emulator.
        run.connections = emulator.HttpsConnectionStats().connections;
        // Taken as a list of its own before the emulator's records are cleared; the floor posts
        // from it.
        const QList<FaceEmulator::Record> records = emulator.Requests();
        emulator.ClearRequests();
        if (turn == 0 && !records.isEmpty())
            floor.Post({records.first()}); // the floor's connection and TLS session, made once
        emulator.ClearRequests();
        // The CPU readings enclose the wall clock readings, and nothing but Post runs between the
        // two clock readings.
        const double cpuBefore = ThreadCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        run.floorOk = floor.Post(records);
        run.floorWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        run.floorCpu = ThreadCpuSeconds() - cpuBefore;
        run.floorPosts = records.size();
        emulator.ClearRequests();
        runs.push_back(run);
    }

    QString text;
    QTextStream out(&text);
    out << "### " << perTurn << " comparisons per turn, " << turns << " turns\n\n";
    out << "Each turn: a one-line batch (what a run costs besides its checks), the batch of " << perTurn
        << " lines, then the floor posting the requests that batch sent. A check's cost is the batch's time less the "
           "one-line batch's, over the lines less one.\n\n";
    out << "| Turn | Batch wall per check | Floor wall per check | Ratio | Batch CPU per check | Floor CPU per check | Batch run (whole) | "
           "One-line run | Connections | Results OK |\n|---|---|---|---|---|---|---|---|---|---|\n";
    double batchWall = 0, batchCpu = 0, floorWall = 0, floorCpu = 0;
    int floorPosts = 0;
    bool allOk = true;
    std::vector<double> ratios;
    auto ms = [](double seconds) { return QString::number(1000.0 * seconds, 'f', 3) + QStringLiteral(" ms"); };
    for (size_t i = 0; i < runs.size(); ++i) {
        const SequentialTurn& run = runs[i];
        const double wall = PerCheck(run.batch.wallSeconds, run.start.wallSeconds, run.lines);
        const double cpu = PerCheck(run.batch.cpuSeconds, run.start.cpuSeconds, run.lines);
        const double fWall = run.floorWall / std::max(1, run.floorPosts);
        const double fCpu = run.floorCpu / std::max(1, run.floorPosts);
        // batchWall and batchCpu add up averages per check, while floorWall and floorCpu add up
        // whole seconds. That is why the former are divided by the number of turns below and the
        // latter by the number of posts.
        batchWall += wall;
        batchCpu += cpu;
        floorWall += run.floorWall;
        floorCpu += run.floorCpu;
        floorPosts += run.floorPosts;
        ratios.push_back(wall / std::max(1e-9, fWall));
        // The last condition also asks for exactly one request per line: a batch that repeated a
        // request would record more posts than lines, and the two sides would no longer have done
        // the same work.
        allOk = allOk && run.batch.ok && run.batch.exitCode == 0 && run.batchOk == run.lines && run.floorOk == run.floorPosts
                && run.floorPosts == run.lines;
        out << "| " << (i + 1) << " | " << ms(wall) << " | " << ms(fWall) << " | " << QString::number(wall / std::max(1e-9, fWall), 'f', 2)
            << " x | " << ms(cpu) << " | " << ms(fCpu) << " | " << QString::number(run.batch.wallSeconds, 'f', 3) << " s | "
            << QString::number(run.start.wallSeconds, 'f', 3) << " s | " << run.connections << " | " << run.batchOk << " of " << run.lines
            << " (floor " << run.floorOk << " of " << run.floorPosts << ") |\n";
    }
    const double n = std::max<size_t>(1, runs.size());
    const double wall = batchWall / n;
    const double floorPer = floorWall / std::max(1, floorPosts);
    const double ratio = wall / std::max(1e-9, floorPer);
    // The median turn: a burst of load on the shared machine moves one turn, not the figure.
    std::sort(ratios.begin(), ratios.end());
    // The two indices meet for an odd count and straddle the middle for an even one: 7 ratios use
    // index 3 twice, 8 ratios average indices 3 and 4.
    const double median = ratios.empty() ? 0 : (ratios[(ratios.size() - 1) / 2] + ratios[ratios.size() / 2]) / 2;
    const bool met = allOk && median <= 2.0;
    *allMet = *allMet && met;
    out << "| all | " << ms(wall) << " | " << ms(floorPer) << " | " << QString::number(ratio, 'f', 2) << " x (median turn "
        << QString::number(median, 'f', 2) << " x) | " << ms(batchCpu / n) << " | " << ms(floorCpu / std::max(1, floorPosts)) << " | | | | "
        << (allOk ? "all" : "**not all**") << " |\n\n";
    out << "Goal: a sequential batch check within 2 x the keep-alive floor's wall time, in the median turn: " << Mark(met) << " ("
        << QString::number(median, 'f', 2) << " x; over all turns " << QString::number(ratio, 'f', 2)
        << " x). CPU is the batch child's (wait4) and the floor thread's (getrusage); the emulator's own work, shared by both, is in "
           "neither.\n\n";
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
    parser.addOption({QStringLiteral("sequential-lines"), QStringLiteral("Comparisons of the sequential runs, over all turns (default 4000)"),
                      QStringLiteral("n"), QStringLiteral("4000")});
    parser.addOption({QStringLiteral("turns"), QStringLiteral("Turns the sequential batch and its floor take (default 8)"), QStringLiteral("n"),
                      QStringLiteral("8")});
    parser.addOption({QStringLiteral("only-sequential"), QStringLiteral("Run the sequential section alone")});
    parser.process(app);
    bool linesOk = false;
    bool longOk = false;
    bool sequentialOk = false;
    bool turnsOk = false;
    const int lines = parser.value(QStringLiteral("lines")).toInt(&linesOk);
    const int longLines = parser.value(QStringLiteral("long-lines")).toInt(&longOk);
    const int sequentialLines = parser.value(QStringLiteral("sequential-lines")).toInt(&sequentialOk);
    const int turns = parser.value(QStringLiteral("turns")).toInt(&turnsOk);
    const bool onlySequential = parser.isSet(QStringLiteral("only-sequential"));
    // The minimums follow from the divisions later: longLines / 10 must give at least one line,
    // and each turn needs two. showHelp ends the process with status 2, so nothing below runs with
    // a bad value.
    if (!parser.isSet(QStringLiteral("cli")) || !parser.isSet(QStringLiteral("out")) || !linesOk || !longOk || lines < 1 || longLines < 10
        || !sequentialOk || !turnsOk || turns < 1 || turns > 100 || sequentialLines < 2 * turns)
        parser.showHelp(2);
    // Done before the emulator starts, since older libcurl versions require global initialisation
    // while no other threads run.
    curl_global_init(CURL_GLOBAL_DEFAULT);

    // Holds the inputs, outputs and the CA file of all runs, and removes them when main returns.
    QTemporaryDir dir;
    FaceEmulator emulator;
    if (!dir.isValid() || !emulator.Start())
        return 1;
    Setup setup{parser.value(QStringLiteral("cli")), dir.path(), &emulator, dir.filePath(QStringLiteral("ca.pem"))};
    QFile ca(setup.caPath);
    if (!ca.open(QIODevice::WriteOnly) || ca.write(emulator.CaCertPem()) < 0)
        return 1;
    // Closing flushes the certificate to disk; the child processes and the floor client read it by
    // its path.
    ca.close();

    // Each section combines its result into this flag without stopping, so one missed goal still
    // leaves a full report.
    bool allMet = true;
    QString report;
    QTextStream out(&report);
    out << "# Batch benchmark\n\n";
    out << "Written by `bench_batch` (`./build.sh bench`) on " << QDateTime::currentDateTimeUtc().toString(Qt::ISODate) << ", "
        << QSysInfo::prettyProductName() << ", " << QThread::idealThreadCount() << " cores. `vaviradur batch` runs as a child "
        << "process against the emulator in this one, over HTTPS on loopback; CPU and peak memory are the child's (wait4).\n\n";
    if (!onlySequential) {
        out << "## " << lines << " comparisons, `--concurrency 16 --rate " << kRateLimit << "`, emulator `--rate-limit " << kRateLimit
            << "`\n\n";
        out << PacedRun(setup, QStringLiteral("Latency 300 ms"), 300, 300, lines, &allMet);
        out << PacedRun(setup, QStringLiteral("Latency drawn from 200-800 ms"), 200, 800, lines, &allMet);
        out << "## Memory\n\n";
        // The shorter batch comes first, as the flatness test needs: 10000 lines and then 100000
        // by default.
        out << FlatMemoryRuns(setup, {longLines / 10, longLines}, &allMet);
    }
    out << "## One check at a time: `--concurrency 1` at zero latency beside a kept-alive floor\n\n";
    out << SequentialRuns(setup, sequentialLines, turns, &allMet);
    out << (allMet ? "Every goal was met in this run.\n" : "Not every goal was met in this run; see the marks above.\n");
    out.flush();

    // Written whether or not the goals were met.
    QFile file(parser.value(QStringLiteral("out")));
    if (!file.open(QIODevice::WriteOnly) || file.write(report.toUtf8()) < 0)
        return 1;
    QTextStream(stdout) << report;
    // Status 1 stands for a missed goal as well as for a failed setup or an unwritable report;
    // only in the first case is the report printed.
    return allMet ? 0 : 1;
}
