// SPDX-License-Identifier: MIT
#pragma once

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <memory>

// A network manager whose HTTP(S) requests run on one libcurl easy handle, kept for the
// life of the manager: its connection and TLS session are reused from request to
// request, and header and body leave in one write on a TCP_NODELAY socket. Qt's own
// stack sends them as two writes and waits for the server's delayed ACK on every POST
// over a kept connection.
//
// A request runs to its end inside post() (or get(), ...), on the calling thread; the
// reply comes back complete, and its signals (metaDataChanged, readyRead, errorOccurred,
// finished) are delivered queued, as Qt delivers them. Its error codes, HTTP status
// attribute and headers are the ones Qt reports for the same exchange. Trust comes from
// the request's SSL configuration (its CA list, or the system store while that list is
// empty), proxies from Qt's proxy settings, and the time limit from
// QNetThreadBase::RequestTimeout(); a reply that ran out of time carries the
// QNetThreadBase::TimedOutProperty() and OperationCanceledError. Redirects are handed
// back, not followed (Qt 5.15's default policy).
//
// Like any QObject, a manager is used by one thread at a time: the thread it lives on.
class QCurlNetworkManager : public QNetworkAccessManager
{
    Q_OBJECT
public:
    explicit QCurlNetworkManager(QObject* parent = nullptr);
    ~QCurlNetworkManager() override;

    // The error Qt reports for a transfer that ended with this libcurl result; osErrno
    // tells a refused connection from other connect failures, viaProxy names the proxy
    // when the connection was to one. Not for CURLE_OPERATION_TIMEDOUT, see above.
    static QNetworkReply::NetworkError ErrorForTransfer(int curlCode, long osErrno, bool viaProxy);
    // The error Qt reports for a complete answer with this HTTP status.
    static QNetworkReply::NetworkError ErrorForHttpStatus(int status);

    // Closes the kept connections of every manager that is not in a transfer (its
    // easy handle is made anew if it is used again); returns how many were released.
    // For the library's unload; any thread.
    static int ReleaseIdleConnections();

    struct Handle;

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData) override;

private:
    std::unique_ptr<Handle> handle;
};
