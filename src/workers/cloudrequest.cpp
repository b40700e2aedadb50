// SPDX-License-Identifier: MIT
#include "workers/cloudrequest.h"

#include "signing/qparasigner.h"

QMap<QString, QString> CloudFixedParams(const QString& action)
{
    return {{QStringLiteral("Action"), action},
            {QStringLiteral("SecretId"), QString()},
            {QStringLiteral("SignatureMethod"), QStringLiteral("HmacSHA256")},
            {QStringLiteral("Version"), QStringLiteral("2018-03-01")}};
}

QRqstParaList SignCloudParams(const QRqstParaList& params, const QString& host)
{
    QParaSigner signer(params);
    signer.SetEndpoint(host);
    signer.Sign();
    return signer.params;
}
