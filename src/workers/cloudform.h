// SPDX-License-Identifier: MIT
#pragma once

#include "qnetthreadbase.h"
#include "signing/cloudsignature.h"
#include "workers/cloudtc3.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

class QNetworkRequest;

// The request of one cloud action as the CompareFace and liveness workers send it, signed
// by the method the configuration chose when the worker was made: a JSON body signed with
// TC3-HMAC-SHA256 (the default), or a form signed with HmacSHA256 parameters. Endpoint,
// constant headers and parameters are fixed when the worker is made (on the host thread);
// each request is built and signed from them on the worker's thread.
class CloudForm
{
public:
    // Freezes the host settings and the signature method and takes them.
    explicit CloudForm(const QString& action);

    // TC3: the endpoint URL and the constant headers on the base's request (CloudTc3).
    // Parameter signature: the endpoint URL and the form's content type, and the
    // action's constant parameters: "Action", "SecretId" (filled when each request is
    // signed), "SignatureMethod", "Version", in key order.
    void Prepare(QNetworkRequest& request);

    bool Tc3() const { return method == CloudSignature::Method::Tc3; }
    // TC3: the leading parameters as the JSON body (CloudTc3::Body).
    QString JsonBody(const QRqstParaList& leading) const { return CloudTc3::Body(leading); }
    // TC3: signs the body that is sent, in the request's headers.
    void SignTc3(QNetworkRequest& request, const QString& body) const { tc3.Sign(request, body); }

    // Parameter signature: leading, then ("RequestClient", ...), then the constant
    // parameters in key order.
    QRqstParaList Params(const QRqstParaList& leading) const;

    // Parameter signature: params followed by "Timestamp", "Nonce" and "Signature", signed
    // for the cloud host; the value of "SecretId" and the key come from one copy of the
    // stored credentials.
    QRqstParaList Sign(const QRqstParaList& params) const;

    // The cloud error codes that count as service errors, in their fixed order.
    const QStringList serviceErrorCodes;

private:
    const CloudSignature::Method method;
    const CloudTc3 tc3;
    const QString action;
    const QString endpointHost;
    const QUrl url;
    QMap<QString, QString> fixedParams;
};
