// SPDX-License-Identifier: MIT
#pragma once

// Independent readings of what a worker put on the wire and into the log: form
// decoding, the three signatures recomputed from a recorded request, and the log
// line layout. Written apart from the library's signers (Qt's HMAC and hash classes,
// not libcrypto or the library's helpers), so a fault there cannot hide here.

#include "support/recordinglog.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QList>
#include <QMessageAuthenticationCode>
#include <QMetaType>
#include <QPair>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTextCodec>

#include <map>
#include <string>

using FormPairs = QList<QPair<QString, QString>>;
// (level, text without the file and line prefix)
using LogLines = QList<QPair<int, QString>>;

namespace WireCheck {

// One blocking call of a worker; the outputs it gave go to message and score when asked for.
template <typename Worker>
int Run(const QString& request, QString* message = nullptr, double* score = nullptr)
{
    QString m;
    double s = -1;
    const int result = Worker::Instance()->RunAndWait(request, m, s);
    if (message)
        *message = m;
    if (score)
        *score = s;
    return result;
}

// The local 8-bit encoding is UTF-8 here, but a code page on many hosts. Tests run with
// Windows-1252 instead, so text that goes through it where UTF-8 belongs is caught.
inline bool UseCodePageAsLocalEncoding()
{
    QTextCodec* codec = QTextCodec::codecForName("Windows-1252");
    if (!codec)
        return false;
    QTextCodec::setCodecForLocale(codec);
    return QString::fromUtf8("ö").toLocal8Bit() == QByteArray("\xF6");
}

inline QString DecodeFormPart(QByteArray part)
{
    part.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(part));
}

// application/x-www-form-urlencoded into its pairs, in body order.
inline FormPairs DecodeForm(const QByteArray& body)
{
    FormPairs pairs;
    if (body.isEmpty())
        return pairs;
    for (const QByteArray& part : body.split('&')) {
        const int eq = part.indexOf('=');
        pairs.append({DecodeFormPart(eq < 0 ? part : part.left(eq)), DecodeFormPart(eq < 0 ? QByteArray() : part.mid(eq + 1))});
    }
    return pairs;
}

// Only what a form encoder may leave raw, the separators and percent escapes.
inline bool IsWellFormedForm(const QByteArray& body)
{
    static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9._~%&=+-]*$"));
    return form.match(QString::fromLatin1(body)).hasMatch();
}

inline QByteArray HmacSha256(const QByteArray& data, const QByteArray& key)
{
    return QMessageAuthenticationCode::hash(data, key, QCryptographicHash::Sha256);
}

inline QByteArray Sha256Hex(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// Each key once with its last value, keys in UTF-16 code-unit order, raw.
inline QString CanonicalQuery(const FormPairs& pairs)
{
    std::map<std::u16string, QString> sorted;
    for (const auto& pair : pairs)
        sorted[pair.first.toStdU16String()] = pair.second;
    QStringList parts;
    for (const auto& entry : sorted)
        parts << QString::fromStdU16String(entry.first) + QLatin1Char('=') + entry.second;
    return parts.join(QLatin1Char('&'));
}

// The HmacSHA256 parameter signature over every pair but "Signature".
inline QString ParameterSignature(const QString& host, FormPairs pairs, const QString& secretKey)
{
    for (int i = pairs.size() - 1; i >= 0; --i) {
        if (pairs.at(i).first == QLatin1String("Signature"))
            pairs.removeAt(i);
    }
    const QString text = QStringLiteral("POST") + host + QStringLiteral("/?") + CanonicalQuery(pairs);
    return QString::fromLatin1(HmacSha256(text.toUtf8(), secretKey.toUtf8()).toBase64());
}

struct Tc3Authorization
{
    QString secretId;
    QString date;
    QString service;
    QString signedHeaders;
    QString signature;
};

inline bool ParseTc3Authorization(const QByteArray& value, Tc3Authorization* parts)
{
    static const QRegularExpression layout(QStringLiteral(
        "^TC3-HMAC-SHA256 Credential=([^/]*)/([0-9]{4}-[0-9]{2}-[0-9]{2})/([^/]*)/tc3_request, "
        "SignedHeaders=([^,]*), Signature=([0-9a-f]{64})$"));
    const QRegularExpressionMatch m = layout.match(QString::fromUtf8(value));
    if (!m.hasMatch())
        return false;
    *parts = {m.captured(1), m.captured(2), m.captured(3), m.captured(4), m.captured(5)};
    return true;
}

// TC3-HMAC-SHA256 over the bytes that were sent: the signed headers as (name, value)
// in signing order, the body, and the timestamp the request carried.
inline QString Tc3Signature(const QList<QPair<QByteArray, QByteArray>>& signedHeaders, const QByteArray& body,
                            qint64 timestamp, const QString& service, const QString& secretKey)
{
    QByteArray headerBlock;
    QByteArray names;
    for (const auto& header : signedHeaders) {
        headerBlock += header.first.toLower().trimmed() + ':' + header.second.toLower().trimmed() + '\n';
        names += (names.isEmpty() ? "" : ";") + header.first.toLower().trimmed();
    }
    const QByteArray canonical = "POST\n/\n\n" + headerBlock + '\n' + names + '\n' + Sha256Hex(body);
    const QByteArray date = QDateTime::fromSecsSinceEpoch(timestamp, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd")).toUtf8();
    const QByteArray scope = date + '/' + service.toUtf8() + "/tc3_request";
    const QByteArray stringToSign =
        "TC3-HMAC-SHA256\n" + QByteArray::number(timestamp) + '\n' + scope + '\n' + Sha256Hex(canonical);
    const QByteArray dateKey = HmacSha256(date, "TC3" + secretKey.toUtf8());
    const QByteArray serviceKey = HmacSha256(service.toUtf8(), dateKey);
    const QByteArray signingKey = HmacSha256("tc3_request", serviceKey);
    return QString::fromLatin1(HmacSha256(stringToSign, signingKey).toHex());
}

struct LegacyToken
{
    bool wellFormed = false;  // one line of padded Base64 around digest and plain text
    bool digestMatches = false; // HMAC-SHA1(secretKey, plain text)
    QByteArray plainText;
    QString appId;
    QString secretId;
    qint64 expiry = 0;
    qint64 now = 0;
    int random = -1;
};

inline LegacyToken ReadLegacyToken(const QByteArray& header, const QString& secretKey)
{
    LegacyToken token;
    const auto decoded = QByteArray::fromBase64Encoding(header, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() <= 20 || decoded.decoded.toBase64() != header)
        return token;
    const QByteArray digest = decoded.decoded.left(20);
    token.plainText = decoded.decoded.mid(20);
    token.digestMatches =
        digest == QMessageAuthenticationCode::hash(token.plainText, secretKey.toUtf8(), QCryptographicHash::Sha1);
    static const QRegularExpression fields(
        QStringLiteral("^a=(.*?)&k=(.*)&e=(-?[1-9][0-9]*|0)&t=(-?[1-9][0-9]*|0)&r=([1-9][0-9]*|0)$"));
    const QRegularExpressionMatch m = fields.match(QString::fromUtf8(token.plainText));
    if (!m.hasMatch())
        return token;
    token.wellFormed = true;
    token.appId = m.captured(1);
    token.secretId = m.captured(2);
    token.expiry = m.captured(3).toLongLong();
    token.now = m.captured(4).toLongLong();
    token.random = m.captured(5).toInt();
    return token;
}

// True when line number `line` of `file` lies within a logging statement. Compilers
// differ in which line of a statement that spans lines they report (gcc its first,
// clang its last), so any line of the statement counts.
inline bool IsLoggingStatement(const QString& file, int line)
{
    QFile source(file);
    if (line < 1 || !source.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> lines = source.readAll().split('\n');
    if (line > lines.size())
        return false;
    for (int i = line - 1; i >= 0; --i) {
        const QByteArray text = lines.at(i).trimmed();
        if (text.contains("VAV_LOG(") || text.contains("PassOn(*this, __FILE__, __LINE__"))
            return true;
        const bool endsEarlierStatement = i < line - 1 && (text.endsWith(';') || text.endsWith('{') || text.endsWith('}'));
        if (endsEarlierStatement || text.isEmpty())
            return false;
    }
    return false;
}

// The recorded lines without their "<file>, line:<n>, " prefix. Every line must name
// the worker's own source (path ending in sourceSuffix) and a logging statement in it;
// otherwise *problem says which line does not.
inline LogLines Unwrap(const QList<QPair<QString, int>>& recorded, const QString& sourceSuffix, QString* problem)
{
    static const QRegularExpression wrapping(QStringLiteral("^(.+?), line:([1-9][0-9]*), (.*)$"),
                                             QRegularExpression::DotMatchesEverythingOption);
    LogLines lines;
    for (const auto& entry : recorded) {
        const QRegularExpressionMatch m = wrapping.match(entry.first);
        if (!m.hasMatch()) {
            *problem = QStringLiteral("not wrapped: ") + entry.first;
            continue;
        }
        if (!m.captured(1).endsWith(sourceSuffix))
            *problem = QStringLiteral("wrong file: ") + entry.first;
        else if (!IsLoggingStatement(m.captured(1), m.captured(2).toInt()))
            *problem = QStringLiteral("line does not name a logging statement: ") + entry.first;
        lines.append({entry.second, m.captured(3)});
    }
    return lines;
}

inline QString Describe(const LogLines& lines)
{
    QStringList out;
    for (const auto& line : lines)
        out << QStringLiteral("[%1] %2").arg(line.first).arg(line.second);
    return out.join(QStringLiteral(" | "));
}

} // namespace WireCheck

Q_DECLARE_METATYPE(FormPairs)
Q_DECLARE_METATYPE(LogLines)
