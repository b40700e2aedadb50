// SPDX-License-Identifier: MIT
#include "workers/qfacecomp19thread.h"

#include "vavlog.h"
#include "workers/logtext.h"
#include "workers/cloudreply.h"
#include "workers/cloudrequest.h"
#include "workers/replyintake.h"
#include "workers/servicehosts.h"

#include <QNetworkReply>
#include <QNetworkRequest>

#include <mutex>

namespace {

// Held for the whole of every KX_TencentNewFaceComp call, so its callers queue up.
std::mutex newFaceCompLock;

} // namespace

QFaceComp19Thread::QFaceComp19Thread(QObject* parent)
    : QNetThreadBase(parent)
{
    ServiceHosts::Freeze();
    endpointHost = ServiceHosts::CloudHostName();
    const QUrl url = ServiceHosts::CloudUrl();
    netOption = false;
    if (request) {
        request->setUrl(url);
        fixedParams = CloudFixedParams(QStringLiteral("CompareFace"));
        request->setRawHeader("content-type", "application/x-www-form-urlencoded");
    }
    // The slot runs on the worker thread, which emits the signal.
    connect(this, SIGNAL(SNLThreadFinished(QVariant)), this, SLOT(SlotFaceCompFinish(QVariant)),
            Qt::DirectConnection);
    serviceErrorCodes = DefaultServiceErrorCodes();
}

QFaceComp19Thread::~QFaceComp19Thread() = default;

QFaceComp19Thread* QFaceComp19Thread::Instance()
{
    static QFaceComp19Thread* const worker = new QFaceComp19Thread(nullptr);
    return worker;
}

int QFaceComp19Thread::RunAndWait(const QString& request, QString& message, double& score)
{
    std::lock_guard<std::mutex> serial(newFaceCompLock);
    return BlockingCall::Run({*this, callClaim, completionGate, requestText, resultCode, this->message, this->score},
                             request, message, score);
}

void QFaceComp19Thread::run()
{
    QNetThreadBase::run();
    completionGate.Open();
}

void QFaceComp19Thread::SLTHandleNetworkData(QNetworkReply* reply)
{
    if (ReplyIntake::PassOn(*this, __FILE__, __LINE__, reply))
        QNetThreadBase::SLTHandleNetworkData(reply);
}

void QFaceComp19Thread::BuildRqstBody()
{
    requestParams.append({QStringLiteral("UrlA"), ReplyIntake::RequestMember(requestText, QStringLiteral("urlA"))});
    requestParams.append({QStringLiteral("UrlB"), ReplyIntake::RequestMember(requestText, QStringLiteral("urlB"))});
    requestParams.append({QStringLiteral("RequestClient"), QStringLiteral("SDK_PYTHON_3.0.60")});
    for (auto it = fixedParams.cbegin(); it != fixedParams.cend(); ++it)
        requestParams.append({it.key(), it.value()});
}

void QFaceComp19Thread::ENCrypHttpRqt()
{
    requestParams = SignCloudParams(requestParams, endpointHost);
    requestBody.clear();
    TransRqstPara();
}

void QFaceComp19Thread::SlotFaceCompFinish(const QVariant& data)
{
    QJsonDocument document;
    if (!ReplyIntake::TakeBody(data, resultCode, message, &document))
        return;
    const CloudReplyOutcome reply = ReadCloudReply(document, serviceErrorCodes);
    if (reply.success) {
        score = reply.score;
        VAV_LOG(6, QStringLiteral("TCS_tencentFaceComp,scroe：%1,RequestId:%2")
                       .arg(ReplyIntake::FormatScore(score), LogEscaped(reply.requestId)));
    } else if (reply.errorObject) {
        VAV_LOG(3, QStringLiteral("TCS_tencent人脸比对,code：%1, Msg:%2,reqID:%3.")
                       .arg(LogEscaped(reply.code), LogEscaped(reply.errorText), LogEscaped(reply.requestId)));
    }
    resultCode = reply.resultCode;
}
