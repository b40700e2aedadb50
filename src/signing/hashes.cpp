// SPDX-License-Identifier: MIT
#include "signing/hashes.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

QByteArray HmacSha256(const QByteArray& data, const QByteArray& key)
{
    return QMessageAuthenticationCode::hash(data, key, QCryptographicHash::Sha256);
}

QByteArray Sha256Digest(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}
