// SPDX-License-Identifier: MIT
#include "workers/cloudreply.h"

#include "vaviradur.h"

#include <QJsonObject>
#include <QJsonValue>

// Turns a parsed cloud answer into a CloudReplyOutcome. ReadCloudReply looks for a score first and
// for an error object second, and MapCloudErrorCode ranks the error's code by a built-in table
// before the caller's list. An answer with neither keeps the default result of -1 with both flags
// false.
QStringList DefaultServiceErrorCodes()
{
    return {QStringLiteral("LimitExceeded"),         QStringLiteral("AuthFailure.SignatureExpire"),
            QStringLiteral("InternalError"),         QStringLiteral("RequestLimitExceeded"),
            QStringLiteral("ResourceInUse"),         QStringLiteral("ResourceInsufficient"),
            QStringLiteral("ResourceNotFound"),      QStringLiteral("ResourceUnavailable")};
}

int MapCloudErrorCode(const QString& code, const QStringList& serviceErrorCodes)
{
    static const struct
    {
        const char* code;
        int result;
    } table[] = {
        {"FailedOperation.ImageDownloadError", RSLT_RETRY},
        {"FailedOperation.ImageFacedetectFailed", RSLT_FACE_DETECT_FAILED},
        {"FailedOperation.RequestTimeout", RSLT_RETRY},
        {"InvalidParameterValue.NoFaceInPhoto", RSLT_NO_FACE},
    };
    for (const auto& row : table) {
        if (code.compare(QLatin1String(row.code), Qt::CaseInsensitive) == 0)
            return row.result;
    }
    // Whole codes count here too: with the default list "limitexceeded" gives RSLT_SERVICE_ERROR,
    // but "LimitExceeded.Sub" falls through to RSLT_FAILED.
    if (serviceErrorCodes.contains(code, Qt::CaseInsensitive))
        return RSLT_SERVICE_ERROR;
    return RSLT_FAILED;
}

CloudReplyOutcome ReadCloudReply(const QJsonDocument& document, const QStringList& serviceErrorCodes)
{
    CloudReplyOutcome outcome;
    // Qt yields an empty object for a missing or mistyped value, so a malformed answer needs no
    // check of its own and ends at the defaults.
    const QJsonObject response = document.object().value(QLatin1String("Response")).toObject();
    outcome.requestId = response.value(QLatin1String("RequestId")).toString();

    const QJsonValue score = response.value(QLatin1String("Score"));
    // Presence decides, not size: a score of 0 is still a success, and an "Error" beside a score
    // is not looked at.
    if (!score.isUndefined() && !score.isNull()) {
        outcome.success = true;
        outcome.score = score.toDouble(0);
        outcome.resultCode = RSLT_OK;
        return outcome;
    }

    const QJsonValue error = response.value(QLatin1String("Error"));
    if (!error.isObject())
        return outcome;
    outcome.errorObject = true;
    outcome.code = error.toObject().value(QLatin1String("Code")).toString();
    outcome.errorText = error.toObject().value(QLatin1String("Message")).toString();
    outcome.resultCode = MapCloudErrorCode(outcome.code, serviceErrorCodes);
    return outcome;
}
