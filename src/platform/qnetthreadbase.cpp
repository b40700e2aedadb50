// SPDX-License-Identifier: MIT
#include "qnetthreadbase.h"

#include <QEventLoop>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

namespace {

std::atomic<int> requestTimeoutMs{30000};
std::atomic<QNetThreadBase::NetworkManagerFactory> managerFactory{nullptr};

// The body of one POST as Qt reads it, on the worker's thread. Qt 5.15 sends a request
// again, up to three times, whenever its connection ends before the answer has begun,
// also on a fresh connection whose server read the whole request and may have acted
// on it. Before each resend it rewinds the body; this device lets it do so only when
// the base says a resend is safe, otherwise the reply ends with ContentReSendError.
class RequestBodyDevice : public QIODevice
{
public:
    RequestBodyDevice(const QByteArray& body, std::function<bool()> mayReplay, QObject* parent)
        : QIODevice(parent)
        , body(body)
        , mayReplay(std::move(mayReplay))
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
        if (handedOut && !mayReplay())
            return false;
        return seek(0);
    }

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
    const std::function<bool()> mayReplay;
    qint64 offset = 0;
    bool handedOut = false;
};

// Errors Qt derives from a complete answer's HTTP status; after every other error the
// body (if any) is a fragment of an answer that never arrived whole.
bool IsStatusError(QNetworkReply::NetworkError error)
{
    return (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError)
           || error == QNetworkReply::ProtocolInvalidOperationError
           || (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
}

} // namespace

QNetThreadBase::QNetThreadBase(QObject* parent)
    : QThreadBase(parent)
    , request(new QNetworkRequest)
{
}

// Workers live until the process ends; a base destroyed while idle releases what it owns.
QNetThreadBase::~QNetThreadBase()
{
    delete manager;
    delete request;
}

bool QNetThreadBase::IsTimoutReply(QNetworkReply* reply)
{
    return reply && reply->property(TimedOutProperty()).toBool();
}

void QNetThreadBase::SetRequestTimeout(int milliseconds)
{
    if (milliseconds > 0)
        requestTimeoutMs.store(milliseconds);
}

int QNetThreadBase::RequestTimeout()
{
    return requestTimeoutMs.load();
}

void QNetThreadBase::SetNetworkManagerFactory(NetworkManagerFactory factory)
{
    managerFactory.store(factory);
}

QNetThreadBase::NetworkManagerFactory QNetThreadBase::GetNetworkManagerFactory()
{
    return managerFactory.load();
}

const char* QNetThreadBase::TimedOutProperty()
{
    return "kxTimedOut";
}

// Runs on the worker's thread. The time-limit timer lives in this frame: a timer
// made elsewhere could not be started here, and one left running would be dead
// for later runs.
void QNetThreadBase::run()
{
    ClearNetThread();
    if (!manager) {
        // Qt registers type conversions when its first managers are made; two workers
        // doing that at once make it warn, so managers are made one at a time.
        static std::mutex creation;
        std::lock_guard<std::mutex> guard(creation);
        const NetworkManagerFactory factory = managerFactory.load();
        manager = factory ? factory() : new QNetworkAccessManager;
    }
    BuildRqstBody();
    ENCrypHttpRqt();

    QEventLoop loop;
    cycleDone = false;
    const QMetaObject::Connection quit = connect(
        this, &QThreadBase::SNLThreadFinished, &loop,
        [this, &loop] {
            cycleDone = true;
            loop.quit();
        },
        Qt::DirectConnection);

    QTimer limit;
    limit.setSingleShot(true);
    limit.setTimerType(Qt::PreciseTimer); // a coarse timer may fire up to 5 % early

    connect(&limit, &QTimer::timeout, this, &QNetThreadBase::SLTTimeout, Qt::DirectConnection);
    limit.start(RequestTimeout());

    if (!request || !ExecuteNetwork(*request, requestBody.toUtf8())) {
        if (!cycleDone)
            DealwithData(QByteArray());
    }
    if (!cycleDone)
        loop.exec();

    limit.stop();
    disconnect(quit);
    currentReply = nullptr;
}

void QNetThreadBase::ClearNetThread()
{
    requestParams.clear();
    requestBody.clear();
    currentReply = nullptr;
}

// Takes charge of the reply: reads its body (empty when it carries none) and hands it on.
// A reply cut short by the network hands on nothing: a fragment of an answer, a prefix
// of a padded JSON text say, must not be read as the service's verdict.
void QNetThreadBase::SLTHandleNetworkData(QNetworkReply* reply)
{
    QByteArray body;
    if (reply) {
        const QNetworkReply::NetworkError error = reply->error();
        if (reply->isOpen() && (error == QNetworkReply::NoError || IsStatusError(error)))
            body = reply->readAll();
        if (reply == currentReply)
            currentReply = nullptr;
        reply->deleteLater();
    }
    DealwithData(body);
}

// Marks the running reply as timed out before aborting it, so the intake can tell
// this abort from any other (both end as OperationCanceledError).
void QNetThreadBase::SLTTimeout()
{
    QNetworkReply* reply = currentReply;
    if (reply && !reply->isFinished()) {
        reply->setProperty(TimedOutProperty(), true);
        reply->abort();
    }
    // A reply that ended without reaching the intake must still end the run.
    if (!cycleDone)
        emit SNLThreadFinished(QVariant(int(-2)));
}

bool QNetThreadBase::ExecuteNetwork(const QNetworkRequest& rqst, const QByteArray& body)
{
    return Request(rqst, body);
}

void QNetThreadBase::DealwithData(const QByteArray& data)
{
    emit SNLThreadFinished(QVariant(data));
}

void QNetThreadBase::BuildRqstBody() {}

// application/x-www-form-urlencoded in list order. Keys and values are UTF-8 and
// percent-encoded with upper-case hex; only the unreserved characters A-Z a-z 0-9
// "-" "." "_" "~" stay raw (a space becomes %20, never "+").
void QNetThreadBase::TransRqstPara()
{
    QByteArray form;
    for (const auto& pair : qAsConst(requestParams)) {
        if (!form.isEmpty())
            form += '&';
        form += QUrl::toPercentEncoding(pair.first);
        form += '=';
        form += QUrl::toPercentEncoding(pair.second);
    }
    requestBody = QString::fromLatin1(form);
}

void QNetThreadBase::ENCrypHttpRqt() {}

// Posts on this thread; the reply's end reaches SLTHandleNetworkData directly, on
// this thread (a queued connection would wait for the blocked host thread).
bool QNetThreadBase::Request(const QNetworkRequest& rqst, const QByteArray& body)
{
    replay.freshConnection = false;
    replay.replayed = false;
    QNetworkRequest sent(rqst);
    sent.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    // Owned here until the reply takes it, also when post() throws.
    std::unique_ptr<RequestBodyDevice> device(new RequestBodyDevice(body, [this] { return MayReplay(); }, nullptr));
    QNetworkReply* reply = manager->post(sent, device.get());
    if (!reply)
        return false;
    device.release()->setParent(reply);
    currentReply = reply;
    // A TLS handshake for this reply means it did not get a kept connection. Emitted on
    // this thread before Qt asks to rewind the body for the same connection.
    connect(reply, &QNetworkReply::encrypted, this, [this] { replay.freshConnection = true; }, Qt::DirectConnection);
    connect(reply, &QNetworkReply::finished, this,
            [this, reply] {
                NoteConnectionAfter(reply);
                SLTHandleNetworkData(reply);
            },
            Qt::DirectConnection);
    if (reply->isFinished()) {
        disconnect(reply, &QNetworkReply::finished, this, nullptr);
        NoteConnectionAfter(reply);
        SLTHandleNetworkData(reply);
    }
    return true;
}

// A resend is safe once per run for a request that went out on a connection kept from
// an earlier run and ended before any byte of the answer: the server closed the idle
// connection (an idle timeout, a restart, a middlebox that forgot it) as the request
// crossed, so nothing of it was read. A server that reads a request on a kept connection
// and then closes without a word looks the same from here and gets it twice. On a
// connection made for this request the server has read it and may have acted on it: no
// resend. Plain HTTP shows no handshake, so there a connection opened after an idle
// close noticed in time still counts as kept.
bool QNetThreadBase::MayReplay()
{
    if (replay.replayed || !replay.connectionKept || replay.freshConnection)
        return false;
    replay.replayed = true;
    replay.connectionKept = false;
    return true;
}

// Qt keeps the connection of a reply that ended with a whole answer, unless the server
// said it would close it; after a network error, an abort or a time-out it is gone.
void QNetThreadBase::NoteConnectionAfter(QNetworkReply* reply)
{
    const QNetworkReply::NetworkError error = reply->error();
    replay.connectionKept = !IsTimoutReply(reply) && (error == QNetworkReply::NoError || IsStatusError(error))
                            && reply->rawHeader("Connection").toLower() != "close";
}
