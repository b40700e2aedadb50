// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QtGlobal>

// The limits every answer the library reads is held to, on either transport. The
// service's answers are a few KB; nothing past these limits is kept in memory.
namespace ReplyLimit {

// The most bytes of a body, counted after decoding, that are kept: 16 MiB.
constexpr qint64 MaxBodyBytes = 16 * 1024 * 1024;
// The status line, line end included: 8 KiB.
constexpr qint64 MaxStatusLineBytes = 8 * 1024;
// One header: its name and value, all lines of the same name joined as Qt joins them
// (", "), line end included: 64 KiB.
constexpr qint64 MaxHeaderBytes = 64 * 1024;
// All status and header lines of an answer together (interim answers and trailers
// included): 256 KiB.
constexpr qint64 MaxAllHeaderBytes = 256 * 1024;
// Headers of different names in an answer: 200. With the bytes bounded too, copying
// them into a reply stays cheap.
constexpr int MaxHeaderNames = 200;

// The reply property a transport sets (true) on a reply it gave up at the limits
// (any Refusal), so the intake can tell it from other aborts.
constexpr const char* TooLargeProperty = "vavReplyTooLarge";
// The reply property that says which limit (int(Refusal)), set with TooLargeProperty.
constexpr const char* RefusalProperty = "vavReplyRefusal";

// Why an answer was given up.
enum class Refusal {
    None,
    BodyTooLarge, // past MaxBodyBytes, decoded or declared
    HeadersTooLarge, // status line, a header, all headers or their number past their bound
    Coding, // a content coding that was not offered, or two of them
    Framing, // a Content-Length that is no length or contradicts another, a transfer coding other than chunked
};

// The refusal in words, for a reply's error text and the command's reasons.
const char* RefusalText(Refusal refusal);
// The error text of a reply given up at the limits, the same on both stacks:
// "The answer passes the reply limits: " and the refusal's words.
QString RefusalErrorText(Refusal refusal);
// The refusal's words from such an error text; empty for any other text.
QString RefusalFromErrorText(const QString& errorText);

// True for the content codings the library offers ("Accept-Encoding: gzip, deflate")
// and so the only ones it takes: none, "identity", "gzip" or "deflate" (one coding,
// letter case and surrounding blanks ignored). Anything else is never decoded.
bool AcceptedEncoding(const QByteArray& value);

} // namespace ReplyLimit

// Keeps count of one answer against the limits, as its status line, headers and
// decoded body bytes arrive. Once refused it stays refused.
class ReplyBodyLimit
{
public:
    // A new status line: an interim answer or a resent request came before. The bytes
    // and names of all headers stay counted.
    void Restart();
    // The status line of a block, its length with the line end; false once refused.
    bool TakeStatusLine(qint64 length);
    // One header line of the answer, or all lines of one name already joined (", ")
    // as Qt's stack hands them over; false once the answer is refused (see Refusal).
    // lineLength: the line's bytes as they came, when known.
    bool TakeHeader(const QByteArray& name, const QByteArray& value, qint64 lineLength = -1);
    // count more decoded bytes; false once the body would pass the cap.
    bool TakeBody(qint64 count);

    bool Refused() const { return refusal != ReplyLimit::Refusal::None; }
    ReplyLimit::Refusal Why() const { return refusal; }
    qint64 BodyBytes() const { return bodyBytes; }

private:
    bool Refuse(ReplyLimit::Refusal why);

    qint64 bodyBytes = 0;
    qint64 allHeaderBytes = 0;
    QHash<QByteArray, qint64> headerBytes; // by lower-case name, joined as Qt joins them
    QByteArray codings; // the block's Content-Encoding lines joined, as Qt's stack decides on them
    bool codingSeen = false;
    QByteArray length; // the block's Content-Length, once one came
    QByteArray transferCodings;
    bool transferCodingSeen = false;
    ReplyLimit::Refusal refusal = ReplyLimit::Refusal::None;
};

namespace ReplyLimit {

// The check of a reply of Qt's own stack once its headers arrived: the reason phrase
// and Qt's joined headers against the same limits (Qt read them into memory on its own
// HTTP thread first; see QLimitedNetworkManager). None when the answer may be read.
// True when a reply of Qt's stack holds more decoded bytes than the cap.
inline bool PastBodyCap(qint64 bytesAvailable)
{
    return bytesAvailable > MaxBodyBytes;
}

Refusal ForQtHeaders(const QByteArray& reasonPhrase, const QList<QPair<QByteArray, QByteArray>>& headers);

} // namespace ReplyLimit
