// SPDX-License-Identifier: MIT
#pragma once

#include "qnetthreadbase.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

class QNetworkRequest;

// The form request of one cloud action as the two HmacSHA256-signed workers send it:
// the endpoint and constant parameters are fixed when the worker is made (on the host
// thread); each request is built and signed from them on the worker's thread.
class CloudForm
{
public:
    // Freezes the host settings and takes the cloud endpoint from them.
    explicit CloudForm(const QString& action);

    // Sets the endpoint URL and the form's content type on the base's request, and
    // fixes the action's constant parameters: "Action", "SecretId" (filled when each
    // request is signed), "SignatureMethod", "Version", in key order.
    void Prepare(QNetworkRequest& request);

    // leading, then ("RequestClient", ...), then the constant parameters in key order.
    QRqstParaList Params(const QRqstParaList& leading) const;

    // params followed by "Timestamp", "Nonce" and "Signature", signed for the cloud host;
    // the value of "SecretId" and the key come from one copy of the stored credentials.
    QRqstParaList Sign(const QRqstParaList& params) const;

    // The cloud error codes that count as service errors, in their fixed order.
    const QStringList serviceErrorCodes;

private:
    const QString action;
    const QString endpointHost;
    const QUrl url;
    QMap<QString, QString> fixedParams;
};
