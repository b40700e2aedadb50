// SPDX-License-Identifier: MIT
// Many sequential checks through the shared library against the emulator: every one
// succeeds, and the process's resident memory, threads and open descriptors stay at
// the level they reached once every worker had made its first calls.
// VAV_SOAK_CALLS sets the number of calls (the suite runs a short soak).
#include "support/emulatorsession.h"
#include "support/recordinglog.h"
#include "support/testsecrets.h"
#include "support/underwine.h"
#include "support/workerkinds.h"
#include "vaviradur.h"

#include "faceemulator.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <memory>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#endif

namespace {

struct ProcessLevel
{
    qint64 rssKiB = -1;
    int threads = -1;
    int descriptors = -1;
};

ProcessLevel Measure()
{
#if defined(__GLIBC__)
    // Hand freed heap back first, so what is counted is what is still in use.
    malloc_trim(0);
#endif
    ProcessLevel level;
#ifdef _WIN32
    // The working set, the process's threads and its kernel handles (sockets among them).
    PROCESS_MEMORY_COUNTERS memory{};
    if (GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof(memory)))
        level.rssKiB = qint64(memory.WorkingSetSize / 1024);
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot != INVALID_HANDLE_VALUE) {
        THREADENTRY32 entry{};
        entry.dwSize = sizeof(entry);
        level.threads = 0;
        for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
            if (entry.th32OwnerProcessID == GetCurrentProcessId())
                ++level.threads;
        }
        CloseHandle(snapshot);
    }
    DWORD handles = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &handles))
        level.descriptors = int(handles);
#else
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() < 2)
                continue;
            if (fields[0] == "VmRSS:")
                level.rssKiB = fields[1].toLongLong();
            else if (fields[0] == "Threads:")
                level.threads = fields[1].toInt();
        }
    }
    level.descriptors = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size();
#endif
    return level;
}

QString Describe(const ProcessLevel& level)
{
    return QStringLiteral("rss %1 KiB, %2 threads, %3 descriptors").arg(level.rssKiB).arg(level.threads).arg(level.descriptors);
}

} // namespace

class tst_Soak : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void sequentialCallsKeepTheProcessLevel();

private:
    std::unique_ptr<FaceEmulator> emulator;
};

void tst_Soak::initTestCase()
{
    const TestSecrets::Credential& pair = TestSecrets::Of(TestSecrets::Set::Bravo);
    FaceEmulator::Options options;
    options.credentials.append({pair.appId, pair.secretId, pair.secretKey});
    emulator = std::make_unique<FaceEmulator>(options);
    const QString problem = StartEmulatorSession(*emulator, {pair.appId, pair.secretId, pair.secretKey});
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

// Noise: the level is taken after a warm-up, in the middle and at the end. Threads may
// differ by the one or two that Qt's own pools start and retire, descriptors by a
// connection being replaced. Resident memory still settles for a while after the
// warm-up (allocator slack, caches filling), less and less: measured here, 1.3 MiB
// over 3,000 calls, 0.2 MiB of it in the second half. So the whole run may add 4 MiB
// and its second half 1 MiB; a reply left behind per call (about 19 KiB) exceeds the
// second bound within a hundred calls, and 200 bytes per call do over 10,000.
void tst_Soak::sequentialCallsKeepTheProcessLevel()
{
    bool ok = false;
    int calls = qEnvironmentVariableIntValue("VAV_SOAK_CALLS", &ok);
    if (!ok || calls <= 0)
        calls = 300;
    const QString pairA = QStringLiteral("https://img.example/soak/a.jpg");
    const QString pairB = QStringLiteral("https://img.example/soak/b.jpg");
    const QList<WorkerKind> kinds = ExportedKinds();
    const int warmUp = qMin(calls / 2, 30);
    const int sampleEvery = qMax(calls / 10, 1);
    const QStringList keys = TestSecrets::AllKeys();

    RecordingLog log;
    ProcessLevel baseline;
    ProcessLevel midpoint;
    for (int i = 0; i < calls; ++i) {
        const CheckKind& kind = KindOf(kinds.at(i % kinds.size()));
        QString message;
        double score = -1;
        const int result = CheckOf(kind.kind)(kind.Request(pairA, pairB), message, score);
        QVERIFY2(result == RSLT_OK, qPrintable(QStringLiteral("call %1 (%2): %3, message %4")
                                                   .arg(i).arg(kind.exported).arg(result).arg(message)));
        QVERIFY2(score > 0, kind.exported);
        for (const QString& key : keys)
            QVERIFY2(!message.contains(key), "a reply message holds a secret key");

        if ((i + 1) % sampleEvery == 0 || i + 1 == warmUp || i + 1 == calls / 2 || i + 1 == calls) {
            // Checked and forgotten in batches, so the emulator's records do not grow with the run.
            for (const FaceEmulator::Record& record : emulator->Requests())
                QVERIFY2(record.verdict.accepted, qPrintable(record.verdict.errorCode + record.verdict.message));
            emulator->ClearRequests();
            log.Clear();
            const ProcessLevel now = Measure();
            if (i + 1 == warmUp)
                baseline = now;
            if (i + 1 == calls / 2)
                midpoint = now;
            qInfo("after %d calls: %s", i + 1, qPrintable(Describe(now)));
        }
    }
    const ProcessLevel end = Measure();
    qInfo("baseline after %d calls: %s; end after %d: %s", warmUp, qPrintable(Describe(baseline)), calls,
          qPrintable(Describe(end)));
    // Wine's GetProcessHandleCount reports no handles at all, where Windows counts them.
    const bool handlesCounted = !UnderWine();
    QVERIFY(baseline.threads > 0 && baseline.rssKiB > 0);
    QVERIFY(!handlesCounted || baseline.descriptors > 0);

    QVERIFY2(end.threads <= baseline.threads + 2, qPrintable(Describe(end)));
    if (handlesCounted)
        QVERIFY2(end.descriptors <= baseline.descriptors + 2, qPrintable(Describe(end)));
    else
        qInfo("open handles not compared: Wine does not count them");
#if defined(VAV_SANITIZED)
    // The sanitizers' quarantine and shadow memory grow by design; LeakSanitizer
    // checks for leaks at exit instead.
    qInfo("resident memory not compared in a sanitized build");
#else
    QVERIFY2(end.rssKiB <= baseline.rssKiB + 4096,
             qPrintable(QStringLiteral("resident memory grew by %1 KiB after the warm-up").arg(end.rssKiB - baseline.rssKiB)));
    QVERIFY2(end.rssKiB <= midpoint.rssKiB + 1024,
             qPrintable(QStringLiteral("resident memory grew by %1 KiB in the second half").arg(end.rssKiB - midpoint.rssKiB)));
#endif
}

QTEST_GUILESS_MAIN(tst_Soak)
#include "tst_soak.moc"
