// SPDX-License-Identifier: MIT
#include "support/testtransport.h"

#include "qnetthreadbase.h"
#include "transport/transport.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>

namespace TestTransport {

namespace {

// Compares the whole value, so a variable that is unset, empty or "QT" leaves the library's
// default in place.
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

QNetworkReply::NetworkError PostJson(QNetworkAccessManager& manager, QNetworkRequest request)
{
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = manager.post(request, QByteArray("{}"));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // A reply that has already finished does not emit finished again, so without the first test
    // the wait would use up its full ten seconds.
    if (!reply->isFinished() && !finished.wait(10000))
        reply->abort();
    // Read before the delete; after an abort this is OperationCanceledError.
    const QNetworkReply::NetworkError error = reply->error();
    delete reply;
    return error;
}

} // namespace TestTransport
