// SPDX-License-Identifier: MIT
// Sign with the library, verify with the emulator: the two were written apart, so a
// request one of them gets wrong shows up as a refusal here.
#include "fuzzentries.h"

#include "call/credentialstore.h"
#include "emulatorverify.h"
#include "qnetthreadbase.h"
#include "signing/cloudsignature.h"
#include "signing/legacyauthorization.h"
#include "signing/qtc3signer.h"
#include "signing/signingclock.h"
#include "vaviradur.h"
#include "workers/cloudform.h"
#include "workers/requesttext.h"
#include "call/servicehosts.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QNetworkRequest>

#include <cstdio>
#include <cstdlib>

namespace {

// The form body exactly as the workers' base encodes its parameter list.
class FormEncoder : public QNetThreadBase
{
public:
    QByteArray Encode(const QRqstParaList& params)
    {
        requestParams = params;
        TransRqstPara();
        return requestBody.toUtf8();
    }
};

qint64 theNowMs = 0;
qint64 FuzzedNow()
{
    return theNowMs;
}

struct SigningInput
{
    QString endpoint;
    Credentials credentials;
    qint64 nowMs = 0;
    quint32 change = 0; // which byte the changed copy changes, and to what
    QByteArray rest;
};

// Lines: endpoint, app id, secret id, secret key (percent-encoded), the clock in ms, the
// change, then the rest. The clock is kept to 1970..2100 (the legacy token: ..2037).
SigningInput ReadSigningInput(const QByteArray& input, qint64 maxNowMs)
{
    QList<QByteArray> lines = input.split('\n');
    while (lines.size() < 7)
        lines.append(QByteArray());
    SigningInput in;
    in.endpoint = QString::fromUtf8(lines.at(0));
    in.credentials.appId = QString::fromUtf8(lines.at(1));
    in.credentials.secretId = QString::fromUtf8(lines.at(2));
    in.credentials.secretKey = QString::fromUtf8(QByteArray::fromPercentEncoding(lines.at(3)));
    in.nowMs = qBound<qint64>(1000, lines.at(4).toLongLong(), maxNowMs);
    in.change = lines.at(5).toUInt();
    int offset = 0;
    for (int i = 0; i < 6; ++i)
        offset = input.indexOf('\n', offset) + 1;
    in.rest = offset > 0 ? input.mid(offset) : QByteArray();
    return in;
}

// Credentials stored, clock set and the cloud host configured as the host would; the
// emulator accepts exactly these credentials.
QList<EmulatorCredential> SetUp(const SigningInput& in)
{
    CredentialStore::Store(in.credentials.appId, in.credentials.secretId, in.credentials.secretKey, true);
    theNowMs = in.nowMs;
    SigningClock::SetNowMsForTesting(FuzzedNow);
    ServiceHosts::ResetForTesting();
    ServiceHosts::Endpoint endpoint;
    if (ServiceHosts::ParseEndpoint(in.endpoint, &endpoint))
        ServiceHosts::Configure(in.endpoint, QString(), false, 0);
    return {{in.credentials.appId, in.credentials.secretId, in.credentials.secretKey}};
}

void TearDown()
{
    CloudSignature::SetForTesting(CloudSignature::Method::Tc3);
    SigningClock::SetNowMsForTesting(nullptr);
    ServiceHosts::ResetForTesting();
}

// The Host header the transport sends for the cloud URL: the host, and the port unless
// it is the default.
QByteArray CloudHostHeader()
{
    const ServiceHosts::Endpoint cloud = ServiceHosts::Current().cloud;
    return (cloud.host + (cloud.port > 0 ? QStringLiteral(":%1").arg(cloud.port) : QString())).toUtf8();
}

[[noreturn]] void Fail(const char* target, const char* what, const EmulatorVerdict& verdict, const QByteArray& detail)
{
    std::fprintf(stderr, "%s: %s: %s %d %s\n%s\n", target, what, qPrintable(verdict.errorCode), verdict.legacyCode,
                 qPrintable(verdict.message), detail.constData());
    std::abort();
}

QString Reason(const EmulatorVerdict& verdict)
{
    if (verdict.accepted)
        return QString();
    return verdict.scheme == EmulatorScheme::Legacy ? QStringLiteral("code %1").arg(verdict.legacyCode) : verdict.errorCode;
}

// A copy of bytes with one byte changed, chosen by change.
QByteArray Changed(QByteArray bytes, quint32 change)
{
    if (bytes.isEmpty())
        return bytes;
    const int at = int(change % quint32(bytes.size()));
    bytes[at] = char(quint8(bytes.at(at)) ^ quint8(1 + (change / quint32(bytes.size())) % 255));
    return bytes;
}

void SetHeader(EmulatorRequest* request, const QByteArray& name, const QByteArray& value)
{
    for (auto& header : request->headers) {
        if (header.first == name)
            header.second = value;
    }
}

QMap<QString, QString> LastValues(const QByteArray& body)
{
    QMap<QString, QString> last;
    for (const auto& pair : DecodeFormBody(body))
        last.insert(pair.first, pair.second);
    return last;
}

} // namespace

namespace FuzzEntry {

Outcome SignForm(const QByteArray& input)
{
    const SigningInput in = ReadSigningInput(input, 4102444800000LL);
    const QList<EmulatorCredential> accepted = SetUp(in);

    // The rest: the parameter list, one "key=value" a line, each side percent-encoded.
    QRqstParaList leading;
    for (const QByteArray& line : in.rest.split('\n')) {
        if (line.isEmpty())
            continue;
        const int equals = line.indexOf('=');
        leading.append({QString::fromUtf8(QByteArray::fromPercentEncoding(line.left(equals))),
                        equals < 0 ? QString() : QString::fromUtf8(QByteArray::fromPercentEncoding(line.mid(equals + 1)))});
    }
    // As the form-signed workers do: their parameters, the form's own, signed for the cloud host.
    // The parameter signature is a setting; the emulator takes it only when told to.
    CloudSignature::SetForTesting(CloudSignature::Method::Parameter);
    EmulatorCloudRules rules;
    rules.acceptParameterSignature = true;
    CloudForm form(in.change % 2 ? QStringLiteral("DetectLiveFace") : QStringLiteral("CompareFace"));
    QNetworkRequest networkRequest;
    form.Prepare(networkRequest);
    static FormEncoder encoder;
    EmulatorRequest request;
    request.method = "POST";
    request.target = "/";
    request.headers = {{"Host", CloudHostHeader()}, {"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = encoder.Encode(form.Sign(form.Params(leading)));
    TearDown();

    const EmulatorVerdict verdict = VerifyCloudRequest(request, accepted, in.nowMs / 1000, rules);
    // An empty secret id names no credentials; only the image parameters the fuzzed list may lack are the request's own fault.
    if (!in.credentials.secretId.isEmpty() && !verdict.accepted
        && !(verdict.errorCode == QLatin1String("MissingParameter") && verdict.message.contains(QLatin1String("`Url"))))
        Fail("fuzz_sign_form", "signed request refused", verdict, request.body);

    // A changed byte of the body that changes what the emulator reads must be refused;
    // so must a changed byte of the host name.
    EmulatorRequest changed = request;
    bool meaningChanged = false;
    if (in.change / 2 % 2 == 0) {
        changed.body = Changed(request.body, in.change / 4);
        meaningChanged = LastValues(changed.body) != LastValues(request.body);
    } else {
        SetHeader(&changed, "Host", Changed(request.HeaderValue("Host"), in.change / 4));
        meaningChanged = HostWithoutPort(changed.HeaderValue("Host")) != HostWithoutPort(request.HeaderValue("Host"));
    }
    const EmulatorVerdict second = VerifyCloudRequest(changed, accepted, in.nowMs / 1000, rules);
    if (meaningChanged && verdict.accepted && second.accepted)
        Fail("fuzz_sign_form", "changed request accepted", second, changed.body + '\n' + changed.HeaderValue("Host"));
    return {verdict.accepted, Reason(verdict)};
}

Outcome SignTc3(const QByteArray& input)
{
    const SigningInput in = ReadSigningInput(input, 4102444800000LL);
    const QList<EmulatorCredential> accepted = SetUp(in);

    // The rest: the host's request text. Body and headers as the TC3 worker makes them.
    const QString requestText = QString::fromUtf8(in.rest);
    const QString urlA = RequestMember(requestText, QStringLiteral("urlA"));
    const QString urlB = RequestMember(requestText, QStringLiteral("urlB"));
    QJsonObject body;
    body.insert(QStringLiteral("UrlA"), urlA);
    body.insert(QStringLiteral("UrlB"), urlB);
    const QString payload = QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Indented));
    const QString host = ServiceHosts::CloudHostName();
    Tc3Request tc3;
    tc3.headers.insert(QStringLiteral("content-type"), QStringLiteral("application/json"));
    tc3.headers.insert(QStringLiteral("host"), host);
    tc3.payload = payload;
    tc3.service = ServiceHosts::CloudServiceName();
    QTc3Signer signer;
    signer = tc3;
    signer.BuildAuthorization();
    TearDown();

    EmulatorRequest request;
    request.method = "POST";
    request.target = "/";
    request.headers = {{"X-TC-Action", "CompareFace"},
                       {"X-TC-Version", "2018-03-01"},
                       {"content-type", "application/json"},
                       {"host", host.toLatin1()},
                       {"X-TC-Timestamp", signer.timestamp.toUtf8()},
                       {"authorization", signer.authorization.toUtf8()}};
    request.body = payload.toUtf8();

    // An id the authorization header cannot carry (its separators, blanks, other
    // characters than letters, digits, "-" and "_") is no fault of the signers.
    bool plainId = !in.credentials.secretId.isEmpty();
    for (const QChar c : in.credentials.secretId)
        plainId = plainId && c.unicode() < 0x80 && (c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_'));

    const EmulatorVerdict verdict = VerifyCloudRequest(request, accepted, in.nowMs / 1000);
    const bool imagesMissing = urlA.isEmpty() || urlB.isEmpty();
    if (plainId && !verdict.accepted && !(imagesMissing && verdict.errorCode == QLatin1String("MissingParameter")))
        Fail("fuzz_sign_tc3", "signed request refused", verdict, request.HeaderValue("authorization") + '\n' + request.body);
    if (verdict.accepted && verdict.imageUrls != QStringList{urlA, urlB})
        Fail("fuzz_sign_tc3", "the emulator read other image URLs", verdict, request.body);

    // Body, signature and timestamp are all signed: any changed byte is refused.
    EmulatorRequest changed = request;
    switch (in.change % 3) {
    case 0:
        changed.body = Changed(request.body, in.change / 3);
        break;
    case 1: {
        const QByteArray authorization = request.HeaderValue("authorization");
        const int at = authorization.lastIndexOf('=') + 1;
        SetHeader(&changed, "authorization", authorization.left(at) + Changed(authorization.mid(at), in.change / 3));
        break;
    }
    default:
        SetHeader(&changed, "X-TC-Timestamp", Changed(request.HeaderValue("X-TC-Timestamp"), in.change / 3));
        break;
    }
    const EmulatorVerdict second = VerifyCloudRequest(changed, accepted, in.nowMs / 1000);
    if (verdict.accepted && second.accepted)
        Fail("fuzz_sign_tc3", "changed request accepted", second, changed.HeaderValue("authorization") + '\n' + changed.body);
    return {verdict.accepted, Reason(verdict)};
}

Outcome SignLegacy(const QByteArray& input)
{
    // The token writes its times as 32-bit numbers: the clock ends ten days before 2038.
    const SigningInput in = ReadSigningInput(input, (qint64(0x7fffffff) - 864000) * 1000);
    const QList<EmulatorCredential> accepted = SetUp(in);
    // As the legacy worker: the token of the stored credentials, the request text as the body.
    QByteArray authorization = MakeLegacyAuthorization(1).toLatin1();
    if (authorization.isNull())
        authorization = QByteArray("");
    TearDown();

    EmulatorRequest request;
    request.method = "POST";
    request.target = "/face/compare";
    request.headers = {{"Host", CloudHostHeader()},
                       {"content-type", "application/x-www-form-urlencoded"},
                       {"authorization", authorization}};
    request.body = QString::fromUtf8(in.rest).toUtf8();

    // The token's plain text is "a=..&k=..": an app or secret id with a "&" cannot be
    // told from the next field, and an app id is needed to name the app at all.
    const bool plainIds = !in.credentials.appId.isEmpty() && !in.credentials.appId.contains(QLatin1Char('&'))
                          && !in.credentials.secretId.contains(QLatin1Char('&'));
    const EmulatorVerdict verdict = VerifyLegacyRequest(request, accepted, in.nowMs / 1000);
    // The body is the host's own text: it may lack a URL or name another app.
    if (plainIds && !verdict.accepted && verdict.legacyCode != 6 && verdict.legacyCode != -1300)
        Fail("fuzz_sign_legacy", "signed request refused", verdict, authorization);

    // A changed byte of the token that changes what it decodes to is refused.
    EmulatorRequest changed = request;
    SetHeader(&changed, "authorization", Changed(authorization, in.change));
    auto decoded = [](const QByteArray& token) {
        const auto result = QByteArray::fromBase64Encoding(token.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
        return result ? result.decoded : QByteArray("not base64");
    };
    const EmulatorVerdict second = VerifyLegacyRequest(changed, accepted, in.nowMs / 1000);
    if (verdict.accepted && second.accepted && decoded(changed.HeaderValue("authorization")) != decoded(authorization))
        Fail("fuzz_sign_legacy", "changed token accepted", second, changed.HeaderValue("authorization"));
    return {verdict.accepted, Reason(verdict)};
}

} // namespace FuzzEntry
