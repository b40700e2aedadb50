// SPDX-License-Identifier: MIT
#include "transport/transport.h"

#include "qnetthreadbase.h"

#ifdef VAVIRADUR_CURL_TRANSPORT
#include "transport/qcurlnetworkmanager.h"
#endif

#include "transport/qlimitednetworkmanager.h"

#include <QNetworkAccessManager>

#include <atomic>
#include <mutex>

namespace {

std::atomic<bool> transfersAborted{false};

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
    return new QCurlNetworkManager;
#else
    return new QLimitedNetworkManager;
#endif
}

QNetworkAccessManager* CreateQtStackManager()
{
    return new QLimitedNetworkManager;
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
