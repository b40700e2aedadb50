// SPDX-License-Identifier: MIT
#include "batchline.h"

#include "call/callguard.h"
#include "linereader.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>

// Turns one raw input line into a job, or into a reason why it cannot run. ReadJob trims the line,
// sorts out blank and overlong ones, and calls ParseBatchLine for the rest; the hash is taken from
// the same trimmed bytes that are parsed.
bool ParseBatchLine(const QByteArray& line, CheckRequest* request, QString* reason)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *reason = QStringLiteral("not JSON (%1 at offset %2)").arg(parseError.errorString()).arg(parseError.offset);
        return false;
    }
    if (!document.isObject()) {
        *reason = QStringLiteral("not a JSON object");
        return false;
    }
    const QJsonObject object = document.object();
    CheckKind kind;
    if (!object.value(QLatin1String("check")).isString()
        || !ParseCheckKind(object.value(QLatin1String("check")).toString(), &kind)) {
        *reason = QStringLiteral("\"check\" must be %1").arg(CheckKindWords(QStringLiteral(", "), QStringLiteral(" or ")));
        return false;
    }
    QStringList inputs;
    // The row of the kind picks its own members and gets reason to fill, so a new kind needs no
    // branch here. *request is untouched on failure.
    if (!CheckKindOf(kind).readLine(object, &inputs, reason))
        return false;
    *request = MakeRequest(kind, inputs);
    return true;
}

QString LineHash(const QByteArray& line)
{
    // 16 hex digits are the first 8 bytes of the digest. Trimming makes "x" and "x\r\n" hash
    // alike.
    return QString::fromLatin1(QCryptographicHash::hash(line.trimmed(), QCryptographicHash::Sha256).toHex().left(16));
}

LineRead ReadJob(const BatchInputLine& line, BatchJob* job, QString* reason)
{
    const QByteArray text = line.text.trimmed();
    // An overlong line is reported even if the text kept of it is blank.
    if (text.isEmpty() && !line.tooLong)
        return LineRead::Blank;
    // Set before the checks that follow, so number and hash are also filled in for a bad line.
    job->line = line.number;
    job->hash = LineHash(text);
    if (line.tooLong) {
        *reason = QStringLiteral("longer than %1 bytes").arg(LineReader::kMaxLineBytes);
        return LineRead::Bad;
    }
    if (!ParseBatchLine(text, &job->request, reason))
        return LineRead::Bad;
    // size() counts UTF-16 units, so a character outside the basic plane counts as two.
    if (job->request.text.size() > CallGuard::MaxRequestTextLength) {
        *reason = QStringLiteral("its request is longer than %1 characters, which the library refuses").arg(CallGuard::MaxRequestTextLength);
        return LineRead::Bad;
    }
    return LineRead::Job;
}
