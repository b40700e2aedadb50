// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QSslCertificate>

#include <memory>

typedef struct x509_store_st X509_STORE;

// One OpenSSL certificate store per distinct CA list, shared by every libcurl handle of
// the process that trusts that list: the certificates are parsed once, not once per
// connection. A store is freed when the last handle (and the last TLS context holding
// a reference of its own) lets it go. Any thread; a store is never changed once made.
class CurlTrustStore
{
public:
    ~CurlTrustStore();
    CurlTrustStore(const CurlTrustStore&) = delete;
    CurlTrustStore& operator=(const CurlTrustStore&) = delete;

    // The store trusting exactly these certificates (the shared one when it exists);
    // null only when no store could be made (out of memory). Certificates that cannot
    // be read are left out, so a list of those alone trusts nothing, as with Qt.
    static std::shared_ptr<const CurlTrustStore> For(const QList<QSslCertificate>& certificates) noexcept;

    // For SSL_CTX_set1_cert_store, which takes a reference of its own.
    X509_STORE* Store() const { return store; }

private:
    explicit CurlTrustStore(X509_STORE* store);

    X509_STORE* store;
};
