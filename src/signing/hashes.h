// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>

// HMAC (RFC 2104) with SHA-256 of data under key: 32 raw bytes. Data first, key second.
QByteArray HmacSha256(const QByteArray& data, const QByteArray& key);

// SHA-256 of data: 32 raw bytes.
// Both on OpenSSL's libcrypto; empty only when OpenSSL cannot allocate its context.
QByteArray Sha256Digest(const QByteArray& data);
