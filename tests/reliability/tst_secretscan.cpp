// SPDX-License-Identifier: MIT
// Runs after every other test of the suite: looks for each secret key the tests use in
// everything the suite captured (each test's QtTest output, every line the library
// logged into a RecordingLog, the output of the vaviradur command).
#include "support/testcapture.h"
#include "support/testsecrets.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// A finding names the file, the line and the key by its first characters only, so
// the scan's own report does not spread the key further.
QStringList ScanDirectory(const QString& directory, const QStringList& keys)
{
    QStringList findings;
    const QDir dir(directory);
    for (const QString& name : dir.entryList(QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) {
            findings << QStringLiteral("%1: cannot be read").arg(name);
            continue;
        }
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (int i = 0; i < lines.size(); ++i) {
            for (const QString& key : keys) {
                if (lines[i].contains(key.toUtf8()))
                    findings << QStringLiteral("%1:%2: key %3...").arg(name).arg(i + 1).arg(key.left(6));
            }
        }
    }
    return findings;
}

} // namespace

class tst_SecretScan : public QObject
{
    Q_OBJECT
private slots:
    void captureAndScanFindAPlantedKey();
    void suiteCaptureHoldsNoSecretKey();
};

// The capture a test writes through TestCapture is what the scan reads, and the scan
// reports the file and line of a key and nothing for clean lines.
void tst_SecretScan::captureAndScanFindAPlantedKey()
{
    QTemporaryDir planted;
    QVERIFY(planted.isValid());
    const QByteArray saved = qgetenv("VAVIRADUR_TEST_CAPTURE_DIR");
    qputenv("VAVIRADUR_TEST_CAPTURE_DIR", QFile::encodeName(planted.path()));
    const QString key = TestSecrets::AllKeys().at(2);
    TestCapture::Append(QStringLiteral("log[6]"), QStringLiteral("src/workers/x.cpp, line:1, clean"));
    TestCapture::Append(QStringLiteral("cli stderr"), QStringLiteral("first\nsecond holds ") + key + QStringLiteral(" inside"));
    qputenv("VAVIRADUR_TEST_CAPTURE_DIR", saved);

    const QStringList findings = ScanDirectory(planted.path(), TestSecrets::AllKeys());
    QCOMPARE(findings.size(), 1);
    QVERIFY2(findings.first().endsWith(QStringLiteral(":3: key ") + key.left(6) + QStringLiteral("...")),
             qPrintable(findings.first()));
    QVERIFY(!findings.first().contains(key));
}

// Fails rather than skips on a capture it cannot vouch for: outside CTest, before the
// reset of this run (its stamp is missing, or a scan already used it), or empty.
void tst_SecretScan::suiteCaptureHoldsNoSecretKey()
{
    const QString directory = TestCapture::Directory();
    QVERIFY2(!directory.isEmpty(), "VAVIRADUR_TEST_CAPTURE_DIR is not set: run the suite through CTest");
    const QDir dir(directory);
    QVERIFY2(dir.exists(), qPrintable(directory));
    QFile stamp(dir.filePath(QStringLiteral(VAV_CAPTURE_STAMP)));
    QVERIFY2(stamp.exists(), "the capture was not reset by this run (or was scanned already): run capture_reset first");
    // One scan per reset, so a later run that skips the reset cannot pass on this output.
    QVERIFY(stamp.remove());
    QStringList captured = dir.entryList(QDir::Files);
    captured.removeAll(QStringLiteral(VAV_CAPTURE_STAMP));
    QVERIFY2(!captured.isEmpty(), "nothing captured: no test of this run wrote its output");

    qInfo("scanning %d captured files", int(captured.size()));
    const QStringList findings = ScanDirectory(directory, TestSecrets::AllKeys());
    QVERIFY2(findings.isEmpty(), qPrintable(findings.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(tst_SecretScan)
#include "tst_secretscan.moc"
