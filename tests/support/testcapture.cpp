// SPDX-License-Identifier: MIT
#include "support/testcapture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <mutex>

namespace {

// Keeps the blocks of threads in this process from mixing; other processes write to files of their
// own.
std::mutex captureLock;

QString ProcessFileName()
{
    QString name = QCoreApplication::instance() ? QCoreApplication::applicationName() : QString();
    if (name.isEmpty())
        name = QStringLiteral("process");
    // The process id separates runs of the same test program.
    return QStringLiteral("%1-%2.capture").arg(name).arg(QCoreApplication::applicationPid());
}

} // namespace

namespace TestCapture {

QString Directory()
{
    return QFile::decodeName(qgetenv("VAVIRADUR_TEST_CAPTURE_DIR"));
}

void Append(const QString& origin, const QByteArray& utf8)
{
    const QString directory = Directory();
    // Without the environment variable nothing is captured.
    if (directory.isEmpty())
        return;
    QByteArray block;
    // Each line gets the origin, so "a\nb" from log[2] becomes "log[2]: a" and "log[2]: b"; an
    // empty text still gives one line.
    for (const QByteArray& line : utf8.split('\n'))
        block += origin.toUtf8() + ": " + line + '\n';

    std::lock_guard<std::mutex> guard(captureLock);
    QDir().mkpath(directory);
    QFile file(QDir(directory).filePath(ProcessFileName()));
    if (file.open(QIODevice::Append | QIODevice::WriteOnly))
        file.write(block);
}

void Append(const QString& origin, const QString& text)
{
    Append(origin, text.toUtf8());
}

} // namespace TestCapture
