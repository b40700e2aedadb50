// SPDX-License-Identifier: MIT
#pragma once

#include "transport/replylimit.h"

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QPair>

using RawHeaderList = QList<QPair<QByteArray, QByteArray>>;

// The answer of one exchange as an HTTP client library hands it over: its header
// lines one by one (status lines, headers, the empty line ending each block, trailer
// lines after the body) and its decoded body in chunks. Holds it to the reply limits
// as it arrives; touches no network, so it can be driven from bytes alone.
//
// A status line is only the first line of a block: of the first, or of one after an
// interim (1xx) answer. A header line that merely begins with "HTTP/" is a header (it
// has a colon) or nothing; lines after the final block (trailers) are counted, not kept.
class ReplyHeaderIntake
{
public:
    // One line, its line end included. False when the answer is refused at the limits:
    // the transfer is to end.
    bool TakeLine(const char* data, qint64 length);
    // Decoded body bytes. False when refused.
    bool TakeBody(const char* data, qint64 length);

    int Status() const { return status; }
    const QByteArray& Reason() const { return reason; }
    // The final block's headers, one entry per line, in arrival order.
    const RawHeaderList& Lines() const { return lines; }
    // The same, with repeated names (letter case ignored) joined as Qt joins them:
    // Set-Cookie lines by line feeds, others by ", ". One entry per name, in the order
    // the names first came, with the first line's spelling. Linear in the lines.
    RawHeaderList Joined() const;
    QByteArray& Body() { return body; }
    const ReplyBodyLimit& Limit() const { return limit; }
    // True once the final block's empty line came: the body (and trailers) follow.
    bool HeadersComplete() const { return expect == Expect::Trailer; }

    // The error Qt's stack reports for a whole answer with this HTTP status: none for
    // 1xx to 3xx (a redirection is handed back, not followed, nor an error).
    static QNetworkReply::NetworkError ErrorForHttpStatus(int status);

private:
    enum class Expect { StatusLine, Header, Trailer };
    Expect expect = Expect::StatusLine;
    int status = 0;
    QByteArray reason;
    RawHeaderList lines;
    QByteArray body;
    ReplyBodyLimit limit;
};
