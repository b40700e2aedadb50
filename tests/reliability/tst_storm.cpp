// SPDX-License-Identifier: MIT
// Many host threads calling every kind of check at once while another thread keeps
// replacing the credentials, against the emulator, which knows every set and checks
// every signature. Links the core (for the TC3 worker) and the exported functions.
#include "support/emulatorsession.h"
#include "support/recordinglog.h"
#include "support/testsecrets.h"
#include "support/workerkinds.h"
#include "vaviradur.h"

#include "faceemulator.h"

#include <QMap>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int KindCount = WorkerKindCount;

const QString UntouchedMessage = QStringLiteral("untouched");
constexpr double UntouchedScore = -7.5;

int EnvironmentNumber(const char* name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

QString RequestOf(int kind, int thread, int iteration)
{
    const QString a = QStringLiteral("https://img.example/storm/a-%1.jpg").arg(thread);
    const QString b = QStringLiteral("https://img.example/storm/b-%1.jpg").arg(iteration % 7);
    return CheckKinds().at(kind).Request(a, b);
}

QString NameOfCall(int kind)
{
    return CheckKinds().at(kind).CallName();
}

// One call as the host thread saw it. enter and exit are ticks of one process-wide
// counter taken just before and just after the call, so two calls overlapped in time
// exactly when each entered before the other left.
struct CallRecord
{
    int kind; // index in CheckKinds()
    int result;
    qint64 enter;
    qint64 exit;
    bool outputsUntouched;
    double score;
    QString message;
};

bool IsValidResult(int result)
{
    return result <= RSLT_OK && result >= RSLT_SERVICE_ERROR;
}

QString FirstKeyIn(const QString& text)
{
    for (const QString& key : TestSecrets::AllKeys()) {
        if (text.contains(key))
            return key;
    }
    return QString();
}

} // namespace

class tst_Storm : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void allKindsWhileCredentialsChange();

private:
    std::unique_ptr<FaceEmulator> emulator;
};

void tst_Storm::initTestCase()
{
    FaceEmulator::Options options;
    for (const TestSecrets::Credential& pair : TestSecrets::Rotation())
        options.credentials.append({pair.appId, pair.secretId, pair.secretKey});
    emulator = std::make_unique<FaceEmulator>(options);
    const TestSecrets::Credential& first = TestSecrets::Of(TestSecrets::Set::Alpha);
    const QString problem = StartEmulatorSession(*emulator, {first.appId, first.secretId, first.secretKey});
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

// Every call returns a defined code; accepted calls succeed (every set the writer
// stores is valid, so a signature made from parts of two sets is the only way to
// fail); a kind whose callers wait in turn is never refused; a refusal of another kind happens
// only while an accepted call of that kind is in progress; every accepted call
// reached the emulator once and nothing else did; and the storm ends.
void tst_Storm::allKindsWhileCredentialsChange()
{
    const int hostThreads = EnvironmentNumber("VAV_STORM_THREADS", 32);
    const int seconds = EnvironmentNumber("VAV_STORM_SECONDS", 3);

    RecordingLog log;
    std::atomic<qint64> ticks{0};
    std::atomic<bool> stop{false};
    std::atomic<int> inCall[KindCount] = {};
    std::vector<std::vector<CallRecord>> records(static_cast<size_t>(hostThreads));

    std::mutex doneLock;
    std::condition_variable doneChanged;
    int done = 0;

    std::vector<std::thread> threads;
    for (int t = 0; t < hostThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<CallRecord>& mine = records[size_t(t)];
            for (int i = 0; !stop.load(); ++i) {
                const int kind = (t + i) % KindCount;
                const QString request = RequestOf(kind, t, i);
                QString message = UntouchedMessage;
                double score = UntouchedScore;
                ++inCall[kind];
                const qint64 enter = ticks.fetch_add(1);
                const int result = CallAsHost(WorkerKind(kind), request, message, score);
                const qint64 exit = ticks.fetch_add(1);
                --inCall[kind];
                const bool untouched = message == UntouchedMessage && score == UntouchedScore;
                mine.push_back({kind, result, enter, exit, untouched, score, untouched ? QString() : message});
                if (result == RSLT_RETRY)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::lock_guard<std::mutex> guard(doneLock);
            ++done;
            doneChanged.notify_all();
        });
    }

    std::atomic<int> writes{0};
    std::thread writer([&] {
        const QList<TestSecrets::Credential> pairs = TestSecrets::Rotation();
        for (int i = 0; !stop.load(); ++i) {
            const TestSecrets::Credential& pair = pairs.at(i % pairs.size());
            KX_InitTencentFaceApp(pair.appId, pair.secretId, pair.secretKey, true);
            ++writes;
            std::this_thread::yield();
        }
    });

    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    {
        // Every call ends within the library's time limit, so a thread still inside a
        // call long after that is stuck for good: end the process with what is known.
        std::unique_lock<std::mutex> guard(doneLock);
        if (!doneChanged.wait_for(guard, std::chrono::seconds(120), [&] { return done == hostThreads; })) {
            QStringList inCalls;
            for (int kind = 0; kind < KindCount; ++kind)
                inCalls << QStringLiteral("%1 %2").arg(QLatin1String(CheckKinds().at(kind).name)).arg(inCall[kind].load());
            qFatal("storm: %d of %d host threads never returned; in a call: %s", hostThreads - done, hostThreads,
                   qPrintable(inCalls.join(QStringLiteral(", "))));
        }
    }
    for (std::thread& thread : threads)
        thread.join();
    writer.join();

    std::vector<CallRecord> all;
    for (const auto& mine : records)
        all.insert(all.end(), mine.begin(), mine.end());

    int accepted[KindCount] = {};
    int refused[KindCount] = {};
    std::vector<CallRecord> acceptedCalls[KindCount];
    for (const CallRecord& call : all) {
        const QString kind = NameOfCall(call.kind);
        QVERIFY2(IsValidResult(call.result), qPrintable(QStringLiteral("%1 returned %2").arg(kind).arg(call.result)));
        if (call.result == RSLT_RETRY && call.outputsUntouched) {
            QVERIFY2(CheckKinds().at(call.kind).callers == Callers::Refused, qPrintable(kind + QStringLiteral(" was refused")));
            ++refused[call.kind];
            continue;
        }
        QVERIFY2(!call.outputsUntouched, qPrintable(QStringLiteral("%1 returned %2 without writing its outputs")
                                                        .arg(kind).arg(call.result)));
        QVERIFY2(call.result == RSLT_OK, qPrintable(QStringLiteral("%1 returned %2, message %3")
                                                       .arg(kind).arg(call.result).arg(call.message)));
        QVERIFY2(call.score > 0, qPrintable(kind));
        const QString key = FirstKeyIn(call.message);
        QVERIFY2(key.isEmpty(), qPrintable(QStringLiteral("%1: a message holds a secret key").arg(kind)));
        ++accepted[call.kind];
        acceptedCalls[call.kind].push_back(call);
    }

    // A refusal is sound when some accepted call of its kind overlapped it: that call
    // held the worker. Accepted calls sorted by entry, with the latest exit so far.
    for (int kind = 0; kind < KindCount; ++kind) {
        std::vector<CallRecord>& calls = acceptedCalls[kind];
        std::sort(calls.begin(), calls.end(), [](const CallRecord& a, const CallRecord& b) { return a.enter < b.enter; });
        std::vector<qint64> latestExit(calls.size());
        for (size_t i = 0; i < calls.size(); ++i)
            latestExit[i] = std::max(calls[i].exit, i ? latestExit[i - 1] : qint64(-1));
        for (const CallRecord& call : all) {
            if (call.kind != kind || call.result != RSLT_RETRY || !call.outputsUntouched)
                continue;
            const auto after = std::lower_bound(calls.begin(), calls.end(), call.exit,
                                                [](const CallRecord& a, qint64 tick) { return a.enter < tick; });
            const size_t entered = size_t(after - calls.begin());
            QVERIFY2(entered > 0 && latestExit[entered - 1] > call.enter,
                     qPrintable(QStringLiteral("%1 refused at ticks %2..%3 while no call of its kind was in progress")
                                    .arg(NameOfCall(kind)).arg(call.enter).arg(call.exit)));
        }
    }

    for (int kind = 0; kind < KindCount; ++kind) {
        qInfo("%s: %d accepted, %d refused", qPrintable(NameOfCall(kind)), accepted[kind], refused[kind]);
        QVERIFY2(accepted[kind] > 0, qPrintable(NameOfCall(kind)));
    }
    qInfo("credential writes: %d", writes.load());
    QVERIFY(writes.load() > 0);

    // The emulator saw each accepted call once, and accepted each signature. Kinds of one
    // action (both CompareFace workers) send the same request: they are counted together.
    const QList<FaceEmulator::Record> requests = emulator->Requests();
    QMap<QString, int> seen;
    QMap<QString, int> expected;
    for (int kind = 0; kind < KindCount; ++kind)
        expected[QLatin1String(CheckKinds().at(kind).action)] += accepted[kind];
    for (const FaceEmulator::Record& record : requests) {
        const EmulatorVerdict& verdict = record.verdict;
        QVERIFY2(verdict.errorCode != QLatin1String("AuthFailure.SignatureFailure"),
                 "a request was signed with a key that does not belong to its secret id");
        QVERIFY2(verdict.accepted, qPrintable(QStringLiteral("emulator refused a request: %1 %2 (%3)")
                                                  .arg(verdict.errorCode).arg(verdict.legacyCode).arg(verdict.message)));
        switch (verdict.scheme) {
        case EmulatorScheme::Legacy:
            ++seen[QString()];
            break;
        case EmulatorScheme::Tc3:
        case EmulatorScheme::Parameter:
            ++seen[verdict.action];
            break;
        default:
            QFAIL("a request of no known scheme");
        }
    }
    QCOMPARE(seen, expected);
}

QTEST_GUILESS_MAIN(tst_Storm)
#include "tst_storm.moc"
