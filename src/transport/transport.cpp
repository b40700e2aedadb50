// SPDX-License-Identifier: MIT
#include "transport/transport.h"

#include "qnetthreadbase.h"

#ifdef VAVIRADUR_CURL_TRANSPORT
#include "transport/qcurlnetworkmanager.h"
#endif

#include <QNetworkAccessManager>

#include <atomic>
#include <mutex>

#ifdef _WIN32
#include <openssl/crypto.h>
#endif

namespace {

std::atomic<bool> transfersAborted{false};

#ifdef _WIN32
// No openssl.cnf in the process: on Windows its compiled-in folder is no place the library
// can vouch for, and a configuration there can load code into the host. Settled when the
// library is loaded, before Qt's SSL set-up or libcurl's, which would otherwise read one;
// OpenSSL settles the configuration once per process.
const bool opensslConfigSettled = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
#endif

} // namespace

namespace Transport {

void AbortTransfers(bool abort)
{
    transfersAborted.store(abort);
}

bool TransfersAborted()
{
    return transfersAborted.load();
}

void Install()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (!QNetThreadBase::GetNetworkManagerFactory())
            QNetThreadBase::SetNetworkManagerFactory(&CreateManager);
    });
}

void Unload()
{
    if (QNetThreadBase::GetNetworkManagerFactory() == &CreateManager)
        QNetThreadBase::SetNetworkManagerFactory(nullptr);
#ifdef VAVIRADUR_CURL_TRANSPORT
    QCurlNetworkManager::ReleaseIdleConnections();
#endif
}

QNetworkAccessManager* CreateManager()
{
#ifdef VAVIRADUR_CURL_TRANSPORT
    return MakeOneAtATime([]() -> QNetworkAccessManager* { return new QCurlNetworkManager; });
#else
    return CreateQtStackManager();
#endif
}

bool IsCurl()
{
#ifdef VAVIRADUR_CURL_TRANSPORT
    return true;
#else
    return false;
#endif
}

} // namespace Transport
