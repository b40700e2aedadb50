// SPDX-License-Identifier: MIT
#pragma once

#include <QMap>
#include <QString>

// What the caller signs with TC3-HMAC-SHA256.
struct Tc3Request
{
    QString canonicalQuery;          // used unchanged
    QMap<QString, QString> headers;  // the signed headers, name to value
    QString payload;                 // exactly the body that is sent
    QString service;                 // the credential scope's service name
};

// TC3-HMAC-SHA256 for one request, on the signing worker's thread: assign the request,
// call BuildAuthorization(), read timestamp and authorization. One signer per signing,
// because BuildCanonicalRequest appends to signedHeaders.
class QTc3Signer
{
public:
    QTc3Signer() = default;
    QTc3Signer& operator=(const Tc3Request& request);

    // Canonical request, string to sign and signature from one clock reading and one
    // credential snapshot, then the complete authorization value.
    void BuildAuthorization();

    // Fills signedHeaders.
    QString BuildCanonicalRequest();

    // Reads the signing clock once; fills date (UTC), timestamp and credentialScope.
    QString BuildStringToSign(const QString& canonicalRequest);

    // 64 lower-case hex digits, keyed from date and service (BuildStringToSign first)
    // and the secretKey stored now.
    QString BuildSignature(const QString& stringToSign);
    // The same with the key given: BuildAuthorization passes the key of the credential
    // copy whose secretId it writes, so id and key always belong together.
    QString BuildSignature(const QString& stringToSign, const QString& secretKey) const;

    QString canonicalQuery;
    QMap<QString, QString> headers;
    QString payload;
    QString service;

    QString date;
    QString credentialScope;
    QString signedHeaders;
    QString timestamp;
    QString authorization;
};
