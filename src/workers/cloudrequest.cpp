// SPDX-License-Identifier: MIT
#include "workers/cloudrequest.h"

#include "signing/qparasigner.h"

#include <type_traits>

// The base (a separately delivered library) and the signer each name the parameter list;
// both names must stay one type, so signed lists go back into requestParams unchanged.
static_assert(std::is_same<ParaList, QRqstParaList>::value, "one parameter list type");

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
