// SPDX-License-Identifier: MIT
#pragma once

// The three signature schemes as tests compute them, written apart from the library's
// signers and the emulator's verifiers (Qt's HMAC and hash classes, not libcrypto or
// the library's helpers), so a fault in either cannot hide here. Tests of the workers
// recompute what a worker sent; tests of the emulator sign what they send to it.

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QList>
#include <QMessageAuthenticationCode>
#include <QPair>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <map>
#include <string>

namespace ReferenceSigner {

// (key, value) in list order, keys may repeat: a form's parameters.
using Params = QList<QPair<QString, QString>>;

inline QByteArray HmacSha256(const QByteArray& data, const QByteArray& key)
{
    return QMessageAuthenticationCode::hash(data, key, QCryptographicHash::Sha256);
}

inline QByteArray Sha256Hex(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// --- The parameter signature (HmacSHA256, or HmacSHA1 where the form names it)

// Each key once with its last value, keys in UTF-16 code-unit order, raw; "Signature" left out.
inline QString CanonicalQuery(const Params& pairs)
{
    std::map<std::u16string, QString> sorted;
    for (const auto& pair : pairs) {
        if (pair.first != QLatin1String("Signature"))
            sorted[pair.first.toStdU16String()] = pair.second;
    }
    QStringList parts;
    for (const auto& entry : sorted)
        parts << QString::fromStdU16String(entry.first) + QLatin1Char('=') + entry.second;
    return parts.join(QLatin1Char('&'));
}

inline QString ParameterStringToSign(const Params& pairs, const QString& host, const QString& method = QStringLiteral("POST"))
{
    return method + host + QStringLiteral("/?") + CanonicalQuery(pairs);
}

// The Base64 signature over every pair but "Signature".
inline QString ParameterSignature(const QString& host, const Params& pairs, const QString& secretKey,
                                  QCryptographicHash::Algorithm algorithm = QCryptographicHash::Sha256,
                                  const QString& method = QStringLiteral("POST"))
{
    const QByteArray digest =
        QMessageAuthenticationCode::hash(ParameterStringToSign(pairs, host, method).toUtf8(), secretKey.toUtf8(), algorithm);
    return QString::fromLatin1(digest.toBase64());
}

// Appends Timestamp, Nonce and Signature (HmacSHA256 unless params name HmacSHA1).
inline Params SignParameters(Params params, const QString& host, const QString& key, qint64 timestamp,
                             const QString& method = QStringLiteral("POST"))
{
    params << qMakePair(QStringLiteral("Timestamp"), QString::number(timestamp))
           << qMakePair(QStringLiteral("Nonce"), QStringLiteral("4711"));
    bool sha1 = false;
    for (const auto& pair : params)
        sha1 = sha1 || (pair.first == QLatin1String("SignatureMethod") && pair.second == QLatin1String("HmacSHA1"));
    params << qMakePair(QStringLiteral("Signature"),
                        ParameterSignature(host, params, key, sha1 ? QCryptographicHash::Sha1 : QCryptographicHash::Sha256, method));
    return params;
}

inline QByteArray FormEncode(const Params& params)
{
    QByteArray body;
    for (const auto& pair : params) {
        if (!body.isEmpty())
            body += '&';
        body += pair.first.toUtf8().toPercentEncoding() + '=' + pair.second.toUtf8().toPercentEncoding();
    }
    return body;
}

// The CompareFace form as the service documents it, before signing.
inline Params CompareParams(const QString& secretId, const QString& urlA, const QString& urlB)
{
    return {{QStringLiteral("UrlA"), urlA},
            {QStringLiteral("UrlB"), urlB},
            {QStringLiteral("RequestClient"), QStringLiteral("SDK_PYTHON_3.0.60")},
            {QStringLiteral("Action"), QStringLiteral("CompareFace")},
            {QStringLiteral("SecretId"), secretId},
            {QStringLiteral("SignatureMethod"), QStringLiteral("HmacSHA256")},
            {QStringLiteral("Version"), QStringLiteral("2018-03-01")}};
}

// --- TC3-HMAC-SHA256

// The hex signature over the bytes of a request: the signed headers as (name, value) in
// signing order (names and values lower-cased and trimmed), the body, and the timestamp;
// method and query (as sent) for a GET.
inline QString Tc3Signature(const QList<QPair<QByteArray, QByteArray>>& signedHeaders, const QByteArray& body,
                            qint64 timestamp, const QString& service, const QString& secretKey,
                            const QByteArray& method = "POST", const QByteArray& query = QByteArray())
{
    QByteArray headerBlock;
    QByteArray names;
    for (const auto& header : signedHeaders) {
        headerBlock += header.first.toLower().trimmed() + ':' + header.second.toLower().trimmed() + '\n';
        names += (names.isEmpty() ? "" : ";") + header.first.toLower().trimmed();
    }
    const QByteArray canonical = method + "\n/\n" + query + '\n' + headerBlock + '\n' + names + '\n' + Sha256Hex(body);
    const QByteArray date = QDateTime::fromSecsSinceEpoch(timestamp, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd")).toUtf8();
    const QByteArray scope = date + '/' + service.toUtf8() + "/tc3_request";
    const QByteArray stringToSign =
        "TC3-HMAC-SHA256\n" + QByteArray::number(timestamp) + '\n' + scope + '\n' + Sha256Hex(canonical);
    const QByteArray dateKey = HmacSha256(date, "TC3" + secretKey.toUtf8());
    const QByteArray serviceKey = HmacSha256(service.toUtf8(), dateKey);
    const QByteArray signingKey = HmacSha256("tc3_request", serviceKey);
    return QString::fromLatin1(HmacSha256(stringToSign, signingKey).toHex());
}

struct Tc3Headers
{
    QByteArray timestamp;
    QByteArray authorization;
};

// The two headers of a request signed over content-type and host.
inline Tc3Headers SignTc3(const QByteArray& body, const QByteArray& contentType, const QByteArray& host,
                          const QString& secretId, const QString& key, qint64 timestamp, const QByteArray& service,
                          const QByteArray& method = "POST", const QByteArray& query = QByteArray())
{
    const QByteArray date = QDateTime::fromSecsSinceEpoch(timestamp, Qt::UTC).date().toString(Qt::ISODate).toLatin1();
    const QString signature = Tc3Signature({{"content-type", contentType}, {"host", host}}, body, timestamp,
                                           QString::fromUtf8(service), key, method, query);
    return {QByteArray::number(timestamp), "TC3-HMAC-SHA256 Credential=" + secretId.toUtf8() + '/' + date + '/' + service
                                               + "/tc3_request, SignedHeaders=content-type;host, Signature="
                                               + signature.toLatin1()};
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

// --- The legacy authorization token

// Base64 of HMAC-SHA1(key, plain text) followed by the plain text.
inline QByteArray MakeLegacyToken(const QString& appId, const QString& secretId, const QString& key, qint64 expiry,
                                  qint64 now, int random = 1234)
{
    const QByteArray plain = "a=" + appId.toUtf8() + "&k=" + secretId.toUtf8() + "&e=" + QByteArray::number(expiry)
                             + "&t=" + QByteArray::number(now) + "&r=" + QByteArray::number(random);
    return (QMessageAuthenticationCode::hash(plain, key.toUtf8(), QCryptographicHash::Sha1) + plain).toBase64();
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

} // namespace ReferenceSigner
