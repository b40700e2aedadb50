// SPDX-License-Identifier: MIT
#pragma once

#include <QJsonDocument>
#include <QString>
#include <QVariant>

class QNetThreadBase;
class QNetworkReply;

// Steps every worker shares, on the worker's own thread.
namespace ReplyIntake {

// The reply intake of every worker: writes the intake line (network error code and HTTP
// status) naming file and line of the worker's statement, and returns whether the reply
// goes on to the base. A reply that ran out of time goes no further: the run ends with
// -2 for the completion slot, and the reply is deleted later. Nor does a redirection
// (HTTP 3xx): the run ends with no body, so the call fails with an empty message.
bool PassOn(QNetThreadBase& worker, const char* file, int line, QNetworkReply* reply);

// The first steps of a completion slot: anything but a reply body sets resultCode
// to -1 and returns false; otherwise message receives the whole body as UTF-8 text
// (NUL bytes included) and the body is parsed into document. Returns true only when the body is valid JSON.
bool TakeBody(const QVariant& data, int& resultCode, QString& message, QJsonDocument* document);

// The score as the log lines write it: general form, at most 6 significant digits.
QString FormatScore(double score);

// Member name of a JSON object as text, empty when missing or not a string; an
// unparsable request text reads as an object without members. Non-ASCII URLs are
// taken as the UTF-8 the JSON text is.
QString RequestMember(const QString& requestText, const QString& name);

} // namespace ReplyIntake
