// SPDX-License-Identifier: MIT
#include "fuzzentries.h"

#include "emulatorverify.h"
#include "faceemulator.h"
#include "workers/cloudreply.h"
#include "workers/legacyreply.h"
#include "workers/logtext.h"
#include "transport/replylimit.h"
#include "workers/replyintake.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QList>
#include <QMessageAuthenticationCode>
#include <QVariant>

#include <cstdlib>

namespace {

// The verifiers' clock: the seed requests are signed for this instant.
constexpr qint64 kNow = 1700000000; // 2023-11-14 22:13:20 UTC

// Two credentials, so that signing with one accepted key can be told from signing with the other.
// The list is a static local, built on first use, and CredentialOf hands out pointers into it, so
// its contents must not change afterwards.
const QList<EmulatorCredential>& Accepted()
{
    static const QList<EmulatorCredential> accepted{
        FaceEmulator::DefaultCredential(),
        {QStringLiteral("1250000001"), QStringLiteral("AKIDSECONDSET"), QStringLiteral("second-key")}};
    return accepted;
}

// Takes any bytes without failing, so malformed requests reach the verifiers too. "POST
// /face/compare\nHost: example\n\nabc" gives the method POST, the target /face/compare, one header
// and the body "abc".
EmulatorRequest ParseRequest(const QByteArray& input)
{
    EmulatorRequest request;
    const int blank = input.indexOf("\n\n");
    const QByteArray head = blank < 0 ? input : input.left(blank);
    request.body = blank < 0 ? QByteArray() : input.mid(blank + 2);
    const QList<QByteArray> lines = head.split('\n');
    // Splitting an empty head still yields one empty line, so first() has an element; method and
    // value are then empty and the target is "/".
    const QByteArray& start = lines.first();
    const int space = start.indexOf(' ');
    request.method = space < 0 ? start : start.left(space);
    request.target = space < 0 ? QByteArrayLiteral("/") : start.mid(space + 1);
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines.at(i);
        const int colon = line.indexOf(':');
        // A line without a colon is kept as a header name with an empty value. Names stay
        // untrimmed, while values lose the space after the colon.
        if (colon < 0)
            request.headers.append({line, QByteArray()});
        else
            request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    return request;
}

// Replaces the first header of that name, ignoring case, and leaves later duplicates as they are;
// without a match the header is appended. qstricmp reads up to a NUL byte, so names are compared
// only that far.
void SetHeader(EmulatorRequest* request, const QByteArray& name, const QByteArray& value)
{
    for (auto& header : request->headers) {
        if (qstricmp(header.first.constData(), name.constData()) == 0) {
            header.second = value;
            return;
        }
    }
    request->headers.append({name, value});
}

void RemoveHeaders(EmulatorRequest* request, const QByteArray& name)
{
    // Runs backwards because removeAt shifts the later entries down; going forwards would skip the
    // second of two neighbouring matches.
    for (int i = request->headers.size() - 1; i >= 0; --i) {
        if (qstricmp(request->headers.at(i).first.constData(), name.constData()) == 0)
            request->headers.removeAt(i);
    }
}

// The pointer refers to an entry of Accepted() and stays owned by it. An id outside that list
// gives nullptr, which callers check before they sign again.
const EmulatorCredential* CredentialOf(const QString& secretId)
{
    for (const EmulatorCredential& credential : Accepted()) {
        if (credential.secretId == secretId)
            return &credential;
    }
    return nullptr;
}

// Key before data here, but Qt's hash() takes the message first, hence the swap. The result is raw
// bytes, 20 for SHA-1 and 32 for SHA-256; callers encode it as their scheme needs.
QByteArray Hmac(QCryptographicHash::Algorithm algorithm, const QByteArray& key, const QByteArray& data)
{
    return QMessageAuthenticationCode::hash(data, key, algorithm);
}

QString Reason(const EmulatorVerdict& verdict)
{
    if (verdict.accepted)
        return QString();
    return verdict.scheme == EmulatorScheme::Legacy ? QStringLiteral("code %1").arg(verdict.legacyCode) : verdict.errorCode;
}

// The outcome over all passes of a verifier: accepted by any; otherwise the reason of
// the decisive pass (the one signed again as the request itself asks), or of the first
// pass when no decisive one was made.
class Passes
{
public:
    // The first pass sets the reason because any is still false; a later one replaces it only when
    // decisive. Reasons "A" (first), "B" (not decisive) and "C" (decisive) end as "C". Acceptance
    // sticks once some pass has given it.
    void Add(const EmulatorVerdict& verdict, bool decisive = false)
    {
        accepted = accepted || verdict.accepted;
        if (decisive || !any)
            reason = Reason(verdict);
        any = true;
    }
    FuzzEntry::Outcome Outcome() const { return {accepted, accepted ? QString() : reason}; }

private:
    bool accepted = false;
    bool any = false;
    QString reason;
};

// The value of one field of a legacy token's plain text ("a=..&k=..&e=..").
QByteArray TokenField(const QByteArray& plain, const QByteArray& name)
{
    for (const QByteArray& field : plain.split('&')) {
        // Matching the name together with '=' keeps "k" from finding a field called "key". The
        // first match wins, and the value may itself hold '=': "a=1&k=x=2" gives "x=2" for "k".
        if (field.startsWith(name + '='))
            return field.mid(name.size() + 1);
    }
    return QByteArray();
}

FuzzEntry::Outcome ReplyOutcome(int resultCode)
{
    return {resultCode == 0, resultCode == 0 ? QString() : QStringLiteral("result %1").arg(resultCode)};
}

} // namespace

namespace FuzzEntry {

Outcome LegacyReply(const QByteArray& input)
{
    // Starts as a failure, so a body that the intake turns down without setting a code would still
    // be reported as "result -1", not as accepted.
    int resultCode = -1;
    QString message;
    QJsonDocument document;
    if (!ReplyIntake::TakeBody(QVariant(input), resultCode, message, &document))
        return ReplyOutcome(resultCode);
    const LegacyReplyOutcome reply = ReadLegacyReply(document);
    // The texts the worker's slot logs.
    (void)QStringLiteral("%1, %2, %3").arg(QString::number(reply.code), LogEscaped(reply.message), ReplyIntake::FormatScore(reply.score));
    return ReplyOutcome(reply.resultCode);
}

Outcome CloudReply(const QByteArray& input)
{
    int resultCode = -1;
    QString message;
    QJsonDocument document;
    if (!ReplyIntake::TakeBody(QVariant(input), resultCode, message, &document))
        return ReplyOutcome(resultCode);
    // The formatted line below is thrown away; building it runs the score formatting and the log
    // escaping over texts taken from the fuzzed reply.
    const CloudReplyOutcome reply = ReadCloudReply(document, DefaultServiceErrorCodes());
    (void)QStringLiteral("%1, %2, %3, %4")
        .arg(ReplyIntake::FormatScore(reply.score), LogEscaped(reply.requestId), LogEscaped(reply.code),
             LogEscaped(reply.errorText));
    return ReplyOutcome(reply.resultCode);
}

// Verifies the request as given, then once per accepted key with a fresh digest over the same
// plain text. A mutated input hardly ever carries a matching digest, so without those passes the
// checks behind it would stay out of reach.
Outcome EmulatorAuthorization(const QByteArray& input)
{
    const EmulatorRequest request = ParseRequest(input);
    Passes passes;
    passes.Add(VerifyLegacyRequest(request, Accepted(), kNow));

    const QByteArray token = request.HeaderValue("authorization").trimmed();
    const auto decoded = QByteArray::fromBase64Encoding(token, QByteArray::AbortOnBase64DecodingErrors);
    // A token is a 20-byte SHA-1 digest followed by the plain text. Decoding must leave more than
    // 20 bytes: 25 give a plain text of 5, while exactly 20 fall back to the header's own text.
    const QByteArray plain = decoded && decoded.decoded.size() > 20 ? decoded.decoded.mid(20) : token;
    for (const EmulatorCredential& credential : Accepted()) {
        EmulatorRequest resigned = request;
        SetHeader(&resigned, "authorization", (Hmac(QCryptographicHash::Sha1, credential.secretKey.toUtf8(), plain) + plain).toBase64());
        // The pass signed with the key that the "k" field names is decisive. When "k" names
        // neither credential, the reason of the unsigned first pass stands.
        passes.Add(VerifyLegacyRequest(resigned, Accepted(), kNow),
                   credential.secretId.toUtf8() == TokenField(plain, "k"));
    }
    return passes.Outcome();
}

// The parameter signature is checked only where the emulator is told to take it.
EmulatorCloudRules FormRules()
{
    EmulatorCloudRules rules;
    rules.acceptParameterSignature = true;
    return rules;
}

// The first verdict supplies both the string to sign and the secret id, even when it is a refusal,
// so the canonical string need not be rebuilt here.
Outcome EmulatorForm(const QByteArray& input)
{
    EmulatorRequest request = ParseRequest(input);
    RemoveHeaders(&request, "authorization");
    const EmulatorVerdict first = VerifyCloudRequest(request, Accepted(), kNow, FormRules());
    Passes passes;
    passes.Add(first);

    const EmulatorCredential* credential = CredentialOf(first.secretId);
    if (!first.stringToSign.isEmpty() && credential) {
        QString method;
        for (const auto& pair : DecodeFormBody(request.body)) {
            // No break, so the last SignatureMethod in the body decides when the field is
            // repeated.
            if (pair.first == QLatin1String("SignatureMethod"))
                method = pair.second;
        }
        for (const auto algorithm : {QCryptographicHash::Sha256, QCryptographicHash::Sha1}) {
            // Each algorithm starts from a new copy, so the second pass does not carry the first
            // one's Signature field.
            EmulatorRequest resigned = request;
            // Base64 can contain '+', '/' and '='; percent-encoding keeps the form decoder from
            // reading a '+' as a space.
            resigned.body += "&Signature="
                + Hmac(algorithm, credential->secretKey.toUtf8(), first.stringToSign).toBase64().toPercentEncoding();
            // Exactly one of the two passes is decisive: SHA-1 when the method is "HmacSHA1",
            // SHA-256 for everything else, an absent method included.
            const bool asked = (algorithm == QCryptographicHash::Sha1) == (method == QLatin1String("HmacSHA1"));
            passes.Add(VerifyCloudRequest(resigned, Accepted(), kNow, FormRules()), asked);
        }
    }
    return passes.Outcome();
}

Outcome EmulatorTc3(const QByteArray& input)
{
    EmulatorRequest request = ParseRequest(input);
    // Gives the verifier an authorization header for every input, even if it is empty.
    if (request.HeaderCount("authorization") == 0)
        request.headers.append({QByteArrayLiteral("authorization"), QByteArray()});
    const EmulatorVerdict first = VerifyCloudRequest(request, Accepted(), kNow);
    Passes passes;
    passes.Add(first);

    // "TC3-HMAC-SHA256\n<timestamp>\n<date>/<service>/tc3_request\n<hash>"
    const QList<QByteArray> lines = first.stringToSign.split('\n');
    const EmulatorCredential* credential = CredentialOf(first.secretId);
    // An empty string to sign splits into one line, not four, so a request refused before that
    // stage gets no second pass.
    if (lines.size() == 4 && credential) {
        const QList<QByteArray> scope = lines.at(2).split('/');
        if (scope.size() == 3) {
            // The signing key is chained from the inside out: "TC3" plus the secret key signs the
            // date, that digest signs the service, and the next signs "tc3_request". The
            // intermediate digests stay raw; only the final signature is written as hex.
            const QByteArray key = Hmac(QCryptographicHash::Sha256,
                                        Hmac(QCryptographicHash::Sha256,
                                             Hmac(QCryptographicHash::Sha256, "TC3" + credential->secretKey.toUtf8(), scope.at(0)),
                                             scope.at(1)),
                                        "tc3_request");
            EmulatorRequest resigned = request;
            SetHeader(&resigned, "authorization",
                      request.HeaderValue("authorization") + ", Signature="
                          + Hmac(QCryptographicHash::Sha256, key, first.stringToSign).toHex());
            passes.Add(VerifyCloudRequest(resigned, Accepted(), kNow), true);
        }
    }
    return passes.Outcome();
}

// The inverse of LogEscaped, to show that the escaping loses nothing.
QString Unescaped(const QString& text)
{
    QString out;
    for (int i = 0; i < text.size(); ++i) {
        // A backslash at the very end has no kind letter after it and is copied as it stands.
        if (text.at(i) != QLatin1Char('\\') || i + 1 >= text.size()) {
            out += text.at(i);
            continue;
        }
        const QChar kind = text.at(++i);
        if (kind == QLatin1Char('n'))
            out += QLatin1Char('\n');
        else if (kind == QLatin1Char('r'))
            out += QLatin1Char('\r');
        else if (kind == QLatin1Char('t'))
            out += QLatin1Char('\t');
        else if (kind == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        else {
            // "\x" is followed by two hex digits, and any other remaining letter by four. For
            // "\x1b" the two digits give U+001B, and i stops on the 'b' so that the loop's own
            // step moves past it.
            const int digits = kind == QLatin1Char('x') ? 2 : 4;
            out += QChar(ushort(text.midRef(i + 1, digits).toUInt(nullptr, 16)));
            i += digits;
        }
    }
    return out;
}

// Two input bytes make one code unit, so an odd last byte is dropped: 5 bytes give 2 units.
Outcome LogText(const QByteArray& input)
{
    // The bytes as UTF-16 code units, so every unit (lone surrogates included) is reached.
    const QString text(reinterpret_cast<const QChar*>(input.constData()), input.size() / 2);
    const QString escaped = LogEscaped(text);
    for (const QChar c : escaped) {
        const ushort u = c.unicode();
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F) || u == 0x2028 || u == 0x2029)
            std::abort(); // a character that could break the line got through
        if ((u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069) || u == 0x200E || u == 0x200F || u == 0x061C)
            std::abort(); // a bidirectional control that could reorder the line got through
    }
    // This holds only if LogEscaped also escapes the backslash itself; otherwise a typed backslash
    // and 'n' would come back as a line feed.
    if (Unescaped(escaped) != text)
        std::abort(); // the escaping lost or changed something
    return {escaped == text, escaped == text ? QString() : QStringLiteral("escaped")};
}

Outcome ReplyLimits(const QByteArray& input)
{
    // Header lines up to the first empty line, then the sizes of decoded chunks: each
    // byte pair a size in 256-byte units (up to 16 MiB per chunk).
    const int blank = input.indexOf("\n\n");
    const QByteArray head = blank < 0 ? input : input.left(blank);
    const QByteArray sizes = blank < 0 ? QByteArray() : input.mid(blank + 2);
    ReplyBodyLimit limit;
    bool offered = true;
    int codings = 0;
    for (const QByteArray& line : head.split('\n')) {
        if (line.startsWith("HTTP/")) {
            // A status line opens a new header block, so the count of codings starts again.
            // offered is not reset: a coding that was not offered in an earlier block must still
            // leave the limit refused at the end.
            limit.Restart();
            codings = 0;
            continue;
        }
        const int colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon);
        const QByteArray value = line.mid(colon + 1);
        if (name.trimmed().toLower() == "content-encoding") {
            const QByteArray coding = value.trimmed().toLower();
            offered = offered && ReplyLimit::AcceptedEncoding(value);
            // Counts header lines, not the names within one: two "gzip" lines make 2, while
            // "identity" and an empty value add nothing.
            codings += !coding.isEmpty() && coding != "identity" ? 1 : 0;
        }
        limit.TakeHeader(name, value);
    }
    if ((!offered || codings > 1) && !limit.Refused())
        std::abort(); // a coding that was not offered, or two layers, got through
    qint64 kept = 0;
    for (int i = 0; i + 1 < sizes.size(); i += 2) {
        // The bytes 0x01 0x02 give 258 * 256 = 66,048. Only sizes are passed on, so large bodies
        // cost no memory.
        const qint64 chunk = (qint64(quint8(sizes[i])) << 8 | quint8(sizes[i + 1])) * 256;
        // Read before TakeBody, which may itself refuse. The checks below need to tell a new
        // refusal from a standing one, since after a refusal even a chunk that fits may be turned
        // down.
        const bool wasRefused = limit.Refused();
        if (limit.TakeBody(chunk))
            kept += chunk;
        else if (!wasRefused && kept + chunk <= ReplyLimit::MaxBodyBytes)
            std::abort(); // refused a chunk that fits
        if (wasRefused && !limit.Refused())
            std::abort(); // a refusal was undone
    }
    // Checks the total added up here as well as the limit's own count, so an error in that count
    // cannot hide an overrun.
    if (kept > ReplyLimit::MaxBodyBytes || limit.BodyBytes() > ReplyLimit::MaxBodyBytes)
        std::abort(); // more than the cap was let through
    if (limit.Refused())
        return {false, QStringLiteral("refused")};
    return {true, QString()};
}

// Exact, case-sensitive lookup in the table below. A new target needs a row here, or its name
// gives nullptr.
Entry ByName(const QString& target)
{
    static const struct
    {
        const char* name;
        Entry entry;
    } entries[] = {
        {"fuzz_legacyreply", LegacyReply},
        {"fuzz_cloudreply", CloudReply},
        {"fuzz_emulator_authorization", EmulatorAuthorization},
        {"fuzz_emulator_form", EmulatorForm},
        {"fuzz_emulator_tc3", EmulatorTc3},
        {"fuzz_logtext", LogText},
        {"fuzz_replylimits", ReplyLimits},
        {"fuzz_endpoint", Endpoint},
        {"fuzz_sign_form", SignForm},
        {"fuzz_sign_tc3", SignTc3},
        {"fuzz_sign_legacy", SignLegacy},
        {"fuzz_batchlines", BatchLines},
        {"fuzz_resumelog", ResumeLogFile},
        {"fuzz_keyfile", KeyFile},
        {"fuzz_profile", ProfileFile},
        {"fuzz_headerintake", HeaderIntake},
        {"fuzz_qtreplylimits", QtReplyLimits},
    };
    for (const auto& row : entries) {
        if (target == QLatin1String(row.name))
            return row.entry;
    }
    return nullptr;
}

} // namespace FuzzEntry
