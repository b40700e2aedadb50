// SPDX-License-Identifier: MIT
#include "support/testtransport.h"

#include "qnetthreadbase.h"
#include "transport/transport.h"

#include <QNetworkAccessManager>

namespace TestTransport {

namespace {

bool StockRequested()
{
    return qgetenv("VAV_TEST_TRANSPORT") == "qt";
}

} // namespace

void Select()
{
    if (StockRequested())
        QNetThreadBase::SetNetworkManagerFactory(&Transport::CreateQtStackManager);
}

bool IsCurl()
{
#ifdef VAVIRADUR_CURL_TRANSPORT
    return !StockRequested();
#else
    return false;
#endif
}

} // namespace TestTransport
