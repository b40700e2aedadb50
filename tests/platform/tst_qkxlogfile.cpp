// SPDX-License-Identifier: MIT
// The log sink stand-in: installation and lines written from many threads at once.
#include "qkxlogfile.h"

#include <QTemporaryDir>
#include <QtTest>

#include <thread>
#include <vector>

class tst_QKXLogFile : public QObject
{
    Q_OBJECT

private slots:
    void nullUntilInstalled();
    void concurrentLinesStayWhole();
    void opensAnyFileName_data();
    void opensAnyFileName();
};

void tst_QKXLogFile::nullUntilInstalled()
{
    QCOMPARE(QKXLogFile::GetInstance(), nullptr);
    {
        QKXLogFile sink;
        QKXLogFile::Install(&sink);
        QCOMPARE(QKXLogFile::GetInstance(), &sink);
    }
    // A destroyed sink never stays installed.
    QCOMPARE(QKXLogFile::GetInstance(), nullptr);
}

void tst_QKXLogFile::concurrentLinesStayWhole()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("log.txt"));
    {
        QKXLogFile sink(path);
        QVERIFY(sink.IsOpen());
        QKXLogFile::Install(&sink);
        std::vector<std::thread> writers;
        for (int t = 0; t < 8; ++t) {
            writers.emplace_back([t] {
                for (int i = 0; i < 200; ++i)
                    QKXLogFile::GetInstance()->WriteLogCString(
                        QStringLiteral("writer %1 line %2 人脸比对：").arg(t).arg(i), 6);
            });
        }
        for (auto& w : writers)
            w.join();
        QKXLogFile::Install(nullptr);
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.size(), 8 * 200 + 1); // the last split is the empty text after the final line feed
    const QRegularExpression whole(QStringLiteral("^\\S+ \\[6\\] writer \\d line \\d+ 人脸比对：$"));
    for (int i = 0; i < lines.size() - 1; ++i)
        QVERIFY2(whole.match(QString::fromUtf8(lines.at(i))).hasMatch(), lines.at(i).constData());
}

// The file opens by its full name, also where no 8-bit code page can spell it (Windows'
// ANSI code pages hold Latin, Cyrillic or CJK letters, never all of them).
void tst_QKXLogFile::opensAnyFileName_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("ascii") << QStringLiteral("log.txt");
    QTest::newRow("latin") << QStringLiteral("journal-é.log");
    QTest::newRow("cjk-and-cyrillic") << QStringLiteral("日志-журнал.log");
    QTest::newRow("beyond-the-bmp") << QStringLiteral("log-\U0001F600.log");
}

void tst_QKXLogFile::opensAnyFileName()
{
    QFETCH(QString, name);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(name);
    {
        QKXLogFile sink(path);
        QVERIFY(sink.IsOpen());
        QCOMPARE(sink.WriteLogCString(QStringLiteral("one line"), 6), 0);
    }
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{name});
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().endsWith(" [6] one line\n"));
}

QTEST_GUILESS_MAIN(tst_QKXLogFile)
#include "tst_qkxlogfile.moc"
