// SPDX-License-Identifier: MIT
#include "batchline.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

bool ParseBatchLine(const QByteArray& line, CheckRequest* request, QString* reason)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *reason = QStringLiteral("not JSON (%1 at offset %2)").arg(parseError.errorString()).arg(parseError.offset);
        return false;
    }
    if (!document.isObject()) {
        *reason = QStringLiteral("not a JSON object");
        return false;
    }
    const QJsonObject object = document.object();
    CheckKind kind;
    if (!object.value(QLatin1String("check")).isString()
        || !ParseCheckKind(object.value(QLatin1String("check")).toString(), &kind)) {
        *reason = QStringLiteral("\"check\" must be \"compare\", \"compare-tc3\", \"live\" or \"legacy\"");
        return false;
    }
    auto text = [&object](const char* name, QString* value) {
        const QJsonValue member = object.value(QLatin1String(name));
        *value = member.toString();
        return member.isString() && !value->isEmpty();
    };
    QString first;
    QString second;
    switch (kind) {
    case CheckKind::Compare:
    case CheckKind::CompareTc3:
        if (!text("urlA", &first) || !text("urlB", &second)) {
            *reason = QStringLiteral("%1 needs \"urlA\" and \"urlB\" strings").arg(CheckKindWord(kind));
            return false;
        }
        *request = CompareRequest(kind, first, second);
        return true;
    case CheckKind::Live:
        if (!text("url", &first)) {
            *reason = QStringLiteral("live needs a \"url\" string");
            return false;
        }
        *request = LiveRequest(first);
        return true;
    case CheckKind::Legacy: {
        // The body goes out as given; an object or array is sent as its compact JSON text.
        const QJsonValue body = object.value(QLatin1String("body"));
        if (body.isString() && !body.toString().isEmpty()) {
            *request = LegacyRequest(body.toString());
            return true;
        }
        if (body.isObject() || body.isArray()) {
            const QJsonDocument bodyDocument = body.isObject() ? QJsonDocument(body.toObject()) : QJsonDocument(body.toArray());
            *request = LegacyRequest(QString::fromUtf8(bodyDocument.toJson(QJsonDocument::Compact)));
            return true;
        }
        *reason = QStringLiteral("legacy needs a \"body\" (a string or a JSON object)");
        return false;
    }
    }
    return false;
}

QString LineHash(const QByteArray& line)
{
    return QString::fromLatin1(QCryptographicHash::hash(line.trimmed(), QCryptographicHash::Sha256).toHex().left(16));
}
