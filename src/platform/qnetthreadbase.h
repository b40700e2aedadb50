// SPDX-License-Identifier: MIT
#pragma once

#include "qthreadbase.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <atomic>

class QEventLoop;
class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

// Ordered (key, value) text pairs; keys may repeat. The type of requestParams.
using QRqstParaList = QList<QPair<QString, QString>>;

// The network worker base: one run of the thread sends one HTTP(S) POST of
// requestBody to request, under a time limit, and ends once SNLThreadFinished
// has been emitted and its (direct) slots have returned. Everything of a run,
// the reply intake included, happens on the worker's own thread.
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
    // (null restores the default: QCurlNetworkManager where the library is built with
    // libcurl, else the plain QNetworkAccessManager). Set before the first run.
    using NetworkManagerFactory = QNetworkAccessManager* (*)();
    static void SetNetworkManagerFactory(NetworkManagerFactory factory);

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
    // When Qt may send the current request again; see RequestBodyDevice.
    struct ReplayState
    {
        bool connectionKept = false; // the last reply left its connection open for the next run
        bool freshConnection = false; // the current attempt made its own connection
        bool replayed = false; // the one resend of this run is spent
    };
    bool MayReplay();
    void NoteConnectionAfter(QNetworkReply* reply);

    // Created in the first run, on this thread, and kept: later runs reuse its
    // kept-alive connections and TLS sessions.
    QNetworkAccessManager* manager = nullptr;
    QNetworkReply* currentReply = nullptr;
    bool cycleDone = false;
    ReplayState replay;
};
