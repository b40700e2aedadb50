// SPDX-License-Identifier: MIT
#include "workers/qfacecompv3thread.h"

#include "vavlog.h"
#include "workers/logtext.h"
#include "workers/replyintake.h"
#include "workers/requesttext.h"
#include "workers/workerguard.h"

QFaceCompV3Thread::QFaceCompV3Thread(QObject* parent)
    : QNetThreadBase(parent)
    , WorkerRecord(this)
    , tc3(QStringLiteral("CompareFace"))
{
    netOption = false;
    if (request)
        tc3.Prepare(*request);
    // The slot runs on the worker thread, which emits the signal.
    connect(this, SIGNAL(SNLThreadFinished(QVariant)), this, SLOT(SlotFaceCompFinish(QVariant)),
            Qt::DirectConnection);
}

QFaceCompV3Thread::~QFaceCompV3Thread() = default;

QFaceCompV3Thread* QFaceCompV3Thread::Instance()
{
    return TheWorker<QFaceCompV3Thread>();
}

void QFaceCompV3Thread::run()
{
    RunCycle();
    WorkerGuard::EndThreadRun(*this);
}

void QFaceCompV3Thread::RunCycle()
{
    WorkerGuard::Run(*this, __FILE__, __LINE__, [this] { QNetThreadBase::run(); });
}

void QFaceCompV3Thread::SLTHandleNetworkData(QNetworkReply* reply)
{
    ReplyIntake::Take(*this, *this, __FILE__, __LINE__, reply, [this, reply] { QNetThreadBase::SLTHandleNetworkData(reply); });
}

// The body keeps the two URLs only, under the service's member names "UrlA" and "UrlB"
// (the request text names them "urlA" and "urlB"), in indented form: "{", one line per
// member indented by four blanks, "}" and a line feed.
void QFaceCompV3Thread::BuildRqstBody()
{
    requestBody = CloudTc3::Body({{QStringLiteral("UrlA"), RequestMember(requestText, QStringLiteral("urlA"))},
                                  {QStringLiteral("UrlB"), RequestMember(requestText, QStringLiteral("urlB"))}});
    // The caller gets its own request text back unless the slot finds a reply to hand
    // back instead (and none at all after a call that got no reply).
    message = requestText;
}

void QFaceCompV3Thread::ENCrypHttpRqt()
{
    if (request)
        tc3.Sign(*request, requestBody);
}

// Reads the reply by the cloud reply rules and hands the reply text back, as the
// form-signed comparison does; a call that got no reply returns an empty message.
void QFaceCompV3Thread::SlotFaceCompFinish(const QVariant& data)
{
    WorkerGuard::Run(*this, __FILE__, __LINE__, [this, &data] {
        const CloudReplyOutcome reply = ReplyIntake::StoreCloudReply(data, DefaultServiceErrorCodes(), *this);
        if (data.userType() != QMetaType::QByteArray)
            message.clear();
        else if (reply.success)
            VAV_LOG(6, QStringLiteral("TCS_tencentFaceComp,scroe：%1,RequestId:%2")
                           .arg(ReplyIntake::FormatScore(reply.score), LogEscaped(reply.requestId)));
        else if (reply.errorObject)
            VAV_LOG(3, QStringLiteral("TCS_tencent人脸比对,code：%1, Msg:%2,reqID:%3.")
                           .arg(LogEscaped(reply.code), LogEscaped(reply.errorText), LogEscaped(reply.requestId)));
    });
}
