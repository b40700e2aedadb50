// SPDX-License-Identifier: MIT
// The host's Qt application object: a check in a process without one returns -1 at once
// with a log line saying why; a check waiting for its answer when the host destroys
// the application object returns -1 promptly, and the host process ends. Its worker
// stays claimed: under a new application object the same kind returns -3 at once,
// outputs untouched, instead of starting anything on the thread still in that run.
// Each runs in a host process of its own (lifetimehost) against a server here that
// never answers.
#include "support/loopbackserver.h"
#include "support/testcapture.h"
#include "support/workerkinds.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class tst_HostLifetime : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void hostWithoutApplication_data();
    void hostWithoutApplication();

private:
    LoopbackServer server{&TestCertificates::Trusted().server};
    QTemporaryDir dir;
    QString caPath;
};

void tst_HostLifetime::initTestCase()
{
    QVERIFY(server.Start());
    server.Hold();
    QVERIFY(dir.isValid());
    caPath = dir.filePath(QStringLiteral("ca.pem"));
    QFile ca(caPath);
    QVERIFY(ca.open(QIODevice::WriteOnly));
    ca.write(TestCertificates::Trusted().ca.certPem);
}

void tst_HostLifetime::cleanup()
{
    server.ClearRecords();
}

void tst_HostLifetime::hostWithoutApplication_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QByteArray>("again");

    for (const WorkerKind exported : ExportedKinds()) {
        const QString kind = NameOf(exported);
        const char* const ended = "check ended: the Qt application object was destroyed during the check";
        QTest::newRow(qPrintable(QStringLiteral("no-app-%1").arg(kind)))
            << "no-app" << kind << "check refused: the process has no Qt application object" << 0 << QByteArray();
        QTest::newRow(qPrintable(QStringLiteral("app-destroyed-%1").arg(kind)))
            << "app-destroyed" << kind << ended << 1 << QByteArray();
        QTest::newRow(qPrintable(QStringLiteral("app-renewed-%1").arg(kind)))
            << "app-renewed" << kind << ended << 1 << QByteArray("again -3 message 5 score -1");
    }
}

void tst_HostLifetime::hostWithoutApplication()
{
    QFETCH(QString, mode);
    QFETCH(QString, kind);
    QFETCH(QString, line);
    QFETCH(int, requests);
    QFETCH(QByteArray, again);

    QProcess host;
    host.start(QStringLiteral(VAV_LIFETIMEHOST), {mode, kind, server.HostPort(), caPath});
    QVERIFY(host.waitForStarted());
    if (mode != QLatin1String("no-app")) {
        // The host destroys its application object once the check's request is here, not
        // after a fixed time that a slow start (Wine, a loaded machine) can outlast.
        QVERIFY2(server.WaitForRequests(1, 20000), "the host's check never reached the server");
        host.write("go\n");
    }
    host.closeWriteChannel();
    // Without the rule the host waits for its check for ten minutes.
    const bool ended = host.waitForFinished(30000);
    if (!ended) {
        host.kill();
        host.waitForFinished();
    }
    const QByteArray out = host.readAllStandardOutput();
    const QByteArray err = host.readAllStandardError();
    TestCapture::Append(QStringLiteral("lifetimehost stdout"), out);
    TestCapture::Append(QStringLiteral("lifetimehost stderr"), err);
    QVERIFY2(ended, err.constData());
    QCOMPARE(host.exitStatus(), QProcess::NormalExit);
    // "again none": the second call was still waiting after five seconds.
    const QList<QByteArray> lines = out.trimmed().split('\n');
    QCOMPARE(lines.value(0).trimmed(), QByteArray("result -1 message 0 score 0"));
    QCOMPARE(lines.value(1).trimmed(), again);
    QVERIFY2(host.exitCode() == 0, err.constData());
    QVERIFY2(err.contains(line.toUtf8()), err.constData());
    QCOMPARE(server.Requests().size(), requests);
}

QTEST_GUILESS_MAIN(tst_HostLifetime)
#include "tst_hostlifetime.moc"
