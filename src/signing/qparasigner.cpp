// SPDX-License-Identifier: MIT
#include "signing/qparasigner.h"

#include "api/credentialstore.h"
#include "signing/hashes.h"
#include "signing/signingclock.h"

#include <QMap>

QParaSigner::QParaSigner(const ParaList& source)
    : params(source)
{
}

void QParaSigner::SetEndpoint(const QString& host)
{
    this->host = host;
}

void QParaSigner::Sign()
{
    // One snapshot of the store for the id the request names and the key that signs
    // it, so a request never carries one credential's id under another's key.
    const Credentials credentials = CredentialStore::Snapshot();
    for (auto& pair : params) {
        if (pair.first == QLatin1String("SecretId"))
            pair.second = credentials.secretId;
    }

    const qint64 nowMs = SigningClock::NowMs();
    params.append({QStringLiteral("Timestamp"), QString::number(nowMs / 1000)});

    // Reseeded at every signing from the second of the local day, so one second gives one Nonce.
    const int nonce = SigningClock::NonceForSecond(SigningClock::SecondsOfLocalDay(nowMs));
    params.append({QStringLiteral("Nonce"), QString::number(nonce)});

    const QString text = StringToSign(CanonicalQuery());
    const QByteArray digest = HmacSha256(text.toUtf8(), credentials.secretKey.toUtf8());
    params.append({QStringLiteral("Signature"), QString::fromLatin1(digest.toBase64())});
}

QString QParaSigner::CanonicalQuery() const
{
    // QMap orders QString keys by UTF-16 code unit; insert replaces, so the last value wins.
    QMap<QString, QString> sorted;
    for (const auto& pair : params)
        sorted.insert(pair.first, pair.second);

    QString query;
    for (auto it = sorted.cbegin(); it != sorted.cend(); ++it) {
        query += it.key();
        query += QLatin1Char('=');
        query += it.value();
        query += QLatin1Char('&');
    }
    query.chop(1);
    return query;
}

QString QParaSigner::StringToSign(const QString& query) const
{
    return QStringLiteral("POST") + host + QStringLiteral("/") + QStringLiteral("?") + query;
}
