// SPDX-License-Identifier: MIT
#include "transport/replylimit.h"

namespace ReplyLimit {

const char* RefusalText(Refusal refusal)
{
    switch (refusal) {
    case Refusal::None:
        break;
    case Refusal::BodyTooLarge:
        return "reply too large (more than 16 MiB)";
    case Refusal::HeadersTooLarge:
        return "reply headers past the limits";
    case Refusal::Coding:
        return "reply in a content coding that was not offered";
    case Refusal::Framing:
        return "reply with a malformed length or transfer coding";
    }
    return "";
}

namespace {

const QString& ErrorTextPrefix()
{
    static const QString prefix = QStringLiteral("The answer passes the reply limits: ");
    return prefix;
}

} // namespace

QString RefusalErrorText(Refusal refusal)
{
    return ErrorTextPrefix() + QLatin1String(RefusalText(refusal));
}

QString RefusalFromErrorText(const QString& errorText)
{
    return errorText.startsWith(ErrorTextPrefix()) ? errorText.mid(ErrorTextPrefix().size()) : QString();
}

bool AcceptedEncoding(const QByteArray& value)
{
    const QByteArray coding = value.trimmed().toLower();
    return coding.isEmpty() || coding == "identity" || coding == "gzip" || coding == "deflate";
}

Refusal ForQtHeaders(const QByteArray& reasonPhrase, const QList<QPair<QByteArray, QByteArray>>& headers)
{
    ReplyBodyLimit limit;
    // "HTTP/1.1 200 " before the phrase, CR LF after it.
    limit.TakeStatusLine(reasonPhrase.size() + 15);
    for (const auto& header : headers) {
        if (!limit.TakeHeader(header.first, header.second))
            break;
    }
    return limit.Why();
}

} // namespace ReplyLimit

namespace {

bool AllDigits(const QByteArray& text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// Qt's stack joins the values of repeated names with ", " before it decides on them.
void Join(QByteArray& joined, bool& seen, const QByteArray& value)
{
    if (seen)
        joined += ", ";
    joined += value;
    seen = true;
}

} // namespace

bool ReplyBodyLimit::Refuse(ReplyLimit::Refusal why)
{
    if (refusal == ReplyLimit::Refusal::None)
        refusal = why;
    return false;
}

void ReplyBodyLimit::Restart()
{
    // A refusal stands: the bytes of a refused answer were never kept.
    bodyBytes = 0;
    codings.clear();
    codingSeen = false;
    length.clear();
    transferCodings.clear();
    transferCodingSeen = false;
}

bool ReplyBodyLimit::TakeStatusLine(qint64 lineLength)
{
    if (Refused())
        return false;
    allHeaderBytes += qMax<qint64>(lineLength, 0);
    if (lineLength > ReplyLimit::MaxStatusLineBytes || allHeaderBytes > ReplyLimit::MaxAllHeaderBytes)
        return Refuse(ReplyLimit::Refusal::HeadersTooLarge);
    return true;
}

bool ReplyBodyLimit::TakeHeader(const QByteArray& name, const QByteArray& value, qint64 lineLength)
{
    if (Refused())
        return false;
    const QByteArray lower = name.trimmed().toLower();
    // "Name: value" and its line end; a repeated name adds ", value".
    const qint64 lineBytes = qint64(name.size()) + value.size() + 4;
    allHeaderBytes += qMax(lineBytes, lineLength);
    auto known = headerBytes.find(lower);
    if (known == headerBytes.end()) {
        if (headerBytes.size() >= ReplyLimit::MaxHeaderNames)
            return Refuse(ReplyLimit::Refusal::HeadersTooLarge);
        known = headerBytes.insert(lower, lineBytes);
    } else {
        *known += value.size() + 2;
    }
    if (*known > ReplyLimit::MaxHeaderBytes || allHeaderBytes > ReplyLimit::MaxAllHeaderBytes)
        return Refuse(ReplyLimit::Refusal::HeadersTooLarge);

    const QByteArray trimmed = value.trimmed();
    if (lower == "content-encoding") {
        // Two coding lines stack codings ("gzip" twice is two layers), and Qt decodes
        // only a lone gzip or deflate: the joined lines must be one accepted coding.
        Join(codings, codingSeen, trimmed);
        if (!ReplyLimit::AcceptedEncoding(codings))
            return Refuse(ReplyLimit::Refusal::Coding);
    } else if (lower == "transfer-encoding") {
        // Only chunked is read; any other transfer coding would be handed on undecoded.
        Join(transferCodings, transferCodingSeen, trimmed);
        if (transferCodings.toLower() != "chunked")
            return Refuse(ReplyLimit::Refusal::Framing);
    } else if (lower == "content-length") {
        // One length, in digits: the stacks would read two different ones differently.
        // Qt's stack hands repeated lines over joined, so each part is a length of its own.
        for (const QByteArray& part : trimmed.split(',')) {
            const QByteArray declared = part.trimmed();
            if (!AllDigits(declared) || (!length.isEmpty() && declared != length))
                return Refuse(ReplyLimit::Refusal::Framing);
            length = declared;
            bool ok = false;
            const qlonglong bytes = declared.toLongLong(&ok);
            if (!ok || bytes > ReplyLimit::MaxBodyBytes)
                return Refuse(ReplyLimit::Refusal::BodyTooLarge);
        }
    }
    return true;
}

bool ReplyBodyLimit::TakeBody(qint64 count)
{
    if (Refused())
        return false;
    if (count < 0 || count > ReplyLimit::MaxBodyBytes - bodyBytes)
        return Refuse(ReplyLimit::Refusal::BodyTooLarge);
    bodyBytes += count;
    return true;
}
