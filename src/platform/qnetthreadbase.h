// SPDX-License-Identifier: MIT
#pragma once

#include "qthreadbase.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

// Ordered (key, value) text pairs; keys may repeat. The type of requestParams.
using QRqstParaList = QList<QPair<QString, QString>>;

// The network worker base: one run of the thread sends one HTTP(S) POST of
// requestBody to request, under a time limit, and ends once SNLThreadFinished
// has been emitted and its (direct) slots have returned. Everything of a run,
// the reply intake included, happens on the worker's own thread.
//
// This is the stand-in of the separately delivered base. The delivered interface is
// the constructor, the virtual operations below and in QThreadBase, IsTimoutReply,
// SNLThreadFinished, and the members request, requestBody, requestParams and
// netOption. The library relies on these extensions beyond it:
// - SetRequestTimeout / RequestTimeout: the time limit the host configures, also read
//   by the library's libcurl transport. Needs the stand-in: the delivered interface
//   has no setter, so against it the configured limit could reach only the transport
//   and the base would keep a limit of its own.
// - SetNetworkManagerFactory / GetNetworkManagerFactory: how the library installs its
//   transport. Needs the stand-in: the delivered interface offers no choice of manager;
//   against it the library would post through a manager of its own in an override of
//   the delivered virtual Request().
// - TimedOutProperty: the reply property IsTimoutReply reads, set by a transport whose
//   reply ran out of time. Needs the stand-in: the delivered interface names no such
//   marker, so against it a libcurl reply that ran out of time would reach the
//   base as an ordinary cancelled reply instead of ending the run as a time-out.
// - QRqstParaList: this header's name for the type of requestParams (an ordered list
//   of QString pairs). Works with either: against a header that names it otherwise,
//   one alias of the same type gives the library this name.
// No rule of the library's lives here: the base posts requestBody as a plain QByteArray
// and hands on whatever body the reply that reaches it holds. The guard against silent resends
// of a POST is the library's Qt-stack transport (QLimitedNetworkManager), the rule that a
// reply cut short hands on no body is the library's reply intake, and the library makes
// its managers one at a time itself (Transport::CreateManager). Built with
// VAVIRADUR_MINIMAL_BASE (KXPUBLIC_MINIMAL), the stand-in also drops the two conveniences
// of its own (taking a reply that finished inside post() at once, not reading a closed
// reply), leaving only the above.
class KXPUBLIC_EXPORT QNetThreadBase : public QThreadBase
{
    Q_OBJECT
public:
    explicit QNetThreadBase(QObject* parent = nullptr);
    ~QNetThreadBase() override;

    // True for a reply the base aborted because its time limit ran out.
    bool IsTimoutReply(QNetworkReply* reply);

    // The time limit of one request, for every worker; applies from the next run on.
    static void SetRequestTimeout(int milliseconds);
    static int RequestTimeout();

    // Creates the network manager of a worker, on the worker's thread, once per worker
    // (null restores the default, Qt's plain QNetworkAccessManager). Set before the
    // first run.
    using NetworkManagerFactory = QNetworkAccessManager* (*)();
    static void SetNetworkManagerFactory(NetworkManagerFactory factory);
    static NetworkManagerFactory GetNetworkManagerFactory();

    // Name of the reply property a manager sets to true on a reply that ran out of time.
    static const char* TimedOutProperty();

protected:
    void run() override;

    virtual void ClearNetThread();

protected slots:
    virtual void SLTHandleNetworkData(QNetworkReply* reply);
    virtual void SLTTimeout();

protected:
    virtual bool ExecuteNetwork(const QNetworkRequest& rqst, const QByteArray& body);
    virtual void DealwithData(const QByteArray& data);
    virtual void BuildRqstBody();
    virtual void TransRqstPara();
    virtual void ENCrypHttpRqt();
    virtual bool Request(const QNetworkRequest& rqst, const QByteArray& body);

    QNetworkRequest* request = nullptr;
    QString requestBody;
    QRqstParaList requestParams;
    bool netOption = true;

private:
    // Created in the first run, on this thread, and kept: later runs reuse its
    // kept-alive connections and TLS sessions.
    QNetworkAccessManager* manager = nullptr;
    // Null once the reply is gone, also when a worker's intake deleted it itself.
    QPointer<QNetworkReply> currentReply;
    bool cycleDone = false;
};
