// SPDX-License-Identifier: MIT
#include "workers/cloudform.h"

#include "call/servicehosts.h"
#include "signing/qparasigner.h"
#include "workers/cloudreply.h"

#include <QNetworkRequest>

namespace {

// Builds the requests of one cloud action in one of two ways, settled at construction: a JSON body
// whose signing is left to CloudTc3, or a form signed through its parameters. Prepare comes before
// Params, because the constants that Params appends are stored there. The list from Params then
// goes through Sign, which returns it extended.
QString FrozenCloudHost()
{
    // Freezing comes before the read; url is initialized after endpointHost, so both come from
    // settled settings.
    ServiceHosts::Freeze();
    return ServiceHosts::CloudHostName();
}

} // namespace

CloudForm::CloudForm(const QString& action)
    : serviceErrorCodes(DefaultServiceErrorCodes())
    , method(CloudSignature::Freeze())
    , tc3(action)
    , action(action)
    , endpointHost(FrozenCloudHost())
    , url(ServiceHosts::CloudUrl())
{
}

void CloudForm::Prepare(QNetworkRequest& request)
{
    // On this path fixedParams stays empty, since the constants travel as headers.
    if (Tc3()) {
        tc3.Prepare(request);
        return;
    }
    request.setUrl(url);
    fixedParams = {{QStringLiteral("Action"), action},
                   {QStringLiteral("SecretId"), QString()},
                   {QStringLiteral("SignatureMethod"), QStringLiteral("HmacSHA256")},
                   {QStringLiteral("Version"), QStringLiteral("2018-03-01")}};
    request.setRawHeader("content-type", "application/x-www-form-urlencoded");
}

QRqstParaList CloudForm::Params(const QRqstParaList& leading) const
{
    QRqstParaList params = leading;
    params.append({QStringLiteral("RequestClient"), QStringLiteral("SDK_PYTHON_3.0.60")});
    for (auto it = fixedParams.cbegin(); it != fixedParams.cend(); ++it)
        params.append({it.key(), it.value()});
    return params;
}

QRqstParaList CloudForm::Sign(const QRqstParaList& params) const
{
    QParaSigner signer(params);
    signer.SetEndpoint(endpointHost);
    signer.Sign();
    return signer.params;
}
