// SPDX-License-Identifier: MIT
// Processes that made checks end normally: many short host processes (exithost), a few
// at a time, each making the three exported checks against a loopback port that refuses
// connections and then returning from main. Every one that ends by a signal, an abort
// or any status but 0 is counted, and the count must be zero. A worker thread's end
// outlasts QThread::wait(); whatever that end frees must not meet the exit's own
// teardown (OpenSSL's above all). A plain run meets that race once in thousands of
// processes; the "watched" row has every process look at its library threads' ends
// and fail when OpenSSL still frees anything there, so the fault shows in each one.
// VAV_EXIT_PROCESSES sets the number of processes per row (the soak label runs more).
#include "support/testcapture.h"
#include "support/underwine.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

int EnvironmentNumber(const char* name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

struct Tally
{
    int normal = 0;
    QStringList abnormal; // one entry per process that did not end normally
};

} // namespace

class tst_ProcessExit : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void everyProcessEndsNormally_data();
    void everyProcessEndsNormally();

private:
    Tally RunHosts(int count, int parallel, const QStringList& arguments);

    // Bound, never listening: connections to its port are refused, and no other test
    // can take the port meanwhile.
    QTcpSocket refusing;
};

void tst_ProcessExit::initTestCase()
{
    QVERIFY(refusing.bind(QHostAddress(QHostAddress::LocalHost), 0));
    QVERIFY(refusing.localPort() != 0);
}

void tst_ProcessExit::everyProcessEndsNormally_data()
{
    QTest::addColumn<bool>("watch");
    QTest::newRow("plain") << false;
#ifdef _WIN32
    // QThread::wait() there waits for the thread's whole end, OpenSSL's own detach
    // included: no part of it is left to watch.
#else
    QTest::newRow("watched") << true;
#endif
}

void tst_ProcessExit::everyProcessEndsNormally()
{
    QFETCH(bool, watch);
    // Each process start costs about a second under Wine.
    const int count = EnvironmentNumber("VAV_EXIT_PROCESSES", UnderWine() ? 24 : 150);
    const int parallel = qBound(2, QThread::idealThreadCount(), 8);
    QStringList arguments{QString::number(refusing.localPort())};
    if (watch)
        arguments << QStringLiteral("watch");

    QElapsedTimer clock;
    clock.start();
    const Tally tally = RunHosts(count, parallel, arguments);
    qInfo("%d processes, %d at a time, in %lld ms: %d ended normally, %d did not", count, parallel,
          clock.elapsed(), tally.normal, int(tally.abnormal.size()));
    QVERIFY2(tally.abnormal.isEmpty(), qPrintable(tally.abnormal.mid(0, 10).join(QStringLiteral("; "))));
    QCOMPARE(tally.normal, count);
}

Tally tst_ProcessExit::RunHosts(int count, int parallel, const QStringList& arguments)
{
    Tally tally;
    int started = 0;
    int ended = 0;
    std::vector<std::unique_ptr<QProcess>> running;
    QEventLoop loop;
    std::function<void()> startNext;
    startNext = [&] {
        if (started == count)
            return;
        ++started;
        auto host = std::make_unique<QProcess>();
        QProcess* const process = host.get();
        connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop,
                [&, process](int exitCode, QProcess::ExitStatus status) {
                    const QByteArray out = process->readAllStandardOutput();
                    const QByteArray err = process->readAllStandardError();
                    TestCapture::Append(QStringLiteral("exithost stdout"), out);
                    TestCapture::Append(QStringLiteral("exithost stderr"), err);
                    if (status == QProcess::NormalExit && exitCode == 0)
                        ++tally.normal;
                    else
                        tally.abnormal << (status == QProcess::CrashExit
                                               ? QStringLiteral("crashed (%1)").arg(process->error())
                                               : QStringLiteral("status %1: %2").arg(exitCode).arg(
                                                     QString::fromUtf8(out + err).trimmed().left(200)));
                    ++ended;
                    process->deleteLater();
                    for (auto it = running.begin(); it != running.end(); ++it) {
                        if (it->get() == process) {
                            it->release();
                            running.erase(it);
                            break;
                        }
                    }
                    if (ended == count)
                        loop.quit();
                    else
                        startNext();
                });
        connect(process, &QProcess::errorOccurred, &loop, [&, process](QProcess::ProcessError error) {
            if (error != QProcess::FailedToStart)
                return;
            tally.abnormal << QStringLiteral("failed to start: %1").arg(process->errorString());
            if (++ended == count)
                loop.quit();
            else
                startNext();
        });
        process->start(QStringLiteral(VAV_EXITHOST), arguments);
        running.push_back(std::move(host));
    };
    for (int i = 0; i < parallel; ++i)
        startNext();
    // A hung host is counted too: whatever has not ended by then did not end normally.
    QTimer::singleShot(60000 + count * 100, &loop, &QEventLoop::quit);
    loop.exec();
    for (auto& host : running) {
        if (host->state() != QProcess::NotRunning) {
            tally.abnormal << QStringLiteral("still running");
            host->disconnect();
            host->kill();
            host->waitForFinished(5000);
        }
    }
    return tally;
}

QTEST_GUILESS_MAIN(tst_ProcessExit)
#include "tst_processexit.moc"
