// SPDX-License-Identifier: MIT
#include "workers/cloudtc3.h"

#include "call/servicehosts.h"
#include "signing/qtc3signer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>

// Holds what stays the same between the requests of one action and signs each body into the
// headers. Prepare puts the constant headers on a request, and Sign then adds the two that change
// with each body. Both rely on the maps filled here.
CloudTc3::CloudTc3(const QString& action)
{
    ServiceHosts::Freeze();
    const QString host = ServiceHosts::CloudHostName();
    serviceName = ServiceHosts::CloudServiceName();
    url = ServiceHosts::CloudUrl();
    requestHeaders.insert(QStringLiteral("X-TC-Action"), action);
    requestHeaders.insert(QStringLiteral("X-TC-Version"), QStringLiteral("2018-03-01"));
    requestHeaders.insert(QStringLiteral("content-type"), QStringLiteral("application/json"));
    requestHeaders.insert(QStringLiteral("host"), host);
    // These two must equal the values in requestHeaders: the signature covers them, so a header
    // sent with another value would no longer match it.
    headersToSign.insert(QStringLiteral("content-type"), QStringLiteral("application/json"));
    headersToSign.insert(QStringLiteral("host"), host);
}

void CloudTc3::Prepare(QNetworkRequest& request) const
{
    request.setUrl(url);
    for (auto it = requestHeaders.cbegin(); it != requestHeaders.cend(); ++it)
        request.setRawHeader(it.key().toLatin1(), it.value().toLatin1()); // ASCII on the wire
}

void CloudTc3::Sign(QNetworkRequest& request, const QString& body) const
{
    Tc3Request tc3;
    tc3.headers = headersToSign;
    tc3.payload = body;
    tc3.service = serviceName;
    QTc3Signer signer;
    signer = tc3;
    signer.BuildAuthorization();
    // Timestamp and authorization come from the same BuildAuthorization run and have to be sent as
    // a pair, since the signature includes the time.
    request.setRawHeader("X-TC-Timestamp", signer.timestamp.toUtf8());
    request.setRawHeader("authorization", signer.authorization.toUtf8());
}

QString CloudTc3::Body(const QList<QPair<QString, QString>>& members)
{
    QJsonObject body;
    // Inserting a name twice keeps the later value, and the object sorts its names, so the order
    // of members does not affect the text.
    for (const auto& member : members)
        body.insert(member.first, member.second);
    // The layout is part of what gets signed; formatting the JSON again after signing would
    // invalidate the signature.
    return QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Indented));
}
