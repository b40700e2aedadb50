// SPDX-License-Identifier: MIT
// Every file of fuzz/corpus/<target>/ through the entry point of that fuzz target: the
// seeds, and the input of each finding once it was mended, so none comes back unseen.
// A file named "accepted-..." must also be accepted (replies: result 0), which keeps the
// seeds deep enough to lead the fuzzer past the checks they were written for.
#include "fuzzentries.h"

#include <QDir>
#include <QFile>
#include <QtTest>

class tst_FuzzCorpus : public QObject
{
    Q_OBJECT
private slots:
    void replay_data();
    void replay();
};

void tst_FuzzCorpus::replay_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("path");

    const QDir corpus(QStringLiteral(VAV_FUZZ_CORPUS_DIR));
    QVERIFY2(corpus.exists(), VAV_FUZZ_CORPUS_DIR);
    for (const QString& target : corpus.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QDir dir(corpus.filePath(target));
        for (const QString& file : dir.entryList(QDir::Files, QDir::Name))
            QTest::newRow(qPrintable(target + QLatin1Char('/') + file)) << target << dir.filePath(file);
    }
}

void tst_FuzzCorpus::replay()
{
    QFETCH(QString, target);
    QFETCH(QString, path);

    const FuzzEntry::Entry entry = FuzzEntry::ByName(target);
    QVERIFY2(entry, qPrintable(QStringLiteral("no fuzz target is called ") + target));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const FuzzEntry::Outcome outcome = entry(file.readAll());
    if (QFileInfo(path).fileName().startsWith(QLatin1String("accepted-")))
        QVERIFY(outcome.accepted);
}

QTEST_GUILESS_MAIN(tst_FuzzCorpus)
#include "tst_fuzzcorpus.moc"
