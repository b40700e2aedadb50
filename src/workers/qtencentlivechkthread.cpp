// SPDX-License-Identifier: MIT
#include "workers/qtencentlivechkthread.h"

#include "vavlog.h"
#include "workers/logtext.h"
#include "workers/cloudreply.h"
#include "workers/cloudrequest.h"
#include "workers/replyintake.h"
#include "workers/servicehosts.h"

#include <QNetworkReply>
#include <QNetworkRequest>

QTencentLiveChkThread::QTencentLiveChkThread(QObject* parent)
    : QNetThreadBase(parent)
{
    ServiceHosts::Freeze();
    endpointHost = ServiceHosts::CloudHostName();
    const QUrl url = ServiceHosts::CloudUrl();
    netOption = false;
    if (request) {
        request->setUrl(url);
        fixedParams = CloudFixedParams(QStringLiteral("DetectLiveFace"));
        request->setRawHeader("content-type", "application/x-www-form-urlencoded");
    }
    // The slot runs on the worker thread, which emits the signal.
    connect(this, SIGNAL(SNLThreadFinished(QVariant)), this, SLOT(SlotFaceLVCHKFinish(QVariant)),
            Qt::DirectConnection);
    serviceErrorCodes = DefaultServiceErrorCodes();
}

QTencentLiveChkThread::~QTencentLiveChkThread() = default;

QTencentLiveChkThread* QTencentLiveChkThread::Instance()
{
    static QTencentLiveChkThread* const worker = new QTencentLiveChkThread(nullptr);
    return worker;
}

int QTencentLiveChkThread::RunAndWait(const QString& request, QString& message, double& score)
{
    return BlockingCall::Run({*this, callClaim, completionGate, requestText, resultCode, this->message, this->score},
                             request, message, score);
}

void QTencentLiveChkThread::run()
{
    QNetThreadBase::run();
    completionGate.Open();
}

void QTencentLiveChkThread::SLTHandleNetworkData(QNetworkReply* reply)
{
    if (ReplyIntake::PassOn(*this, __FILE__, __LINE__, reply))
        QNetThreadBase::SLTHandleNetworkData(reply);
}

// The request text is the picture's URL, sent as it stands.
void QTencentLiveChkThread::BuildRqstBody()
{
    requestParams.append({QStringLiteral("Url"), requestText});
    requestParams.append({QStringLiteral("RequestClient"), QStringLiteral("SDK_PYTHON_3.0.60")});
    for (auto it = fixedParams.cbegin(); it != fixedParams.cend(); ++it)
        requestParams.append({it.key(), it.value()});
}

void QTencentLiveChkThread::ENCrypHttpRqt()
{
    requestParams = SignCloudParams(requestParams, endpointHost);
    requestBody.clear();
    TransRqstPara();
}

void QTencentLiveChkThread::SlotFaceLVCHKFinish(const QVariant& data)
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
        VAV_LOG(6, QStringLiteral("TCS_tencent人脸比对,code：%1, Msg:%2").arg(LogEscaped(reply.code), LogEscaped(reply.errorText)));
    }
    resultCode = reply.resultCode;
}
