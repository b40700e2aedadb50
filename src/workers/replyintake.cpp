// SPDX-License-Identifier: MIT
#include "workers/replyintake.h"

#include "call/workerrecord.h"
#include "qnetthreadbase.h"
#include "transport/replyerrors.h"
#include "transport/replylimit.h"
#include "vaviradur.h"
#include "vavlog.h"

#include <QNetworkReply>
#include <QNetworkRequest>

namespace ReplyIntake {

bool PassOn(QNetThreadBase& worker, const char* file, int line, QNetworkReply* reply)
{
    if (QKXLogFile::GetInstance()) {
        const int networkError = reply ? int(reply->error()) : 0;
        const int httpStatus = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
        VAV_LOG_AT(file, line, 6,
                   QStringLiteral("人脸比对网络请求返回码%1,网络状态码：%2")
                       .arg(QString::number(networkError), QString::number(httpStatus)));
    }
    if (worker.IsTimoutReply(reply)) {
        emit worker.SNLThreadFinished(QVariant(TimedOutMarker));
        reply->deleteLater();
        return false;
    }
    // A redirection is no answer of the service's (the request is never sent on): its
    // body is not read, and the call ends as a failure with an empty message.
    const int status = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    if (status >= 300 && status < 400) {
        emit worker.SNLThreadFinished(QVariant());
        reply->deleteLater();
        return false;
    }
    // A reply cut short by the network (or refused at the reply limits) hands on no body:
    // a fragment of an answer, a prefix of a padded JSON text say, must not be read as the
    // service's verdict. The run ends with an empty body, as for an empty answer.
    if (reply && !ReplyErrors::CameWhole(reply->error())) {
        emit worker.SNLThreadFinished(QVariant(QByteArray()));
        reply->deleteLater();
        return false;
    }
    return true;
}

void NoteReply(QNetThreadBase& worker, WorkerRecord& record, QNetworkReply* reply)
{
    if (!reply)
        return;
    CallFailure& failure = record.failure;
    failure.replied = true;
    failure.timedOut = worker.IsTimoutReply(reply);
    failure.tooLarge = reply->property(ReplyLimit::TooLargeProperty).toBool();
    failure.networkError = int(reply->error());
    failure.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError)
        failure.errorText = reply->errorString();
    // Which limit, in the same words on both stacks (Qt's abort says only "Operation canceled").
    if (failure.tooLarge)
        failure.errorText = ReplyLimit::RefusalErrorText(
            ReplyLimit::Refusal(reply->property(ReplyLimit::RefusalProperty).toInt()));
}

bool TakeBody(const QVariant& data, int& resultCode, QString& message, QJsonDocument* document)
{
    if (data.userType() != QMetaType::QByteArray) {
        resultCode = RSLT_FAILED;
        return false;
    }
    const QByteArray body = data.toByteArray();
    // With the size given, a NUL byte in the body does not end the message there.
    message = QString::fromUtf8(body.constData(), body.size());
    QJsonParseError error;
    *document = QJsonDocument::fromJson(body, &error);
    return error.error == QJsonParseError::NoError;
}

CloudReplyOutcome StoreCloudReply(const QVariant& data, const QStringList& serviceErrorCodes, WorkerRecord& record)
{
    QJsonDocument document;
    if (!TakeBody(data, record.resultCode, record.message, &document))
        return CloudReplyOutcome();
    const CloudReplyOutcome reply = ReadCloudReply(document, serviceErrorCodes);
    if (reply.success)
        record.score = reply.score;
    record.resultCode = reply.resultCode;
    return reply;
}

QString FormatScore(double score)
{
    return QString::number(score, 'g', 6);
}

} // namespace ReplyIntake
