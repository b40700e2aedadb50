// SPDX-License-Identifier: MIT
#pragma once

// Signed requests for the emulator tests, built straight from the published methods with
// Qt's own hash classes: neither the emulator's verifiers nor the library's signers are used.

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QMessageAuthenticationCode>
#include <QPair>
#include <QString>

#include <random>

namespace TestSigning {

using Params = QList<QPair<QString, QString>>;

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

// Values go in raw, not percent-encoded, and sorted by name, whatever order the body uses. With
// host h, the pairs b=2 and a=1 give "POSTh/?a=1&b=2". If a name occurs twice, the map keeps the
// last value.
inline QString ParameterStringToSign(const Params& params, const QString& host)
{
    QMap<QString, QString> sorted;
    for (const auto& pair : params)
        sorted.insert(pair.first, pair.second);
    QStringList parts;
    for (auto it = sorted.cbegin(); it != sorted.cend(); ++it)
        parts << it.key() + QLatin1Char('=') + it.value();
    return QStringLiteral("POST") + host + QStringLiteral("/?") + parts.join(QLatin1Char('&'));
}

// Appends Timestamp, Nonce and Signature (HmacSHA256 unless params name HmacSHA1).
inline Params SignParameters(Params params, const QString& host, const QString& key, qint64 timestamp)
{
    // Both are added before the digest is taken, so the signature covers them, while Signature
    // itself is added afterwards. The fixed nonce makes the result repeatable for the same input
    // and timestamp.
    params << qMakePair(QStringLiteral("Timestamp"), QString::number(timestamp)) << qMakePair(QStringLiteral("Nonce"), QStringLiteral("4711"));
    bool sha1 = false;
    for (const auto& pair : params)
        sha1 = sha1 || (pair.first == QLatin1String("SignatureMethod") && pair.second == QLatin1String("HmacSHA1"));
    const QByteArray digest = QMessageAuthenticationCode::hash(ParameterStringToSign(params, host).toUtf8(), key.toUtf8(),
                                                                sha1 ? QCryptographicHash::Sha1 : QCryptographicHash::Sha256);
    params << qMakePair(QStringLiteral("Signature"), QString::fromLatin1(digest.toBase64()));
    return params;
}

// Still unsigned; SignParameters completes it. For HmacSHA1, replace the SignatureMethod pair
// instead of appending another, since FormEncode would send both.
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

// The two values belong together: the timestamp is part of what was signed, so sending another one
// invalidates the authorization.
struct Tc3Headers
{
    QByteArray timestamp;
    QByteArray authorization;
};

// Takes the key first, the reverse of Qt's own argument order, and returns the raw digest, which
// the key derivation needs.
inline QByteArray Hmac256(const QByteArray& key, const QByteArray& data)
{
    return QMessageAuthenticationCode::hash(data, key, QCryptographicHash::Sha256);
}

// Signs content-type and host the way the method describes: lower-cased, trimmed values.
inline Tc3Headers SignTc3(const QByteArray& body, const QByteArray& contentType, const QByteArray& host, const QString& secretId,
                          const QString& key, qint64 timestamp, const QByteArray& service)
{
    // The date must be the UTC day of the same timestamp; a local date would differ around
    // midnight and change both scope and key.
    const QByteArray date = QDateTime::fromSecsSinceEpoch(timestamp, Qt::UTC).date().toString(Qt::ISODate).toLatin1();
    // The empty line after the path stands for an empty query string. The body must be the exact
    // bytes that are sent, because its hash is signed.
    const QByteArray canonical = "POST\n/\n\ncontent-type:" + contentType.trimmed().toLower() + "\nhost:" + host.trimmed().toLower()
        + "\n\ncontent-type;host\n" + QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex();
    const QByteArray scope = date + '/' + service + "/tc3_request";
    const QByteArray stringToSign = "TC3-HMAC-SHA256\n" + QByteArray::number(timestamp) + '\n' + scope + '\n'
        + QCryptographicHash::hash(canonical, QCryptographicHash::Sha256).toHex();
    // Each raw digest is the key of the next step, from the inside out: date, service, then the
    // closing word. Only the final signature is turned into hex.
    const QByteArray signingKey = Hmac256(Hmac256(Hmac256("TC3" + key.toUtf8(), date), service), "tc3_request");
    return {QByteArray::number(timestamp),
            "TC3-HMAC-SHA256 Credential=" + secretId.toUtf8() + '/' + scope + ", SignedHeaders=content-type;host, Signature="
                + Hmac256(signingKey, stringToSign).toHex()};
}

// The raw 20-byte SHA-1 digest comes first and the signed text follows, both inside one Base64
// string, so a reader can split them at byte 20. Expiry is not compared with now, so already
// expired tokens can be made as well.
inline QByteArray LegacyToken(const QString& appId, const QString& secretId, const QString& key, qint64 expiry, qint64 now, int random = 1234)
{
    const QByteArray plain = "a=" + appId.toUtf8() + "&k=" + secretId.toUtf8() + "&e=" + QByteArray::number(expiry) + "&t="
        + QByteArray::number(now) + "&r=" + QByteArray::number(random);
    return (QMessageAuthenticationCode::hash(plain, key.toUtf8(), QCryptographicHash::Sha1) + plain).toBase64();
}

} // namespace TestSigning
