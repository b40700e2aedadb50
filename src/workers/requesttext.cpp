// SPDX-License-Identifier: MIT
#include "workers/requesttext.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

// Parses the whole text anew on each call and relies on Qt's empty defaults instead of error
// checks.
QString RequestMember(const QString& requestText, const QString& name)
{
    const QJsonDocument document = QJsonDocument::fromJson(requestText.toUtf8());
    return document.object().value(name).toString();
}
