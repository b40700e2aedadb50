// SPDX-License-Identifier: MIT
#include "consoleoutput.h"

#include <QJsonDocument>
#include <QMutex>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Makes text fit for a terminal, writes it, and keeps registered secrets out of error messages.
// PrintError runs a message through Redacted and EscapeControls before WriteErr; WriteOut hides
// nothing and records its first failure for StdoutError. The list of secrets is guarded by this
// mutex and the write error is atomic, as both are shared between threads.
QMutex secretsLock;
// Created on first use, so it does not depend on the order of static initialisation. Callers hold
// secretsLock.
QStringList& Secrets()
{
    static QStringList secrets;
    return secrets;
}

std::atomic<int> stdoutError{0}; // errno of the first failed write, -1 when errno said nothing

bool Write(std::FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    // Cleared so that an old error is not blamed on this write.
    errno = 0;
    const bool written = std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream) == size_t(bytes.size());
    // fwrite may only fill the buffer, and a full disk then shows up at the flush, so both results
    // count.
    const bool flushed = std::fflush(stream) == 0;
    return written && flushed;
}

bool IsEscaped(QChar c)
{
    const ushort u = c.unicode();
    // C0, DEL and C1 controls, line and paragraph separators, and the bidirectional
    // marks, embeddings, overrides and isolates that reorder what a terminal shows.
    return u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029 || (u >= 0x202a && u <= 0x202e)
           || (u >= 0x2066 && u <= 0x2069) || u == 0x200e || u == 0x200f || u == 0x061c;
}

} // namespace

QString EscapeControls(const QString& text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        if (!IsEscaped(c)) {
            escaped += c;
        } else if (c == QLatin1Char('\n')) {
            escaped += QLatin1String("\\n");
        } else if (c == QLatin1Char('\r')) {
            escaped += QLatin1String("\\r");
        } else if (c == QLatin1Char('\t')) {
            escaped += QLatin1String("\\t");
        } else if (c.unicode() < 0x100) {
            // ESC, 0x1b, becomes \x1b. A backslash in the text is not doubled, so the result is
            // for reading and cannot be turned back reliably.
            escaped += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        } else {
            escaped += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        }
    }
    return escaped;
}

QByteArray JsonLine(const QJsonObject& object)
{
    // Qt escapes C0 controls only. What IsEscaped names above it can stand only inside a
    // string of the compact text, where \uNNNN means the same character.
    const QString text = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        if (c.unicode() >= 0x7f && IsEscaped(c))
            escaped += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            escaped += c;
    }
    return escaped.toUtf8() + '\n';
}

bool WriteOut(const QString& text)
{
    if (Write(stdout, text))
        return true;
    int expected = 0;
    // Stores only while the value is still 0, so later failures do not replace the first.
    stdoutError.compare_exchange_strong(expected, errno != 0 ? errno : -1);
    return false;
}

void WriteErr(const QString& text)
{
    Write(stderr, text);
}

QString StdoutError()
{
    const int error = stdoutError.load();
    if (error == 0)
        return QString();
    return error > 0 ? QString::fromLocal8Bit(std::strerror(error)) : QStringLiteral("write failed");
}

void HideInErrors(const QStringList& secrets)
{
    QMutexLocker lock(&secretsLock);
    for (const QString& secret : secrets) {
        // An empty text would match at every position in Redacted, so it is never stored.
        if (!secret.isEmpty() && !Secrets().contains(secret))
            Secrets().append(secret);
    }
}

void ForgetHiddenSecretsForTesting()
{
    QMutexLocker lock(&secretsLock);
    Secrets().clear();
}

QString Redacted(QString text)
{
    QMutexLocker lock(&secretsLock);
    for (const QString& secret : qAsConst(Secrets()))
        text.replace(secret, QStringLiteral("***"));
    return text;
}

void PrintError(const QString& message)
{
    // Redaction comes first: simplified() and the escaping could alter a secret in the message so
    // that it no longer matches. simplified() also turns line breaks into spaces.
    const QString line = EscapeControls(Redacted(message).simplified());
    WriteErr(QStringLiteral("vaviradur: %1\n").arg(line));
}
