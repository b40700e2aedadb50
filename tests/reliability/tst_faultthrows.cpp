// SPDX-License-Identifier: MIT
// Exceptions on a worker's thread: whatever a step throws there (an allocation failure
// in signing, in the reply intake, in the completion slot) ends that call as -1 with
// an empty message and a log line, never the host process; the worker's next call
// succeeds. Each kind of check against a real HTTPS server on loopback.
#include "vaviradur.h"

#include "signing/signingclock.h"
#include "support/workerkinds.h"
#include "support/loopbackserver.h"
#include "support/recordinglog.h"
#include "support/testsecrets.h"
#include "support/testtransport.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QtTest>

#include <atomic>
#include <new>

namespace {

constexpr int kLimitMs = 20000;

// A log sink that throws std::bad_alloc once, from the first line containing needle
// after it is armed (the line itself is recorded first).
class ThrowingLog : public RecordingLog
{
public:
    void Arm(const QString& text) { needle = text; armed = true; }
    int WriteLogCString(const QString& line, int level) override
    {
        RecordingLog::WriteLogCString(line, level);
        if (armed && line.contains(needle)) {
            armed = false;
            throw std::bad_alloc();
        }
        return 0;
    }

private:
    QString needle;
    std::atomic<bool> armed{false};
};

std::atomic<bool> clockThrows{false};

qint64 ThrowingClock()
{
    if (clockThrows.exchange(false))
        throw std::bad_alloc();
    return QDateTime::currentMSecsSinceEpoch();
}

int RunCheck(WorkerKind kind, QString& message, double& score)
{
    return CallAsHost(kind, RequestOf(kind), message, score);
}

} // namespace

class tst_FaultThrows : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void throwEndsOnlyThatCall_data();
    void throwEndsOnlyThatCall();

private:
    LoopbackServer server{&TestCertificates::Trusted().server};
    ThrowingLog log;
};

void tst_FaultThrows::initTestCase()
{
    TestTransport::Select();
    server.SetReply(200, successReply);
    QVERIFY(server.Start());
    QCOMPARE(KX_ConfigureTencentFaceApp(server.HostPort(), server.HostPort(), false, kLimitMs), RSLT_OK);
    const TestSecrets::Credential& credential = TestSecrets::Of(TestSecrets::Set::Alpha);
    KX_InitTencentFaceApp(credential.appId, credential.secretId, credential.secretKey, false);
    SigningClock::SetNowMsForTesting(&ThrowingClock);
}

void tst_FaultThrows::cleanupTestCase()
{
    SigningClock::SetNowMsForTesting(nullptr);
}

void tst_FaultThrows::throwEndsOnlyThatCall_data()
{
    QTest::addColumn<WorkerKind>("kind");
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("needle"); // the log line that throws, for the log rows
    QTest::addColumn<int>("sent");

    for (const WorkerKind kind : AllKinds()) {
        const bool legacy = KindOf(kind).Legacy();
        const auto row = [kind](const char* where) -> QTestData& {
            return QTest::newRow(qPrintable(QStringLiteral("%1-%2").arg(NameOf(kind), QLatin1String(where))))
                   << kind << QString::fromLatin1(where);
        };
        // Before anything is sent: the clock the signer reads.
        row("signing") << QString() << 0;
        // In the reply intake, while the intake line is written.
        row("intake") << QStringLiteral("人脸比对网络请求返回码") << 1;
        // In the completion slot, after the verdict was stored.
        row("verdict") << (legacy ? QStringLiteral("TCS_tencent人脸比对,code：") : QStringLiteral("scroe："))
                       << 1;
    }
}

void tst_FaultThrows::throwEndsOnlyThatCall()
{
    QFETCH(WorkerKind, kind);
    QFETCH(QString, where);
    QFETCH(QString, needle);
    QFETCH(int, sent);

    server.ClearRecords();
    log.Clear();
    if (where == QLatin1String("signing"))
        clockThrows = true;
    else
        log.Arm(needle);

    QString message = QStringLiteral("stale");
    double score = -1;
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(int(RunCheck(kind, message, score)), -1);
    // Ended by the failure, not by the time limit.
    QVERIFY2(clock.elapsed() < kLimitMs / 2, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(message, QString());
    QCOMPARE(score, 0.0);
    QCOMPARE(server.Requests().size(), sent);
    QCOMPARE(log.Matching(QStringLiteral("check failed on the worker's thread: std::bad_alloc")).size(), 1);

    // The same worker serves the next call.
    QCOMPARE(int(RunCheck(kind, message, score)), 0);
    QCOMPARE(score, 88.0);
    QCOMPARE(server.Requests().size(), sent + 1);
}

QTEST_GUILESS_MAIN(tst_FaultThrows)
#include "tst_faultthrows.moc"
