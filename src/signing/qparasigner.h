// SPDX-License-Identifier: MIT
#pragma once

#include "qnetthreadbase.h"

#include <QString>

// The HmacSHA256 parameter signature. A value that lives for one signing on the
// worker's thread: construct from the request's parameters, SetEndpoint, Sign, then
// take params back. Every step is public so each stage can be checked on its own.
class QParaSigner
{
public:
    explicit QParaSigner(const QRqstParaList& source);

    void SetEndpoint(const QString& host);

    // Sets the value of every "SecretId" pair to the stored secretId, then appends
    // ("Timestamp", ...), ("Nonce", ...) and ("Signature", ...) to params. Reads the
    // signing clock once and the credential store once, for both id and key.
    void Sign();

    // Every key but "Signature" once (a later duplicate wins), ascending by UTF-16
    // code unit, joined as key=value with "&"; keys and values go in raw.
    QString CanonicalQuery() const;

    // "POST" + host + "/" + "?" + query.
    QString StringToSign(const QString& query) const;

    QRqstParaList params;
    QString host;
};
