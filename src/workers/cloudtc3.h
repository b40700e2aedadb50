// SPDX-License-Identifier: MIT
#pragma once

#include <QMap>
#include <QPair>
#include <QString>
#include <QUrl>

class QNetworkRequest;

// The JSON request of one cloud action signed with TC3-HMAC-SHA256 in its headers. The
// endpoint and the constant headers are fixed when the worker is made (on the host
// thread); each body is signed on the worker's thread.
class CloudTc3
{
public:
    // Freezes the host settings and takes the cloud endpoint from them.
    explicit CloudTc3(const QString& action);

    // Sets the endpoint URL and the raw headers "X-TC-Action", "X-TC-Version" ("2018-03-01"),
    // "content-type" ("application/json") and "host" on the base's request, in that order.
    void Prepare(QNetworkRequest& request) const;

    // Signs body, exactly the text that is sent (the base sends it as UTF-8), and sets
    // "X-TC-Timestamp" and "authorization", replacing those of the previous request.
    void Sign(QNetworkRequest& request, const QString& body) const;

    // The members, strings, as an indented JSON object in ascending order of their names:
    // "{", one line per member indented by four blanks, "}" and a line feed.
    static QString Body(const QList<QPair<QString, QString>>& members);

private:
    QMap<QString, QString> requestHeaders;
    QMap<QString, QString> headersToSign;
    QString serviceName;
    QUrl url;
};
