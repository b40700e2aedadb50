// SPDX-License-Identifier: MIT
#include "failurereason.h"

#include "transport/replylimit.h"
#include "vaviradur.h"
#include "workers/cloudreply.h"
#include "workers/legacyreply.h"

#include <QJsonDocument>
#include <QNetworkReply>

namespace {

// Both transports' words for a failed certificate check: libcurl's (OpenSSL's) and Qt's.
QString TlsReason(const QString& text)
{
    const QString lower = text.toLower();
    for (const char* word : {"host name", "hostname", "subject name", "does not match", "did not match"}) {
        if (lower.contains(QLatin1String(word)))
            return QStringLiteral("TLS: wrong host name");
    }
    if (lower.contains(QLatin1String("expired")))
        return QStringLiteral("TLS: certificate expired");
    for (const char* word : {"issuer", "self signed", "self-signed", "not trusted", "untrusted", "verify failed",
                             "unable to get local"}) {
        if (lower.contains(QLatin1String(word)))
            return QStringLiteral("TLS: certificate not trusted");
    }
    return QStringLiteral("TLS handshake failed");
}

QString NetworkReason(const CallFailure& failure)
{
    switch (QNetworkReply::NetworkError(failure.networkError)) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("connection refused");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("host not found");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("connection closed before the answer");
    case QNetworkReply::TimeoutError:
        return QStringLiteral("network time-out");
    case QNetworkReply::SslHandshakeFailedError:
        return TlsReason(failure.errorText);
    case QNetworkReply::OperationCanceledError:
        return QStringLiteral("request canceled");
    default:
        return QStringLiteral("network error %1").arg(failure.networkError);
    }
}

// The service's own error as the library's reply readers find it: the cloud's
// {"Response":{"Error":{"Code","Message"}}}, else a legacy "code" that is a non-zero 32-bit
// integer, with its "message". A legacy code that is no such integer is no verdict of the
// service's, as the library reads it.
bool ServiceError(const QJsonDocument& reply, FailureReason* explained)
{
    // Only the code and its words are read here; the result code is the library's own.
    const CloudReplyOutcome cloud = ReadCloudReply(reply, QStringList());
    if (cloud.errorObject && !cloud.code.isEmpty()) {
        explained->errorCode = cloud.code;
        explained->reason = QStringLiteral("service error %1: %2").arg(cloud.code, cloud.errorText);
        // A signature fault of ours or of the settings, not of the service.
        if (cloud.code.compare(QLatin1String("AuthFailure.InvalidAuthorization"), Qt::CaseInsensitive) == 0)
            explained->reason += QStringLiteral(" (the service refused how the request was signed: it asks for "
                                                "TC3-HMAC-SHA256; see --cloud-signature)");
        return true;
    }
    const LegacyReplyOutcome legacy = ReadLegacyReply(reply);
    if (legacy.code != 0) {
        explained->errorCode = legacy.codeText;
        explained->reason = QStringLiteral("service error %1: %2").arg(legacy.codeText, legacy.message);
        return true;
    }
    return false;
}

} // namespace

FailureReason ExplainResult(const CheckResult& result, int timeoutMs)
{
    FailureReason explained;
    if (result.code == RSLT_OK)
        return explained;
    const CallFailure& failure = result.failure;
    if (failure.refused) {
        explained.reason = QStringLiteral("refused before sending: the request text is too long or the library is not ready");
    } else if (failure.busy) {
        explained.reason = QStringLiteral("another check of this kind is in progress");
    } else if (failure.timedOut) {
        explained.reason = QStringLiteral("time limit of %1 ms reached").arg(timeoutMs);
        explained.noAnswer = true;
    } else if (failure.tooLarge) {
        // The transport's words for the limit it refused the answer at, else the body cap.
        explained.reason = ReplyLimit::RefusalFromErrorText(failure.errorText);
        if (explained.reason.isEmpty())
            explained.reason = QStringLiteral("reply too large (more than %1 MiB)").arg(ReplyLimit::MaxBodyBytes >> 20);
    } else if (!result.message.isEmpty()) {
        QJsonParseError error;
        const QJsonDocument reply = QJsonDocument::fromJson(result.message.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !reply.isObject()) {
            explained.reason = failure.httpStatus >= 300 ? QStringLiteral("HTTP %1, reply is not JSON").arg(failure.httpStatus)
                                                         : QStringLiteral("reply is not JSON");
        } else if (!ServiceError(reply, &explained)) {
            explained.reason = failure.httpStatus >= 300 ? QStringLiteral("HTTP %1, reply not understood").arg(failure.httpStatus)
                                                         : QStringLiteral("reply not understood");
        }
    } else if (failure.networkError != 0) {
        explained.reason = NetworkReason(failure);
        if (!failure.errorText.isEmpty())
            explained.reason += QStringLiteral(" (") + failure.errorText + QLatin1Char(')');
        explained.noAnswer = true;
    } else if (failure.httpStatus >= 300 && failure.httpStatus < 400) {
        explained.reason = QStringLiteral("HTTP %1 redirection, not followed").arg(failure.httpStatus);
    } else if (failure.replied) {
        explained.reason = failure.httpStatus > 0 ? QStringLiteral("HTTP %1 with an empty reply").arg(failure.httpStatus)
                                                  : QStringLiteral("empty reply");
    } else {
        explained.reason = QStringLiteral("no reply");
        explained.noAnswer = true;
    }
    return explained;
}
