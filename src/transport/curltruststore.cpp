// SPDX-License-Identifier: MIT
#include "transport/curltruststore.h"

#include <QCryptographicHash>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <iterator>
#include <map>
#include <mutex>
#include <vector>

namespace {

// The stores in use, by the digest of their list; entries of freed stores are dropped
// when the next store is looked up. Made once and never destroyed, so it outlives every
// static destructor that may reach it.
struct StoreRegistry
{
    std::mutex lock;
    std::map<QByteArray, std::weak_ptr<const CurlTrustStore>> stores;
};

StoreRegistry& Registry()
{
    static StoreRegistry* const registry = new StoreRegistry;
    return *registry;
}

} // namespace

CurlTrustStore::CurlTrustStore(X509_STORE* store)
    : store(store)
{
}

// Takes no lock: a store may be freed on any thread, also inside For().
CurlTrustStore::~CurlTrustStore()
{
    X509_STORE_free(store);
}

std::shared_ptr<const CurlTrustStore> CurlTrustStore::For(const QList<QSslCertificate>& certificates) noexcept
{
    try {
        std::vector<QByteArray> ders;
        ders.reserve(size_t(certificates.size()));
        QCryptographicHash digest(QCryptographicHash::Sha256);
        for (const QSslCertificate& certificate : certificates) {
            ders.push_back(certificate.toDer());
            // Each form with its length, so that no two lists share a digest input.
            digest.addData(QByteArray::number(ders.back().size()) + ':');
            digest.addData(ders.back());
        }
        const QByteArray key = digest.result();

        std::lock_guard<std::mutex> guard(Registry().lock);
        auto& stores = Registry().stores;
        for (auto it = stores.begin(); it != stores.end();)
            it = it->second.expired() ? stores.erase(it) : std::next(it);
        std::weak_ptr<const CurlTrustStore>& entry = stores[key];
        if (std::shared_ptr<const CurlTrustStore> shared = entry.lock())
            return shared;

        X509_STORE* store = X509_STORE_new();
        if (!store)
            return nullptr;
        std::unique_ptr<CurlTrustStore> owner;
        try {
            owner.reset(new CurlTrustStore(store));
        } catch (...) {
            X509_STORE_free(store);
            throw;
        }
        for (const QByteArray& der : ders) {
            const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.constData());
            X509* certificate = der.isEmpty() ? nullptr : d2i_X509(nullptr, &cursor, long(der.size()));
            if (!certificate)
                continue;
            // A certificate listed twice is kept once; OpenSSL accepts the repeat.
            X509_STORE_add_cert(store, certificate);
            X509_free(certificate);
        }
        // The flags libcurl gives a store it loads itself: an intermediate in the list is
        // an anchor too, and the list is searched for issuers before the peer's chain.
        X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);

        std::shared_ptr<const CurlTrustStore> made(std::move(owner));
        entry = made;
        return made;
    } catch (...) {
        return nullptr;
    }
}
