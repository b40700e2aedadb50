// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

struct Credentials;

// The legacy "authorization" token: Base64 of HMAC-SHA1(secretKey, plain text)
// followed by the plain text "a=<appId>&k=<secretId>&e=<expiry>&t=<now>&r=<random>".
// Reads the credential store and the signing clock once; empty text when the Base64
// encoder fails. One validity unit is 864000 seconds.
QString MakeLegacyAuthorization(int validityUnits);

// The plain text for the given instant and random number (0..32767). The times are
// written as signed 32-bit numbers: the low 32 bits of nowSeconds, and the expiry
// computed with 32-bit wrap-around.
QByteArray LegacyPlainText(const Credentials& credentials, qint64 nowSeconds, int validityUnits, int random);

// HMAC-SHA1 of data under key, 20 raw bytes (libcrypto); empty if libcrypto fails.
QByteArray LegacyHmacSha1(const QByteArray& data, const QByteArray& key);

// Standard padded Base64 on one line, no line breaks at any length (libcrypto BIO);
// empty if the encoder cannot be set up or refuses the data.
QString LegacyBase64(const QByteArray& data);

// The token for a given plain text: LegacyBase64(LegacyHmacSha1(plain, key) + plain).
QString SignLegacyPlainText(const QByteArray& plainText, const QByteArray& key);
