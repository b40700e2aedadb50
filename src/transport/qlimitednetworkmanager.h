// SPDX-License-Identifier: MIT
#pragma once

#include <QNetworkAccessManager>

class QNetworkReply;

// Qt's own HTTP stack held to the library's reply limits (ReplyLimit): each reply is
// watched as its headers and bytes arrive, on the manager's thread, and aborted
// (OperationCanceledError) when it names a coding that was not offered, declares a
// length past the cap, or holds more decoded bytes than the cap. Everything else is
// Qt's, unchanged.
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
