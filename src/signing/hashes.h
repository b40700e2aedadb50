// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>

// OpenSSL's digest type, without OpenSSL's headers (EVP_MD is this struct).
struct evp_md_st;

// HMAC (RFC 2104) with SHA-256 of data under key: 32 raw bytes. Data first, key second.
QByteArray HmacSha256(const QByteArray& data, const QByteArray& key);

// SHA-256 of data: 32 raw bytes.
// Both on OpenSSL's libcrypto; empty only when OpenSSL cannot allocate its context.
QByteArray Sha256Digest(const QByteArray& data);

// OpenSSL's SHA-1 and SHA-256, each looked up once per process: OpenSSL 3 otherwise
// fetches the implementation from its provider at every use, which costs more than
// hashing a request. EVP_sha1() and EVP_sha256() where the lookup is not available.
const evp_md_st* FetchedSha1();
const evp_md_st* FetchedSha256();
