// SPDX-License-Identifier: MIT
#include "workers/qfacecomp19thread.h"

#include "vavlog.h"
#include "workers/logtext.h"
#include "workers/replyintake.h"
#include "workers/requesttext.h"
#include "workers/workerguard.h"

#include <mutex>

namespace {

// Held for the whole of every KX_TencentNewFaceComp call, so its callers queue up.
std::mutex newFaceCompLock;

} // namespace

// Sets up the fixed part of a CompareFace request once; each call then fills in the image URLs in
// BuildRqstBody, signs in ENCrypHttpRqt and reads the answer in SlotFaceCompFinish.
QFaceComp19Thread::QFaceComp19Thread(QObject* parent)
    : QNetThreadBase(parent)
    , WorkerRecord(this)
    , form(QStringLiteral("CompareFace"))
{
    netOption = false;
    if (request)
        form.Prepare(*request);
    // The slot runs on the worker thread, which emits the signal.
    connect(this, SIGNAL(SNLThreadFinished(QVariant)), this, SLOT(SlotFaceCompFinish(QVariant)),
            Qt::DirectConnection);
}

QFaceComp19Thread::~QFaceComp19Thread() = default;

QFaceComp19Thread* QFaceComp19Thread::Instance()
{
    return TheWorker<QFaceComp19Thread>();
}

int QFaceComp19Thread::RunAndWait(const QString& request, QString& message, double& score)
{
    // The lock is released only after RunClaimed has returned, so a second caller waits through
    // the whole first request.
    std::lock_guard<std::mutex> serial(newFaceCompLock);
    return RunClaimed(request, message, score);
}

void QFaceComp19Thread::run()
{
    RunCycle();
    WorkerGuard::EndThreadRun(*this);
}

void QFaceComp19Thread::RunCycle()
{
    // The base class must be named in this call: a plain run() would reach the override above,
    // which calls RunCycle again without end.
    WorkerGuard::Run(*this, __FILE__, __LINE__, [this] { QNetThreadBase::run(); });
}

void QFaceComp19Thread::SLTHandleNetworkData(QNetworkReply* reply)
{
    ReplyIntake::Take(*this, *this, __FILE__, __LINE__, reply, [this, reply] { QNetThreadBase::SLTHandleNetworkData(reply); });
}

void QFaceComp19Thread::BuildRqstBody()
{
    // The caller's text spells the members "urlA" and "urlB", while the cloud action gets them as
    // "UrlA" and "UrlB".
    const QRqstParaList leading{{QStringLiteral("UrlA"), RequestMember(requestText, QStringLiteral("urlA"))},
                                 {QStringLiteral("UrlB"), RequestMember(requestText, QStringLiteral("urlB"))}};
    if (form.Tc3())
        requestBody = form.JsonBody(leading);
    else
        requestParams += form.Params(leading);
}

void QFaceComp19Thread::ENCrypHttpRqt()
{
    // The TC3 signature goes into the headers, so requestBody must stay exactly as it was signed
    // and the form steps below are skipped.
    if (form.Tc3()) {
        if (request)
            form.SignTc3(*request, requestBody);
        return;
    }
    // The signed list already contains the unsigned parameters, so it replaces requestParams;
    // appending it would send them twice.
    requestParams = form.Sign(requestParams);
    requestBody.clear();
    TransRqstPara();
}

void QFaceComp19Thread::SlotFaceCompFinish(const QVariant& data)
{
    WorkerGuard::Run(*this, __FILE__, __LINE__, [this, &data] {
        const CloudReplyOutcome reply = ReplyIntake::StoreCloudReply(data, form.serviceErrorCodes, *this);
        // An answer with neither a score nor an error object writes no line here. The arg call
        // with several texts fills all places in one pass, so a "%3" inside the service's message
        // is kept as text.
        if (reply.success)
            VAV_LOG(6, QStringLiteral("TCS_tencentFaceComp,scroe：%1,RequestId:%2")
                           .arg(ReplyIntake::FormatScore(reply.score), LogEscaped(reply.requestId)));
        else if (reply.errorObject)
            VAV_LOG(3, QStringLiteral("TCS_tencent人脸比对,code：%1, Msg:%2,reqID:%3.")
                           .arg(LogEscaped(reply.code), LogEscaped(reply.errorText), LogEscaped(reply.requestId)));
    });
}
