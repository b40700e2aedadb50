// SPDX-License-Identifier: MIT
#include "transport/qlimitednetworkmanager.h"

#include "transport/replyerrors.h"
#include "transport/replylimit.h"
#include "transport/transport.h"

#include <QIODevice>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <cstring>
#include <memory>
#include <mutex>

namespace {

// The body of one request as Qt reads it, on the manager's thread. Qt rewinds it before
// each resend; a rewind after any byte has been handed out needs the manager's yes. A
// QBuffer (what post() makes of a QByteArray) would be rewound by Qt without asking it.
class RequestBodyDevice : public QIODevice
{
public:
    RequestBodyDevice(const QByteArray& body, QLimitedNetworkManager& manager)
        : body(body)
        , manager(manager)
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

    bool isSequential() const override { return false; }
    qint64 size() const override { return body.size(); }

    bool seek(qint64 position) override
    {
        if (position < 0 || position > body.size() || !QIODevice::seek(position))
            return false;
        offset = position;
        return true;
    }

    // Nothing read yet: nothing of the body has left, so a rewind is harmless.
    bool reset() override
    {
        if (handedOut && !manager.MayReplay(attempt))
            return false;
        return seek(0);
    }

    QLimitedNetworkManager::Attempt attempt;

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        const qint64 count = qMin(maxSize, qint64(body.size()) - offset);
        if (count <= 0)
            return 0;
        memcpy(data, body.constData() + offset, size_t(count));
        offset += count;
        handedOut = true;
        return count;
    }

    qint64 writeData(const char*, qint64) override { return -1; }

private:
    const QByteArray body;
    QLimitedNetworkManager& manager;
    qint64 offset = 0;
    bool handedOut = false;
};

} // namespace

QLimitedNetworkManager::QLimitedNetworkManager(QObject* parent)
    : QNetworkAccessManager(parent)
{
}

// A body of unknown size (a sequential device) is Qt's to buffer and stays unguarded;
// the library's workers post bodies held in memory.
QNetworkReply* QLimitedNetworkManager::createRequest(Operation op, const QNetworkRequest& request,
                                                     QIODevice* outgoingData)
{
    // Owned here until the reply takes it, also when Qt's createRequest throws.
    std::unique_ptr<RequestBodyDevice> body;
    if (outgoingData && !outgoingData->isSequential())
        body.reset(new RequestBodyDevice(outgoingData->readAll(), *this));
    QNetworkReply* reply = QNetworkAccessManager::createRequest(op, request, body ? body.get() : outgoingData);
    if (!reply)
        return reply;
    if (body) {
        RequestBodyDevice* device = body.release();
        device->setParent(reply);
        // A TLS handshake for this reply means it did not get a kept connection. Emitted
        // on this thread before Qt asks to rewind the body for the same connection.
        connect(reply, &QNetworkReply::encrypted, device, [device] { device->attempt.freshConnection = true; },
                Qt::DirectConnection);
    }
    connect(reply, &QNetworkReply::finished, this, [this, reply] { NoteConnectionAfter(reply); },
            Qt::DirectConnection);
    Watch(reply);
    return reply;
}

// A resend is safe once per request that went out on a connection kept from an earlier
// request and ended before any byte of the answer: the server closed the idle connection
// (an idle timeout, a restart, a middlebox that forgot it) as the request crossed, so
// nothing of it was read. A server that reads a request on a kept connection and then
// closes without a word looks the same from here and gets it twice. On a connection made
// for this request the server has read it and may have acted on it: no resend. Plain
// HTTP shows no handshake, so there a connection opened after an idle close noticed in
// time still counts as kept.
bool QLimitedNetworkManager::MayReplay(Attempt& attempt)
{
    if (attempt.replayed || !connectionKept || attempt.freshConnection)
        return false;
    attempt.replayed = true;
    connectionKept = false;
    return true;
}

// Qt keeps the connection of a reply that ended with a whole answer, unless the server
// said it would close it; after a network error or an abort (a time-out's too) it is gone.
void QLimitedNetworkManager::NoteConnectionAfter(QNetworkReply* reply)
{
    connectionKept =
        ReplyErrors::CameWhole(reply->error()) && reply->rawHeader("Connection").toLower() != "close";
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

// Qt registers type conversions when its first managers are made; two threads doing
// that at once make it warn, so the library makes its managers one at a time.
QNetworkAccessManager* Transport::MakeOneAtATime(QNetworkAccessManager* (*make)())
{
    static std::mutex creation;
    std::lock_guard<std::mutex> guard(creation);
    return make();
}

// Here rather than in transport.cpp: a test process that picks Qt's stack beside the shared
// library then takes this manager alone, not a second copy of the libcurl transport.
QNetworkAccessManager* Transport::CreateQtStackManager()
{
    return MakeOneAtATime([]() -> QNetworkAccessManager* { return new QLimitedNetworkManager; });
}
