// SPDX-License-Identifier: MIT
#include "workers/qfacecompthread.h"

#include "vaviradur.h"

#include "call/servicehosts.h"
#include "signing/legacyauthorization.h"
#include "vavlog.h"
#include "workers/legacyreply.h"
#include "workers/logtext.h"
#include "workers/replyintake.h"
#include "workers/workerguard.h"

#include <QNetworkReply>
#include <QNetworkRequest>

QFaceCompThread::QFaceCompThread(QObject* parent)
    : QNetThreadBase(parent)
    , WorkerRecord(this)
{
    ServiceHosts::Freeze();
    const QUrl url = ServiceHosts::LegacyUrl();
    netOption = false;
    if (request) {
        request->setUrl(url);
        request->setRawHeader("content-type", "application/x-www-form-urlencoded");
    }
    // The slot runs on the worker thread, which emits the signal.
    connect(this, SIGNAL(SNLThreadFinished(QVariant)), this, SLOT(SlotFaceCompFinish(QVariant)),
            Qt::DirectConnection);
}

QFaceCompThread::~QFaceCompThread() = default;

QFaceCompThread* QFaceCompThread::Instance()
{
    return TheWorker<QFaceCompThread>();
}

void QFaceCompThread::run()
{
    RunCycle();
    WorkerGuard::EndThreadRun(*this);
}

void QFaceCompThread::RunCycle()
{
    WorkerGuard::Run(*this, __FILE__, __LINE__, [this] { QNetThreadBase::run(); });
}

void QFaceCompThread::SLTHandleNetworkData(QNetworkReply* reply)
{
    ReplyIntake::Take(*this, *this, __FILE__, __LINE__, reply, [this, reply] { QNetThreadBase::SLTHandleNetworkData(reply); });
}

void QFaceCompThread::BuildRqstBody()
{
    requestBody = requestText;
}

// The token is valid for ten days and names the credentials it was made from, so
// it is made anew for every request from the credentials stored at that moment.
void QFaceCompThread::ENCrypHttpRqt()
{
    if (!request)
        return;
    // Header bytes are ASCII on every host, whatever its local encoding.
    QByteArray authorization = MakeLegacyAuthorization(1).toLatin1();
    // A failed encoding is sent as an empty header; a null value would remove it.
    if (authorization.isNull())
        authorization = QByteArray("");
    request->setRawHeader("authorization", authorization);
}

void QFaceCompThread::SlotFaceCompFinish(const QVariant& data)
{
    WorkerGuard::Run(*this, __FILE__, __LINE__, [this, &data] {
        QJsonDocument document;
        if (!ReplyIntake::TakeBody(data, resultCode, message, &document))
            return;
        const LegacyReplyOutcome reply = ReadLegacyReply(document);
        VAV_LOG(6, QStringLiteral("TCS_tencent人脸比对,code：%1, Msg:%2")
                       .arg(LogEscaped(reply.codeText), LogEscaped(reply.message)));
        if (reply.resultCode == RSLT_OK) {
            score = reply.score;
            VAV_LOG(6, QStringLiteral("TCS_tencent人脸比对,scroe：%1").arg(ReplyIntake::FormatScore(score)));
        }
        resultCode = reply.resultCode;
    });
}
