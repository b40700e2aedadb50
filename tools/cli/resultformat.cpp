// SPDX-License-Identifier: MIT
#include "resultformat.h"

#include "consoleoutput.h"
#include "qnetthreadbase.h"
#include "vaviradur.h"

#include <QJsonArray>
#include <QJsonDocument>

// Renders one CheckResult as a line for people (ResultLine) or as an object for programs
// (ResultJson). Both take the code's name from this switch and the reason from ExplainResult, so
// the two outputs agree on them. A code without a case keeps its number in the name. Nothing is
// stored between calls.
QString ResultCodeName(int code)
{
    switch (code) {
    case RSLT_OK:
        return QStringLiteral("RSLT_OK");
    case RSLT_FAILED:
        return QStringLiteral("RSLT_FAILED");
    case RSLT_REJECTED:
        return QStringLiteral("RSLT_REJECTED");
    case RSLT_RETRY:
        return QStringLiteral("RSLT_RETRY");
    case RSLT_FACE_DETECT_FAILED:
        return QStringLiteral("RSLT_FACE_DETECT_FAILED");
    case RSLT_NO_FACE:
        return QStringLiteral("RSLT_NO_FACE");
    case RSLT_SERVICE_ERROR:
        return QStringLiteral("RSLT_SERVICE_ERROR");
    }
    return QStringLiteral("RSLT_%1").arg(code);
}

// The 6 counts significant digits, not decimals: 98.7654321 becomes 98.7654, and 1234567 becomes
// 1.23457e+06.
QString FormatScore(double score)
{
    return QString::number(score, 'g', 6);
}

// The limit is read at this call, not when the check ran, so a limit changed in between is the one
// the explanation gets.
FailureReason ExplainResult(const CheckResult& result)
{
    return ExplainResult(result, QNetThreadBase::RequestTimeout());
}

QString ResultLine(const CheckResult& result)
{
    const QString reply = EscapeControls(result.message);
    const FailureReason why = ExplainResult(result);
    return QStringLiteral("%1 (%2)  score %3  %4 ms  %5%6\n")
        .arg(ResultCodeName(result.code))
        .arg(result.code)
        .arg(FormatScore(result.score))
        .arg(result.ms)
        .arg(why.reason.isEmpty() ? QString() : QStringLiteral("why: %1  ").arg(EscapeControls(why.reason)))
        .arg(reply.isEmpty() ? QStringLiteral("(no reply)") : reply);
}

QJsonObject ResultJson(const CheckResult& result)
{
    QJsonParseError error;
    const QJsonDocument reply = QJsonDocument::fromJson(result.message.toUtf8(), &error);
    QJsonValue replyValue = QJsonValue::Null;
    // An empty message is a parse error too, so its reply stays null. A document that parses is an
    // object or else an array.
    if (error.error == QJsonParseError::NoError)
        replyValue = reply.isObject() ? QJsonValue(reply.object()) : QJsonValue(reply.array());
    QJsonObject object{
        {QStringLiteral("code"), result.code},
        {QStringLiteral("name"), ResultCodeName(result.code)},
        {QStringLiteral("score"), result.score},
        {QStringLiteral("message"), result.message},
        {QStringLiteral("reply"), replyValue},
        {QStringLiteral("ms"), result.ms},
    };
    const FailureReason why = ExplainResult(result);
    // Left out rather than set to an empty string, so a reader of the JSON tests for the key.
    if (!why.reason.isEmpty())
        object.insert(QStringLiteral("reason"), why.reason);
    if (!why.errorCode.isEmpty())
        object.insert(QStringLiteral("errorCode"), why.errorCode);
    return object;
}
