// SPDX-License-Identifier: MIT
// The fuzz entries of the transport: the libcurl answer's header intake and the
// check Qt's stack is held to.
#include "fuzzentries.h"

#include "transport/replyheaders.h"
#include "transport/replylimit.h"

#include <QHash>

#include <cstdlib>

namespace {

// Stops the process when a property does not hold: libFuzzer records the input.
void Require(bool holds)
{
    if (!holds)
        std::abort();
}

// Repeated names joined as Qt's reply does it: a lookup and a replacement per line.
RawHeaderList JoinedAsQt(const RawHeaderList& lines)
{
    RawHeaderList joined;
    for (const auto& line : lines) {
        int at = -1;
        for (int i = 0; i < joined.size() && at < 0; ++i) {
            if (joined.at(i).first.compare(line.first, Qt::CaseInsensitive) == 0)
                at = i;
        }
        if (at < 0) {
            joined.append(line);
            continue;
        }
        QByteArray& value = joined[at].second;
        if (!value.isEmpty())
            value += line.first.compare("set-cookie", Qt::CaseInsensitive) == 0 ? "\n" : ", ";
        value += line.second;
    }
    return joined;
}

bool Digits(const QByteArray& text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// What an accepted set of joined headers must satisfy, on either stack.
void RequireWithinLimits(const RawHeaderList& joined)
{
    Require(joined.size() <= ReplyLimit::MaxHeaderNames);
    qint64 all = 0;
    QByteArray length;
    for (const auto& header : joined) {
        const qint64 bytes = header.first.size() + header.second.size() + 4;
        Require(bytes <= ReplyLimit::MaxHeaderBytes);
        all += bytes - 1; // "Name:value" and CR LF at the least
        const QByteArray name = header.first.trimmed().toLower();
        if (name == "content-encoding")
            Require(ReplyLimit::AcceptedEncoding(header.second));
        else if (name == "transfer-encoding")
            Require(header.second.trimmed().toLower() == "chunked");
        else if (name == "content-length") {
            for (const QByteArray& part : header.second.split(',')) {
                Require(Digits(part.trimmed()) && part.trimmed().toLongLong() <= ReplyLimit::MaxBodyBytes);
                Require(length.isEmpty() || length == part.trimmed());
                length = part.trimmed();
            }
        }
    }
    Require(all <= ReplyLimit::MaxAllHeaderBytes);
}

} // namespace

namespace FuzzEntry {

Outcome HeaderIntake(const QByteArray& input)
{
    // Each line of the input is a header line with CR LF, or (after a byte 0x01) a body chunk.
    ReplyHeaderIntake intake;
    // The model: which line opens a block, and the final block's status and headers.
    bool expectStatus = true;
    bool inTrailers = false;
    int status = 0;
    RawHeaderList lines;
    bool refused = false;
    qint64 headerBytes = 0;
    qint64 bodyBytes = 0;
    for (const QByteArray& piece : input.split('\n')) {
        if (piece.startsWith('\x01')) {
            const QByteArray chunk = piece.mid(1);
            const bool taken = intake.TakeBody(chunk.constData(), chunk.size());
            Require(!(refused && taken)); // a refusal is never undone
            refused = refused || !taken;
            if (taken)
                bodyBytes += chunk.size();
            continue;
        }
        const QByteArray line = piece + "\r\n";
        const bool taken = intake.TakeLine(line.constData(), line.size());
        Require(!(refused && taken));
        refused = refused || !taken;
        if (refused)
            continue;
        headerBytes += line.size();
        const QByteArray bare = piece.trimmed();
        if (bare.isEmpty()) {
            if (!expectStatus && !inTrailers) {
                expectStatus = status >= 100 && status < 200;
                inTrailers = !expectStatus;
            }
        } else if (expectStatus) {
            expectStatus = false;
            lines.clear();
            status = 0;
            if (bare.startsWith("HTTP/")) {
                const QList<QByteArray> words = bare.split(' ');
                bool ok = false;
                const int code = words.size() > 1 ? words.at(1).toInt(&ok) : 0;
                status = ok && code > 0 && code < 1000 ? code : 0;
            }
        } else if (!inTrailers && bare.indexOf(':') > 0) {
            const int colon = bare.indexOf(':');
            lines.append({bare.left(colon).trimmed(), bare.mid(colon + 1).trimmed()});
        }
    }
    Require(refused == intake.Limit().Refused());
    // Kept bytes stay within the limits whatever came.
    Require(intake.Body().size() <= ReplyLimit::MaxBodyBytes);
    Require(intake.Lines().size() <= ReplyLimit::MaxAllHeaderBytes / 4);
    const QNetworkReply::NetworkError error = ReplyHeaderIntake::ErrorForHttpStatus(intake.Status());
    // 1xx to 3xx are no errors (a redirection is handed back), 400 and above always are.
    Require((intake.Status() >= 400) == (error != QNetworkReply::NoError));
    if (refused)
        return {false, QStringLiteral("refused")};
    Require(intake.Status() == status);
    Require(intake.Lines() == lines);
    Require(headerBytes <= ReplyLimit::MaxAllHeaderBytes);
    Require(bodyBytes == intake.Body().size());
    const RawHeaderList joined = intake.Joined();
    Require(joined == JoinedAsQt(lines));
    RequireWithinLimits(joined);
    if (status == 0)
        return {false, QStringLiteral("no status")};
    return {true, QString()};
}

Outcome QtReplyLimits(const QByteArray& input)
{
    // The first line is the reason phrase, then header lines up to an empty line (joined
    // as Qt joins them), then the sizes of the bytes available as they grow: each byte
    // pair a count of 256-byte units.
    const int blank = input.indexOf("\n\n");
    const QList<QByteArray> head = (blank < 0 ? input : input.left(blank)).split('\n');
    const QByteArray sizes = blank < 0 ? QByteArray() : input.mid(blank + 2);
    RawHeaderList lines;
    for (int i = 1; i < head.size(); ++i) {
        const int colon = head.at(i).indexOf(':');
        if (colon > 0)
            lines.append({head.at(i).left(colon).trimmed(), head.at(i).mid(colon + 1).trimmed()});
    }
    const QByteArray& reason = head.first();
    const RawHeaderList joined = JoinedAsQt(lines);
    const ReplyLimit::Refusal refusal = ReplyLimit::ForQtHeaders(reason, joined);
    Require(ReplyLimit::ForQtHeaders(reason, joined) == refusal); // the same answer, the same verdict
    if (refusal != ReplyLimit::Refusal::None)
        return {false, QString::fromLatin1(ReplyLimit::RefusalText(refusal))};
    Require(reason.size() + 15 <= ReplyLimit::MaxStatusLineBytes);
    RequireWithinLimits(joined);
    qint64 available = 0;
    for (int i = 0; i + 1 < sizes.size(); i += 2) {
        available += (qint64(quint8(sizes[i])) << 8 | quint8(sizes[i + 1])) * 256;
        if (ReplyLimit::PastBodyCap(available))
            return {false, QString::fromLatin1(ReplyLimit::RefusalText(ReplyLimit::Refusal::BodyTooLarge))};
        Require(available <= ReplyLimit::MaxBodyBytes);
    }
    return {true, QString()};
}

} // namespace FuzzEntry
