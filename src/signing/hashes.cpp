// SPDX-License-Identifier: MIT
#include "signing/hashes.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace {

// SHA-256 as OpenSSL provides it, looked up once: OpenSSL 3 otherwise fetches the
// implementation from its provider on every use, which costs more than hashing a request.
const EVP_MD* Sha256()
{
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
#else
    return EVP_sha256();
#endif
}

const unsigned char* Bytes(const QByteArray& data)
{
    return reinterpret_cast<const unsigned char*>(data.constData());
}

} // namespace

QByteArray HmacSha256(const QByteArray& data, const QByteArray& key)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC_CTX* ctx = HMAC_CTX_new();
    const bool done = ctx && HMAC_Init_ex(ctx, key.constData(), key.size(), Sha256(), nullptr) == 1
                      && HMAC_Update(ctx, Bytes(data), size_t(data.size())) == 1
                      && HMAC_Final(ctx, digest, &length) == 1;
    HMAC_CTX_free(ctx);
    return done ? QByteArray(reinterpret_cast<const char*>(digest), int(length)) : QByteArray();
}

QByteArray Sha256Digest(const QByteArray& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.constData(), size_t(data.size()), digest, &length, Sha256(), nullptr) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(digest), int(length));
}
