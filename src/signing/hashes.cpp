// SPDX-License-Identifier: MIT
#include "signing/hashes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace {

#if OPENSSL_VERSION_NUMBER >= 0x30000000L
// Computes SHA-256 and HMAC-SHA256 through OpenSSL's EVP calls, with digest objects shared by the
// whole process. On OpenSSL 3 each object is fetched at first use, and a failed fetch falls back
// to the built-in one, so callers get a digest either way. The hash functions report an OpenSSL
// failure as an empty array.
const EVP_MD* Fetched(const char* name, const EVP_MD* fallback)
{
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, name, nullptr);
    return fetched ? fetched : fallback;
}
#endif

} // namespace

const EVP_MD* FetchedSha1()
{
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    // Initialising a local static is thread-safe, so concurrent first callers share one fetch. The
    // object is kept until the process ends, and callers must not free it.
    static const EVP_MD* const md = Fetched("SHA1", EVP_sha1());
    return md;
#else
    return EVP_sha1();
#endif
}

const EVP_MD* FetchedSha256()
{
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    static const EVP_MD* const md = Fetched("SHA256", EVP_sha256());
    return md;
#else
    return EVP_sha256();
#endif
}

// RFC 2104 over one reused digest context: H((K ^ opad) || H((K ^ ipad) || data)), with a
// key longer than the 64-byte block hashed first. OpenSSL's HMAC_CTX would allocate four
// contexts per signature for the same work.
QByteArray HmacSha256(const QByteArray& data, const QByteArray& key)
{
    constexpr int kBlock = 64;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx)
        return QByteArray();
    unsigned char block[kBlock] = {};
    unsigned char inner[EVP_MAX_MD_SIZE];
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    bool done = true;
    // Either way the rest of block stays zero, as HMAC's padding needs: a 100-byte key becomes its
    // 32-byte digest plus 32 zeros, while a 64-byte key fills the block unhashed.
    if (key.size() > kBlock)
        done = EVP_DigestInit_ex(ctx, FetchedSha256(), nullptr) == 1 && EVP_DigestUpdate(ctx, key.constData(), size_t(key.size())) == 1
               && EVP_DigestFinal_ex(ctx, block, &length) == 1;
    else
        memcpy(block, key.constData(), size_t(key.size()));

    unsigned char pad[kBlock];
    for (int i = 0; i < kBlock; ++i)
        pad[i] = block[i] ^ 0x36;
    done = done && EVP_DigestInit_ex(ctx, FetchedSha256(), nullptr) == 1 && EVP_DigestUpdate(ctx, pad, kBlock) == 1
           && EVP_DigestUpdate(ctx, data.constData(), size_t(data.size())) == 1 && EVP_DigestFinal_ex(ctx, inner, &length) == 1;
    // Starts from block again, not from the inner pad: a key byte 0x41 gives 0x77 for the inner
    // hash and 0x1d here.
    for (int i = 0; i < kBlock; ++i)
        pad[i] = block[i] ^ 0x5c;
    const unsigned int innerLength = length;
    done = done && EVP_DigestInit_ex(ctx, FetchedSha256(), nullptr) == 1 && EVP_DigestUpdate(ctx, pad, kBlock) == 1
           && EVP_DigestUpdate(ctx, inner, innerLength) == 1 && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
    EVP_MD_CTX_free(ctx);
    // Both buffers hold key material; unlike a plain memset, this wipe is not optimised away.
    OPENSSL_cleanse(block, sizeof(block));
    OPENSSL_cleanse(pad, sizeof(pad));
    return done ? QByteArray(reinterpret_cast<const char*>(digest), int(length)) : QByteArray();
}

QByteArray Sha256Digest(const QByteArray& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.constData(), size_t(data.size()), digest, &length, FetchedSha256(), nullptr) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char*>(digest), int(length));
}
