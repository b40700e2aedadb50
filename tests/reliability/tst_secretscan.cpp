// SPDX-License-Identifier: MIT
// Runs after every other test of the suite: looks for each secret key the tests use in
// everything the suite captured (each test's QtTest output, every line the library
// logged into a RecordingLog, the output of the vaviradur command).
#include "support/testcapture.h"
#include "support/testsecrets.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QUrl>
#include <QtTest>

namespace {

// What of a key a line may hold: the key in UTF-8, percent-encoded (as in a form body
// or a URL) and, for a key with characters outside ASCII, its longest ASCII part, which
// is what survives an 8-bit code page.
QList<QByteArray> Needles(const QString& key)
{
    QList<QByteArray> needles{key.toUtf8()};
    const QByteArray encoded = QUrl::toPercentEncoding(key);
    if (!needles.contains(encoded))
        needles << encoded;
    QByteArray run;
    QByteArray longest;
    for (const QChar c : key + QChar(0x100)) {
        if (c.unicode() > 0x20 && c.unicode() < 0x7F) {
            run += char(c.unicode());
        } else {
            if (run.size() > longest.size())
                longest = run;
            run.clear();
        }
    }
    if (longest.size() != key.size() && longest.size() >= 12)
        needles << longest;
    return needles;
}

// A finding names the file, the line and the key by its first characters only, so
// the scan's own report does not spread the key further.
QStringList ScanDirectory(const QString& directory, const QStringList& keys)
{
    QList<QPair<QString, QList<QByteArray>>> searched;
    for (const QString& key : keys)
        searched.append({key.left(6), Needles(key)});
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
            for (const auto& key : searched) {
                for (const QByteArray& needle : key.second) {
                    if (lines[i].contains(needle)) {
                        findings << QStringLiteral("%1:%2: key %3...").arg(name).arg(i + 1).arg(key.first);
                        break;
                    }
                }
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
    void captureAndScanFindAPlantedKey_data();
    void captureAndScanFindAPlantedKey();
    void suiteCaptureHoldsNoSecretKey();
};

void tst_SecretScan::captureAndScanFindAPlantedKey_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("written"); // the key as the line holds it

    const QString plain = TestSecrets::Of(TestSecrets::Set::Charlie).secretKey;
    const QString wide = TestSecrets::Of(TestSecrets::Set::Wide).secretKey;
    QTest::newRow("plain") << plain << plain.toUtf8();
    QTest::newRow("wide") << wide << wide.toUtf8();
    QTest::newRow("wide-percent-encoded") << wide << QUrl::toPercentEncoding(wide);
    QTextCodec* codePage = QTextCodec::codecForName("Windows-1252");
    QVERIFY(codePage);
    QTest::newRow("wide-through-a-code-page") << wide << codePage->fromUnicode(wide);
}

// The capture a test writes through TestCapture is what the scan reads, and the scan
// reports the file and line of a key and nothing for clean lines.
void tst_SecretScan::captureAndScanFindAPlantedKey()
{
    QFETCH(QString, key);
    QFETCH(QByteArray, written);
    QTemporaryDir planted;
    QVERIFY(planted.isValid());
    const QByteArray saved = qgetenv("VAVIRADUR_TEST_CAPTURE_DIR");
    qputenv("VAVIRADUR_TEST_CAPTURE_DIR", QFile::encodeName(planted.path()));
    TestCapture::Append(QStringLiteral("log[6]"), QStringLiteral("src/workers/x.cpp, line:1, clean"));
    TestCapture::Append(QStringLiteral("cli stderr"), QByteArray("first\nsecond holds ") + written + " inside");
    qputenv("VAVIRADUR_TEST_CAPTURE_DIR", saved);

    const QStringList findings = ScanDirectory(planted.path(), TestSecrets::AllKeys());
    QCOMPARE(findings.size(), 1);
    QVERIFY2(findings.first().endsWith(QStringLiteral(":3: key ") + key.left(6) + QStringLiteral("...")),
             qPrintable(findings.first()));
    QVERIFY(!findings.first().toUtf8().contains(written));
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
