// SPDX-License-Identifier: MIT
#pragma once

#include <QNetworkAccessManager>

class QNetworkReply;

// Qt's own HTTP stack held to the library's reply limits (ReplyLimit): each reply is
// watched as its headers and bytes arrive, on the manager's thread, and aborted
// (OperationCanceledError) when its status line or headers pass their bounds, it names
// a coding that was not offered, its length or transfer coding is malformed, it
// declares a length past the cap, or holds more decoded bytes than the cap. Everything
// else is Qt's, unchanged. The headers are checked only once Qt hands them over: Qt's
// HTTP thread has read them into memory without a bound before, which no watch from
// outside can prevent.
class QLimitedNetworkManager : public QNetworkAccessManager
{
    Q_OBJECT
public:
    explicit QLimitedNetworkManager(QObject* parent = nullptr);

    // Puts any reply of Qt's stack under the limits; the watch ends with the reply.
    static void Watch(QNetworkReply* reply);

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData) override;
};
