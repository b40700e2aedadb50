// SPDX-License-Identifier: MIT
#include "signing/qtc3signer.h"

#include "call/credentialstore.h"
#include "signing/hashes.h"
#include "signing/signingclock.h"

#include <QDateTime>

namespace {

// Builds the TC3-HMAC-SHA256 authorization text for a POST to "/". Assigning a Tc3Request supplies
// the inputs, and BuildAuthorization then runs three steps that pass results through members as
// well as return values. The canonical request fills signedHeaders, the string to sign fills date,
// timestamp and credentialScope, and the signature needs that date, so the order is fixed.
const QString Tc3Algorithm = QStringLiteral("TC3-HMAC-SHA256");
const QString Tc3KeyPrefix = QStringLiteral("TC3");
const QString Tc3RequestTerminator = QStringLiteral("tc3_request");

QString HexSha256(const QString& text)
{
    return QString::fromLatin1(Sha256Digest(text.toUtf8()).toHex());
}

} // namespace

QTc3Signer& QTc3Signer::operator=(const Tc3Request& request)
{
    canonicalQuery = request.canonicalQuery;
    headers = request.headers;
    payload = request.payload;
    service = request.service;
    return *this;
}

void QTc3Signer::BuildAuthorization()
{
    // One snapshot serves both the id in Credential and the signing key, so a store change midway
    // cannot mix two credentials.
    const Credentials credentials = CredentialStore::Snapshot();
    const QString canonicalRequest = BuildCanonicalRequest();
    const QString stringToSign = BuildStringToSign(canonicalRequest);
    const QString signature = BuildSignature(stringToSign, credentials.secretKey);

    authorization += QStringLiteral("%1 ").arg(Tc3Algorithm);
    authorization += QStringLiteral("Credential=%1/").arg(credentials.secretId);
    authorization += QStringLiteral("%1, ").arg(credentialScope);
    authorization += QStringLiteral("SignedHeaders=%1, ").arg(signedHeaders);
    authorization += QStringLiteral("Signature=%1").arg(signature);
}

QString QTc3Signer::BuildCanonicalRequest()
{
    QString headerBlock;
    // One loop writes the header lines and the name list, so their order agrees: Content-Type and
    // Host, in that order, give "content-type;host;" before the last semicolon is cut.
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        const QString name = it.key().toLower().trimmed();
        headerBlock += name + QLatin1Char(':') + it.value().toLower().trimmed() + QLatin1Char('\n');
        signedHeaders += name + QLatin1Char(';');
    }
    if (signedHeaders.size() >= 2)
        signedHeaders.chop(1);

    // The header block already ends in a newline, so the next one makes the blank line before the
    // signed names.
    return QStringLiteral("POST\n/\n") + canonicalQuery + QLatin1Char('\n') + headerBlock
        + QLatin1Char('\n') + signedHeaders + QLatin1Char('\n') + HexSha256(payload);
}

QString QTc3Signer::BuildStringToSign(const QString& canonicalRequest)
{
    // Date and timestamp come from one reading and both count in UTC, so they agree even at
    // midnight: 86400000 ms gives 1970-01-02 and 86400.
    const qint64 nowMs = SigningClock::NowMs();
    // From the date's numbers: Qt 5.15's formatting by pattern (and Qt::ISODate) can give an
    // empty text when several threads format their first date at once.
    const QDate day = QDateTime::fromMSecsSinceEpoch(nowMs, Qt::UTC).date();
    date = QString::asprintf("%04d-%02d-%02d", day.year(), day.month(), day.day());
    timestamp = QString::number(nowMs / 1000);
    credentialScope = QStringLiteral("%1/%2/%3").arg(date, service, Tc3RequestTerminator);

    return Tc3Algorithm + QLatin1Char('\n') + timestamp + QLatin1Char('\n') + credentialScope
        + QLatin1Char('\n') + HexSha256(canonicalRequest);
}

QString QTc3Signer::BuildSignature(const QString& stringToSign)
{
    // Reads the store anew, whereas BuildAuthorization passes the key from its own snapshot.
    return BuildSignature(stringToSign, CredentialStore::Snapshot().secretKey);
}

// Intermediate keys stay raw bytes; only the final HMAC is turned into hex.
QString QTc3Signer::BuildSignature(const QString& stringToSign, const QString& secretKey) const
{
    Q_ASSERT(!date.isEmpty()); // BuildStringToSign fixed the date first
    // Each result keys the next HMAC. HmacSha256 takes data first and key second; swapped
    // arguments would still compile but yield a different signature.
    const QByteArray dateKey = HmacSha256(date.toUtf8(), (Tc3KeyPrefix + secretKey).toUtf8());
    const QByteArray serviceKey = HmacSha256(service.toUtf8(), dateKey);
    const QByteArray signingKey = HmacSha256(Tc3RequestTerminator.toUtf8(), serviceKey);
    return QString::fromLatin1(HmacSha256(stringToSign.toUtf8(), signingKey).toHex());
}
