// SPDX-License-Identifier: MIT
#include "transport/replyheaders.h"

#include <QHash>

// Parses an HTTP answer as it arrives, moving from status line to headers to trailers; header
// lines and body bytes are kept only after the shared limit accepts them. TakeLine() drives that
// state, and the empty line ending a block decides whether another status line or the trailers
// come next. TakeBody() collects the body, and Joined() merges the kept lines on request. Once the
// limit has refused, both Take calls keep returning false.
bool ReplyHeaderIntake::TakeLine(const char* data, qint64 length)
{
    if (limit.Refused() || length < 0)
        return false;
    // Tested on the raw length, so an overlong line is refused before it is copied.
    if (length > ReplyLimit::MaxAllHeaderBytes) {
        limit.TakeStatusLine(length); // refuses
        return false;
    }
    const QByteArray line = QByteArray(data, int(length)).trimmed();
    if (line.isEmpty()) {
        // The end of a block: after an interim answer another status line comes.
        if (expect == Expect::Header)
            expect = status >= 100 && status < 200 ? Expect::StatusLine : Expect::Trailer;
        return limit.TakeStatusLine(length);
    }
    switch (expect) {
    case Expect::StatusLine: {
        lines.clear();
        reason.clear();
        status = 0;
        // The header byte totals survive this restart, so interim answers and the final one draw
        // on one budget; the body count, codings and length start afresh.
        limit.Restart();
        expect = Expect::Header;
        if (!line.startsWith("HTTP/"))
            return limit.TakeStatusLine(length); // the client library refuses such an answer itself
        // The status is kept even when the line is refused, as Qt's stack has it.
        const int first = line.indexOf(' ');
        const int second = first < 0 ? -1 : line.indexOf(' ', first + 1);
        if (first > 0) {
            bool ok = false;
            // In "HTTP/1.1 404 Not Found" the spaces sit at 8 and 12, so the three characters from
            // 9 give 404 and the reason starts at 13. Without a second space, -1 takes the rest of
            // the line.
            const int code = line.mid(first + 1, second < 0 ? -1 : second - first - 1).toInt(&ok);
            status = ok && code > 0 && code < 1000 ? code : 0;
        }
        if (!limit.TakeStatusLine(length))
            return false;
        if (second > 0)
            reason = line.mid(second + 1);
        return true;
    }
    case Expect::Header: {
        const int colon = line.indexOf(':');
        if (colon <= 0)
            return limit.TakeStatusLine(length); // counted; the client library refuses it
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (!limit.TakeHeader(name, value, length))
            return false;
        lines.append({name, value});
        return true;
    }
    case Expect::Trailer:
        return limit.TakeStatusLine(length);
    }
    return false;
}

bool ReplyHeaderIntake::TakeBody(const char* data, qint64 length)
{
    if (length < 0 || !limit.TakeBody(length))
        return false;
    if (body.isEmpty()) {
        // One allocation for the declared length (a length past the cap was refused).
        for (const auto& header : qAsConst(lines)) {
            // The reservation stops at 1 MiB whatever length is declared; a longer body grows as
            // its bytes arrive.
            if (header.first.compare("content-length", Qt::CaseInsensitive) == 0)
                body.reserve(int(qMin<qlonglong>(header.second.toLongLong(), 1024 * 1024)));
        }
    }
    body.append(data, int(length));
    return true;
}

RawHeaderList ReplyHeaderIntake::Joined() const
{
    RawHeaderList joined;
    QHash<QByteArray, int> position; // lower-case name -> its entry in joined
    for (const auto& header : lines) {
        const QByteArray lower = header.first.toLower();
        const auto known = position.constFind(lower);
        // "Vary: A" followed by "vary: B" finds the first entry here and becomes "Vary: A, B"; the
        // hash spares a search through joined for each line.
        if (known == position.constEnd()) {
            position.insert(lower, joined.size());
            joined.append(header);
            continue;
        }
        QByteArray& value = joined[known.value()].second;
        // An empty value before is replaced, as Qt does (it joins only to a non-empty one).
        if (!value.isEmpty())
            value += lower == "set-cookie" ? "\n" : ", ";
        value += header.second;
    }
    return joined;
}

QNetworkReply::NetworkError ReplyHeaderIntake::ErrorForHttpStatus(int status)
{
    // Statuses with an error of their own come first and the default sorts the rest by range: 502
    // gives UnknownServerError, 429 gives UnknownContentError, and 302 or 0 gives NoError.
    switch (status) {
    case 400:
    case 418:
        return QNetworkReply::ProtocolInvalidOperationError;
    case 401:
        return QNetworkReply::AuthenticationRequiredError;
    case 403:
        return QNetworkReply::ContentAccessDenied;
    case 404:
        return QNetworkReply::ContentNotFoundError;
    case 405:
        return QNetworkReply::ContentOperationNotPermittedError;
    case 407:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409:
        return QNetworkReply::ContentConflictError;
    case 410:
        return QNetworkReply::ContentGoneError;
    case 500:
        return QNetworkReply::InternalServerError;
    case 501:
        return QNetworkReply::OperationNotImplementedError;
    case 503:
        return QNetworkReply::ServiceUnavailableError;
    default:
        if (status > 500)
            return QNetworkReply::UnknownServerError;
        if (status >= 400)
            return QNetworkReply::UnknownContentError;
        return QNetworkReply::NoError;
    }
}
