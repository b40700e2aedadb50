// SPDX-License-Identifier: MIT
#include "qnetthreadbase.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <atomic>

namespace {

std::atomic<int> requestTimeoutMs{30000};
std::atomic<QNetThreadBase::NetworkManagerFactory> managerFactory{nullptr};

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

// Takes charge of the reply: reads its body and hands it on.
void QNetThreadBase::SLTHandleNetworkData(QNetworkReply* reply)
{
    QByteArray body;
    if (reply) {
#ifdef KXPUBLIC_MINIMAL
        body = reply->readAll();
#else
        if (reply->isOpen()) // an aborted reply is closed, and reading it would warn
            body = reply->readAll();
#endif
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
    QNetworkReply* reply = manager->post(rqst, body);
    if (!reply)
        return false;
    currentReply = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply] { SLTHandleNetworkData(reply); },
            Qt::DirectConnection);
#ifndef KXPUBLIC_MINIMAL
    // A manager that answers inside post() is taken at once, not after a trip through
    // the event loop.
    if (reply->isFinished()) {
        disconnect(reply, &QNetworkReply::finished, this, nullptr);
        SLTHandleNetworkData(reply);
    }
#endif
    return true;
}
