// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPair>

#include "transport/replyheaders.h"

// A complete answer as libcurl hands it over, header line by header line.
struct CurlAnswer
{
    ReplyHeaderIntake intake; // refused: the transfer was stopped at the reply limits
    bool callbackFailed = false; // a callback could not take the bytes (memory)
};

// One finished exchange of QCurlNetworkManager as a QNetworkReply: status, headers and
// body are filled in once, the body is read from memory, and the signals Qt emits for a
// finished exchange are delivered queued, in Qt's order. Lives on its manager's thread.
class QCurlNetworkReply : public QNetworkReply
{
    Q_OBJECT
public:
    QCurlNetworkReply(QNetworkAccessManager::Operation op, const QNetworkRequest& request, QObject* parent);

    // Takes the answer; uploaded is the size of the body sent, encryptedNow whether this
    // exchange made a TLS handshake.
    void Fill(CurlAnswer&& answer, qint64 uploaded, bool encryptedNow);
    void Fail(NetworkError code, const QString& text);

    // Emits what Qt emits for a finished exchange, from the event loop.
    void DeliverQueued();

    void abort() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char* data, qint64 maxSize) override;

private:
    void Deliver();

    QByteArray content;
    qint64 offset = 0;
    qint64 sent = 0;
    bool encryptedConnection = false;
    bool delivered = false;
};
