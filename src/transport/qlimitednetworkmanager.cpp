// SPDX-License-Identifier: MIT
#include "transport/qlimitednetworkmanager.h"

#include "transport/replylimit.h"

#include <QNetworkReply>

QLimitedNetworkManager::QLimitedNetworkManager(QObject* parent)
    : QNetworkAccessManager(parent)
{
}

QNetworkReply* QLimitedNetworkManager::createRequest(Operation op, const QNetworkRequest& request,
                                                     QIODevice* outgoingData)
{
    QNetworkReply* reply = QNetworkAccessManager::createRequest(op, request, outgoingData);
    Watch(reply);
    return reply;
}

// Qt decodes gzip and deflate itself before the bytes are offered, so bytesAvailable()
// counts decoded bytes; it reads at most its socket buffer (64 KiB) per step, so a
// compressed answer passes the cap by at most one step's output before it is stopped.
// A coding Qt does not know it hands over undecoded: refused before the body is read.
void QLimitedNetworkManager::Watch(QNetworkReply* reply)
{
    if (!reply)
        return;
    // Runs inside Qt's signal emission: nothing may be thrown back into it.
    const auto headersArrived = [reply]() noexcept {
        try {
            ReplyBodyLimit limit;
            for (const auto& header : reply->rawHeaderPairs()) {
                if (!limit.TakeHeader(header.first, header.second)) {
                    reply->setProperty(ReplyLimit::TooLargeProperty, true);
                    reply->abort();
                    return;
                }
            }
        } catch (...) {
            reply->abort();
        }
    };
    const auto bytesArrived = [reply]() noexcept {
        if (reply->isRunning() && reply->bytesAvailable() > ReplyLimit::MaxBodyBytes) {
            reply->setProperty(ReplyLimit::TooLargeProperty, true);
            reply->abort();
        }
    };
    connect(reply, &QNetworkReply::metaDataChanged, reply, headersArrived, Qt::DirectConnection);
    connect(reply, &QNetworkReply::readyRead, reply, bytesArrived, Qt::DirectConnection);
    connect(reply, &QNetworkReply::downloadProgress, reply, bytesArrived, Qt::DirectConnection);
}
