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

QTEST_GUILESS_MAIN(tst_QKXLogFile)
#include "tst_qkxlogfile.moc"
