// SPDX-License-Identifier: MIT
#include "workers/qfacecompv3thread.h"

#include "signing/qtc3signer.h"
#include "vavlog.h"
#include "workers/logtext.h"
#include "workers/replyintake.h"
#include "workers/requesttext.h"
#include "workers/servicehosts.h"
#include "workers/workerguard.h"

#include <QJsonObject>
#include <QNetworkRequest>

QFaceCompV3Thread::QFaceCompV3Thread(QObject* parent)
    : QNetThreadBase(parent)
    , WorkerRecord(this)
{
    ServiceHosts::Freeze();
    const QString host = ServiceHosts::CloudHostName();
    serviceName = ServiceHosts::CloudServiceName();
    const QUrl url = ServiceHosts::CloudUrl();
    netOption = false;
    if (request) {
        request->setUrl(url);
        requestHeaders.insert(QStringLiteral("X-TC-Action"), QStringLiteral("CompareFace"));
        requestHeaders.insert(QStringLiteral("X-TC-Version"), QStringLiteral("2018-03-01"));
        requestHeaders.insert(QStringLiteral("content-type"), QStringLiteral("application/json"));
        requestHeaders.insert(QStringLiteral("host"), host);
        headersToSign.insert(QStringLiteral("content-type"), QStringLiteral("application/json"));
        headersToSign.insert(QStringLiteral("host"), host);
        for (auto it = requestHeaders.cbegin(); it != requestHeaders.cend(); ++it)
            request->setRawHeader(it.key().toLatin1(), it.value().toLatin1()); // ASCII on the wire
    }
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
    WorkerGuard::Run(*this, __FILE__, __LINE__, [this] { QNetThreadBase::run(); });
    WorkerGuard::EndThreadRun(*this);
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
    QJsonObject body;
    body.insert(QStringLiteral("UrlA"), RequestMember(requestText, QStringLiteral("urlA")));
    body.insert(QStringLiteral("UrlB"), RequestMember(requestText, QStringLiteral("urlB")));
    requestBody = QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Indented));
    // The caller gets its own request text back unless the slot finds a reply to hand
    // back instead (and none at all after a call that got no reply).
    message = requestText;
}

// Signs exactly the text that is sent (the base sends requestBody as UTF-8) and
// replaces the two signature headers of the previous call.
void QFaceCompV3Thread::ENCrypHttpRqt()
{
    if (!request)
        return;
    Tc3Request tc3;
    tc3.headers = headersToSign;
    tc3.payload = requestBody;
    tc3.service = serviceName;
    QTc3Signer signer;
    signer = tc3;
    signer.BuildAuthorization();
    request->setRawHeader("X-TC-Timestamp", signer.timestamp.toUtf8());
    request->setRawHeader("authorization", signer.authorization.toUtf8());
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
