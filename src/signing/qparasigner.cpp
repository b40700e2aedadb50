// SPDX-License-Identifier: MIT
#include "signing/qparasigner.h"

#include "call/credentialstore.h"
#include "signing/hashes.h"
#include "signing/signingclock.h"

#include <algorithm>
#include <vector>

QParaSigner::QParaSigner(const QRqstParaList& source)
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

    // Distinct from every other Nonce of this second in the process: the service's
    // guard against replays is the pair of Timestamp and Nonce.
    const int nonce = SigningClock::NextNonce(nowMs);
    params.append({QStringLiteral("Nonce"), QString::number(nonce)});

    const QString text = StringToSign(CanonicalQuery());
    const QByteArray digest = HmacSha256(text.toUtf8(), credentials.secretKey.toUtf8());
    params.append({QStringLiteral("Signature"), QString::fromLatin1(digest.toBase64())});
}

QString QParaSigner::CanonicalQuery() const
{
    // Ordered by key in UTF-16 code units (QString::compare); of repeated keys the last
    // value wins. Positions break ties, so repeated keys stay in list order.
    std::vector<int> order(size_t(params.size()));
    for (int i = 0; i < params.size(); ++i)
        order[size_t(i)] = i;
    std::sort(order.begin(), order.end(), [this](int a, int b) {
        const int byKey = params.at(a).first.compare(params.at(b).first);
        return byKey != 0 ? byKey < 0 : a < b;
    });

    int length = 0;
    for (const auto& pair : params)
        length += pair.first.size() + pair.second.size() + 2;
    QString query;
    query.reserve(length);
    for (size_t i = 0; i < order.size(); ++i) {
        const auto& pair = params.at(order[i]);
        if (pair.first == QLatin1String("Signature"))
            continue; // what is signed never includes a signature, not even an old one
        if (i + 1 < order.size() && params.at(order[i + 1]).first == pair.first)
            continue; // a later value of the same key follows
        if (!query.isEmpty())
            query += QLatin1Char('&');
        query += pair.first;
        query += QLatin1Char('=');
        query += pair.second;
    }
    return query;
}

QString QParaSigner::StringToSign(const QString& query) const
{
    QString text;
    text.reserve(6 + host.size() + query.size());
    text += QLatin1String("POST");
    text += host;
    text += QLatin1String("/?");
    text += query;
    return text;
}
