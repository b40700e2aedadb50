// SPDX-License-Identifier: MIT
#include "transport/qlimitednetworkmanager.h"

#include "transport/replylimit.h"
#include "transport/transport.h"

#include <QNetworkReply>
#include <QNetworkRequest>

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

namespace {

void GiveUp(QNetworkReply* reply, ReplyLimit::Refusal refusal)
{
    reply->setProperty(ReplyLimit::TooLargeProperty, true);
    reply->setProperty(ReplyLimit::RefusalProperty, int(refusal));
    reply->abort();
}

} // namespace

// Qt decodes gzip and deflate itself before the bytes are offered, so bytesAvailable()
// counts decoded bytes; it reads at most its socket buffer (64 KiB) per step, so a
// compressed answer passes the cap by at most one step's output before it is stopped.
// A coding Qt does not know it hands over undecoded: refused before the body is read.
// The status line and headers are checked against the same limits once Qt hands them
// over, whole and joined: Qt's own HTTP thread has read them into memory by then,
// without a bound, and copied them into the reply in time quadratic in their number.
// That cannot be reached from outside Qt; the answer is at least never read.
void QLimitedNetworkManager::Watch(QNetworkReply* reply)
{
    if (!reply)
        return;
    // Runs inside Qt's signal emission: nothing may be thrown back into it.
    const auto headersArrived = [reply]() noexcept {
        try {
            const QByteArray reason =
                reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().toLatin1();
            const ReplyLimit::Refusal refusal = ReplyLimit::ForQtHeaders(reason, reply->rawHeaderPairs());
            if (refusal != ReplyLimit::Refusal::None)
                GiveUp(reply, refusal);
        } catch (...) {
            reply->abort();
        }
    };
    const auto bytesArrived = [reply]() noexcept {
        if (reply->isRunning() && ReplyLimit::PastBodyCap(reply->bytesAvailable()))
            GiveUp(reply, ReplyLimit::Refusal::BodyTooLarge);
    };
    connect(reply, &QNetworkReply::metaDataChanged, reply, headersArrived, Qt::DirectConnection);
    connect(reply, &QNetworkReply::readyRead, reply, bytesArrived, Qt::DirectConnection);
    connect(reply, &QNetworkReply::downloadProgress, reply, bytesArrived, Qt::DirectConnection);
}

// Here rather than in transport.cpp: a test process that picks Qt's stack beside the shared
// library then takes this manager alone, not a second copy of the libcurl transport.
QNetworkAccessManager* Transport::CreateQtStackManager()
{
    return new QLimitedNetworkManager;
}
