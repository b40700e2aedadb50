// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QtGlobal>

// The limits every answer the library reads is held to, on either transport. The
// service's answers are a few KB; nothing past these limits is kept in memory.
namespace ReplyLimit {

// The most bytes of a body, counted after decoding, that are kept: 16 MiB.
constexpr qint64 MaxBodyBytes = 16 * 1024 * 1024;

// The reply property a transport sets (true) on a reply it gave up for passing the limits,
// so the intake can tell it from other aborts.
constexpr const char* TooLargeProperty = "vavReplyTooLarge";

// True for the content codings the library offers ("Accept-Encoding: gzip, deflate")
// and so the only ones it takes: none, "identity", "gzip" or "deflate" (one coding,
// letter case and surrounding blanks ignored). Anything else is never decoded.
bool AcceptedEncoding(const QByteArray& value);

} // namespace ReplyLimit

// Keeps count of one answer against the limits, as its headers and decoded body bytes
// arrive. Once refused it stays refused.
class ReplyBodyLimit
{
public:
    // A new status line: an interim answer or a resent request came before.
    void Restart();
    // One header line of the answer; false once the answer is refused (an encoding
    // that was not offered, two codings, a declared length past the cap).
    bool TakeHeader(const QByteArray& name, const QByteArray& value);
    // count more decoded bytes; false once the body would pass the cap.
    bool TakeBody(qint64 count);

    bool Refused() const { return refused; }
    qint64 BodyBytes() const { return bodyBytes; }

private:
    qint64 bodyBytes = 0;
    bool encoded = false; // a coding line other than identity was seen
    bool refused = false;
};
