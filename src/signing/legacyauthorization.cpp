// SPDX-License-Identifier: MIT
#include "signing/legacyauthorization.h"

#include "call/credentialstore.h"
#include "signing/hashes.h"
#include "signing/signingclock.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

namespace {

constexpr quint32 SecondsPerValidityUnit = 864000;

struct BioChainFree
{
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};

struct HmacCtxFree
{
    void operator()(HMAC_CTX* ctx) const { HMAC_CTX_free(ctx); }
};

} // namespace

QByteArray LegacyPlainText(const Credentials& credentials, qint64 nowSeconds, int validityUnits, int random)
{
    // Unsigned arithmetic gives the 32-bit wrap-around without signed overflow.
    const quint32 now = static_cast<quint32>(static_cast<quint64>(nowSeconds));
    const quint32 expiry = now + static_cast<quint32>(validityUnits) * SecondsPerValidityUnit;

    QByteArray text;
    text += "a=";
    text += credentials.appId.toUtf8();
    text += "&k=";
    text += credentials.secretId.toUtf8();
    text += "&e=";
    text += QByteArray::number(static_cast<qint32>(expiry));
    text += "&t=";
    text += QByteArray::number(static_cast<qint32>(now));
    text += "&r=";
    text += QByteArray::number(random);
    return text;
}

QByteArray LegacyHmacSha1(const QByteArray& data, const QByteArray& key)
{
    std::unique_ptr<HMAC_CTX, HmacCtxFree> ctx(HMAC_CTX_new());
    if (!ctx)
        return {};
    // constData() is never null, so an empty key is a real zero-length key rather
    // than "reuse the previous key".
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC_Init_ex(ctx.get(), key.constData(), key.size(), FetchedSha1(), nullptr) != 1
        || HMAC_Update(ctx.get(), reinterpret_cast<const unsigned char*>(data.constData()),
                       static_cast<size_t>(data.size())) != 1
        || HMAC_Final(ctx.get(), digest, &length) != 1)
        return {};
    return QByteArray(reinterpret_cast<const char*>(digest), static_cast<int>(length));
}

QString LegacyBase64(const QByteArray& data)
{
    BIO* base64 = BIO_new(BIO_f_base64());
    BIO* memory = BIO_new(BIO_s_mem());
    if (!base64 || !memory) {
        BIO_free(base64);
        BIO_free(memory);
        return {};
    }
    BIO_set_flags(base64, BIO_FLAGS_BASE64_NO_NL);
    std::unique_ptr<BIO, BioChainFree> chain(BIO_push(base64, memory));

    // BIO_write of zero bytes reports 0, which is not a failure here.
    if (!data.isEmpty() && BIO_write(chain.get(), data.constData(), data.size()) != data.size())
        return {};
    if (BIO_flush(chain.get()) != 1)
        return {};
    BUF_MEM* encoded = nullptr;
    BIO_get_mem_ptr(chain.get(), &encoded);
    if (!encoded)
        return {};
    return QString::fromLatin1(encoded->data, static_cast<int>(encoded->length));
}

QString SignLegacyPlainText(const QByteArray& plainText, const QByteArray& key)
{
    const QByteArray digest = LegacyHmacSha1(plainText, key);
    if (digest.isEmpty())
        return {};
    return LegacyBase64(digest + plainText);
}

QString MakeLegacyAuthorization(int validityUnits)
{
    const Credentials credentials = CredentialStore::Snapshot();
    const qint64 nowSeconds = SigningClock::NowMs() / 1000;
    // From the process's one generator: the C library's rand() keeps its state per
    // thread on Windows, where every worker thread would start from the same value.
    const int random = SigningClock::NextRandom15();
    const QByteArray plainText = LegacyPlainText(credentials, nowSeconds, validityUnits, random);
    return SignLegacyPlainText(plainText, credentials.secretKey.toUtf8());
}
