// SPDX-License-Identifier: MIT
#include "resultformat.h"

#include "vaviradur.h"

#include <QJsonDocument>
#include <QMutex>

#include <cstdio>

namespace {

QMutex secretsLock;
QStringList& Secrets()
{
    static QStringList secrets;
    return secrets;
}

void Write(std::FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

QString ResultCodeName(int code)
{
    switch (code) {
    case RSLT_OK:
        return QStringLiteral("RSLT_OK");
    case RSLT_FAILED:
        return QStringLiteral("RSLT_FAILED");
    case RSLT_REJECTED:
        return QStringLiteral("RSLT_REJECTED");
    case RSLT_RETRY:
        return QStringLiteral("RSLT_RETRY");
    case RSLT_FACE_DETECT_FAILED:
        return QStringLiteral("RSLT_FACE_DETECT_FAILED");
    case RSLT_NO_FACE:
        return QStringLiteral("RSLT_NO_FACE");
    case RSLT_SERVICE_ERROR:
        return QStringLiteral("RSLT_SERVICE_ERROR");
    }
    return QStringLiteral("RSLT_%1").arg(code);
}

QString FormatScore(double score)
{
    return QString::number(score, 'g', 6);
}

QString ResultLine(const CheckResult& result)
{
    QString reply = result.message;
    reply.replace(QLatin1String("\r\n"), QLatin1String(" "));
    reply.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return QStringLiteral("%1 (%2)  score %3  %4 ms  %5\n")
        .arg(ResultCodeName(result.code))
        .arg(result.code)
        .arg(FormatScore(result.score))
        .arg(result.ms)
        .arg(reply.isEmpty() ? QStringLiteral("(no reply)") : reply);
}

QJsonObject ResultJson(const CheckResult& result)
{
    return {
        {QStringLiteral("code"), result.code},
        {QStringLiteral("name"), ResultCodeName(result.code)},
        {QStringLiteral("score"), result.score},
        {QStringLiteral("message"), result.message},
        {QStringLiteral("ms"), result.ms},
    };
}

void WriteOut(const QString& text)
{
    Write(stdout, text);
}

void WriteErr(const QString& text)
{
    Write(stderr, text);
}

void HideInErrors(const QStringList& secrets)
{
    QMutexLocker lock(&secretsLock);
    for (const QString& secret : secrets) {
        if (!secret.isEmpty() && !Secrets().contains(secret))
            Secrets().append(secret);
    }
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
    QString line = Redacted(message).simplified();
    WriteErr(QStringLiteral("vaviradur: %1\n").arg(line));
}
