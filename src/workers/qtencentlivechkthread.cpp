// SPDX-License-Identifier: MIT
#include "workers/qtencentlivechkthread.h"

#include "vavlog.h"
#include "workers/logtext.h"
#include "workers/replyintake.h"
#include "workers/workerguard.h"

// Sends one picture's URL for a liveness check and turns the reply into the record's result code,
// message and score. BuildRqstBody fills either a JSON body or form parameters, as form.Tc3()
// decides, and ENCrypHttpRqt signs what was filled in, so it has to run second. A reply enters
// through SLTHandleNetworkData, and the signal SNLThreadFinished then brings its body to the slot
// that stores the outcome.
QTencentLiveChkThread::QTencentLiveChkThread(QObject* parent)
    : QNetThreadBase(parent)
    , WorkerRecord(this)
    , form(QStringLiteral("DetectLiveFace"))
{
    netOption = false;
    if (request)
        form.Prepare(*request);
    // The slot runs on the worker thread, which emits the signal.
    connect(this, SIGNAL(SNLThreadFinished(QVariant)), this, SLOT(SlotFaceLVCHKFinish(QVariant)),
            Qt::DirectConnection);
}

QTencentLiveChkThread::~QTencentLiveChkThread() = default;

QTencentLiveChkThread* QTencentLiveChkThread::Instance()
{
    return TheWorker<QTencentLiveChkThread>();
}

void QTencentLiveChkThread::run()
{
    RunCycle();
    // Must stay last: it frees this thread's OpenSSL state and opens the completion gate, also
    // after a cycle that threw.
    WorkerGuard::EndThreadRun(*this);
}

void QTencentLiveChkThread::RunCycle()
{
    WorkerGuard::Run(*this, __FILE__, __LINE__, [this] { QNetThreadBase::run(); });
}

void QTencentLiveChkThread::SLTHandleNetworkData(QNetworkReply* reply)
{
    ReplyIntake::Take(*this, *this, __FILE__, __LINE__, reply, [this, reply] { QNetThreadBase::SLTHandleNetworkData(reply); });
}

// The request text is the picture's URL, sent as it stands.
void QTencentLiveChkThread::BuildRqstBody()
{
    const QRqstParaList leading{{QStringLiteral("Url"), requestText}};
    if (form.Tc3())
        requestBody = form.JsonBody(leading);
    else
        requestParams += form.Params(leading);
}

void QTencentLiveChkThread::ENCrypHttpRqt()
{
    if (form.Tc3()) {
        if (request)
            form.SignTc3(*request, requestBody);
        return;
    }
    requestParams = form.Sign(requestParams);
    requestBody.clear();
    TransRqstPara();
}

void QTencentLiveChkThread::SlotFaceLVCHKFinish(const QVariant& data)
{
    WorkerGuard::Run(*this, __FILE__, __LINE__, [this, &data] {
        // Data that is no byte array, such as TimedOutMarker, sets RSLT_FAILED and leaves message
        // and score as they were.
        const CloudReplyOutcome reply = ReplyIntake::StoreCloudReply(data, form.serviceErrorCodes, *this);
        // A reply that is neither a success nor an error object is stored without a log line.
        if (reply.success)
            VAV_LOG(6, QStringLiteral("TCS_tencentFaceComp,scroe：%1,RequestId:%2")
                           .arg(ReplyIntake::FormatScore(reply.score), LogEscaped(reply.requestId)));
        else if (reply.errorObject)
            VAV_LOG(6, QStringLiteral("TCS_tencent人脸比对,code：%1, Msg:%2").arg(LogEscaped(reply.code), LogEscaped(reply.errorText)));
    });
}
