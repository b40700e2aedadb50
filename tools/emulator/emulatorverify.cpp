// SPDX-License-Identifier: MIT
#include "emulatorverify.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>

#include <functional>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

// Written from the published descriptions of the three schemes, independently of the
// library's signers, so that a fault in those cannot hide behind the same fault here.

namespace {

// Returns the raw digest, 20 bytes for SHA-1 and 32 for SHA-256. Callers encode it themselves, as
// hex or base64, or use it as the key of the next step.
QByteArray Hmac(const EVP_MD* md, const QByteArray& key, const QByteArray& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(md, key.constData(), key.size(), reinterpret_cast<const unsigned char*>(data.constData()),
              static_cast<size_t>(data.size()), out, &length)) {
        return {};
    }
    return QByteArray(reinterpret_cast<const char*>(out), static_cast<int>(length));
}

// Gives 64 lower case characters. The case matters, because this text becomes part of what is
// signed.
QByteArray Sha256Hex(const QByteArray& data)
{
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.constData()), static_cast<size_t>(data.size()), out);
    static const char digits[] = "0123456789abcdef";
    QByteArray hex;
    hex.reserve(2 * SHA256_DIGEST_LENGTH);
    for (unsigned char byte : out) {
        // High half first: 0x4f becomes "4f".
        hex.append(digits[byte >> 4]);
        hex.append(digits[byte & 0x0f]);
    }
    return hex;
}

QByteArray Base64(const QByteArray& raw)
{
    // Four characters for each begun group of three bytes, plus one for the zero that
    // EVP_EncodeBlock appends. A 20-byte SHA-1 digest needs 4 * 7 + 1 = 29, and the truncation
    // below leaves 28.
    QByteArray out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(raw.constData()), raw.size());
    out.truncate(length);
    return out;
}

bool SameBytes(const QByteArray& a, const QByteArray& b)
{
    // The sizes are compared first because CRYPTO_memcmp reads the same length from both. Its
    // running time does not tell where the bytes differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), static_cast<size_t>(a.size())) == 0;
}

bool ParseInteger(const QByteArray& text, qint64* value)
{
    // At most 18 digits: the largest such number is below the qint64 maximum of about 9.2e18, so
    // the conversion cannot overflow. On a mismatch *value keeps what it had.
    static const QRegularExpression integer(QStringLiteral("^-?[0-9]{1,18}$"));
    if (!integer.match(QString::fromLatin1(text)).hasMatch())
        return false;
    *value = text.toLongLong();
    return true;
}

// The result points into accepted, so it holds only while that list lives unchanged. An empty id
// finds nothing, even if a credential has an empty one; of equal ids the first wins.
const EmulatorCredential* FindBySecretId(const QList<EmulatorCredential>& accepted, const QString& secretId)
{
    for (const EmulatorCredential& credential : accepted) {
        if (!secretId.isEmpty() && credential.secretId == secretId)
            return &credential;
    }
    return nullptr;
}

// Works on a copy of the verdict and returns it, so what was gathered before the failure (scheme,
// ids, the string to sign) is still there in the rejection.
EmulatorVerdict Reject(EmulatorVerdict verdict, const QString& code, const QString& message)
{
    verdict.accepted = false;
    verdict.errorCode = code;
    verdict.message = message;
    return verdict;
}

// The legacy counterpart of Reject: the reason is a number in legacyCode, and errorCode stays as
// it was.
EmulatorVerdict RejectLegacy(EmulatorVerdict verdict, int code, const QString& message)
{
    verdict.accepted = false;
    verdict.legacyCode = code;
    verdict.message = message;
    return verdict;
}

const QString kSignatureFailure = QStringLiteral("AuthFailure.SignatureFailure");
const QString kInvalidAuthorization = QStringLiteral("AuthFailure.InvalidAuthorization");
const QString kMissingParameter = QStringLiteral("MissingParameter");
const QString kInvalidParameter = QStringLiteral("InvalidParameter");
const QString kVersion = QStringLiteral("2018-03-01");

QString Missing(const QString& name)
{
    return QStringLiteral("The request is missing a required parameter `%1`.").arg(name);
}

const QRegularExpression& Base64Text()
{
    // Checks the alphabet and allows at most two padding characters, at the end.
    static const QRegularExpression text(QStringLiteral("^[A-Za-z0-9+/]+={0,2}$"));
    return text;
}

// One image of an action: its url, else its base64 data, bounded and decoded.
EmulatorVerdict TakeImage(EmulatorVerdict verdict, const QString& urlName, const QString& imageName, int maxImageBytes,
                          const std::function<QString(const QString&)>& parameter)
{
    // The url wins when both are given; the image data is then not looked at.
    const QString url = parameter(urlName);
    if (!url.isEmpty()) {
        verdict.imageUrls << url;
        return verdict;
    }
    const QString image = parameter(imageName);
    if (image.isEmpty())
        return Reject(verdict, kMissingParameter,
                      QStringLiteral("The request is missing a required parameter `%1` or `%2`.").arg(urlName, imageName));
    // Four base64 characters carry three bytes: a longer text is refused before it is decoded.
    if (image.size() / 4 > maxImageBytes / 3 + 1)
        return Reject(verdict, QStringLiteral("FailedOperation.ImageSizeExceed"),
                      QStringLiteral("The image `%1` is larger than %2 bytes.").arg(imageName).arg(maxImageBytes));
    const auto decoded = QByteArray::fromBase64Encoding(image.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // The text is matched as it was sent, since toLatin1() has already replaced characters outside
    // Latin-1 in the copy that was decoded. Data that decodes to nothing is refused as well.
    if (!decoded || decoded.decoded.isEmpty() || !Base64Text().match(image).hasMatch())
        return Reject(verdict, QStringLiteral("FailedOperation.ImageDecodeFailed"),
                      QStringLiteral("The image `%1` is not base64 data.").arg(imageName));
    // The test before decoding is only a rough bound. With a limit of 9 bytes, 16 characters pass
    // it (16 / 4 is not above 9 / 3 + 1) but can decode to 12 bytes, which are refused here.
    if (decoded.decoded.size() > maxImageBytes)
        return Reject(verdict, QStringLiteral("FailedOperation.ImageSizeExceed"),
                      QStringLiteral("The image `%1` is larger than %2 bytes.").arg(imageName).arg(maxImageBytes));
    // Image data is represented by its hash, so the same bytes give the same entry however often
    // they are sent.
    verdict.imageUrls << QStringLiteral("image:") + QString::fromLatin1(Sha256Hex(decoded.decoded));
    return verdict;
}

// Action, version and image parameters, checked once the signature holds.
EmulatorVerdict CheckAction(EmulatorVerdict verdict, const QString& action, const QString& version, int maxImageBytes,
                            const std::function<QString(const QString&)>& parameter)
{
    // Set before the checks, so that a rejection also names the action asked for.
    verdict.action = action;
    if (action != QLatin1String("CompareFace") && action != QLatin1String("DetectLiveFace"))
        return Reject(verdict, QStringLiteral("InvalidAction"), QStringLiteral("The action `%1` does not exist.").arg(action));
    if (version != kVersion)
        return Reject(verdict, QStringLiteral("NoSuchVersion"), QStringLiteral("The API version `%1` does not exist.").arg(version));
    // The order here is the order of imageUrls: A before B for a comparison, a single entry for
    // liveness.
    const QList<QPair<QString, QString>> images = action == QLatin1String("CompareFace")
        ? QList<QPair<QString, QString>>{{QStringLiteral("UrlA"), QStringLiteral("ImageA")}, {QStringLiteral("UrlB"), QStringLiteral("ImageB")}}
        : QList<QPair<QString, QString>>{{QStringLiteral("Url"), QStringLiteral("Image")}};
    for (const auto& image : images) {
        verdict = TakeImage(verdict, image.first, image.second, maxImageBytes, parameter);
        // TakeImage reports failure through errorCode alone, so the verdict must come in with that
        // field empty. accepted is set after the last image has passed.
        if (!verdict.errorCode.isEmpty()) {
            verdict.imageUrls.clear(); // a rejected request names no images
            return verdict;
        }
    }
    verdict.accepted = true;
    return verdict;
}

// Each step's raw digest is the key of the next: the prefixed secret signs the date, that result
// the service, that the fixed ending. Only the final signature is hex; encoding an intermediate
// key would change everything after it.
QString Tc3Expected(const QString& secretKey, const QByteArray& date, const QByteArray& service, const QByteArray& stringToSign)
{
    const QByteArray dateKey = Hmac(EVP_sha256(), "TC3" + secretKey.toUtf8(), date);
    const QByteArray serviceKey = Hmac(EVP_sha256(), dateKey, service);
    const QByteArray signingKey = Hmac(EVP_sha256(), serviceKey, "tc3_request");
    return QString::fromLatin1(Hmac(EVP_sha256(), signingKey, stringToSign).toHex());
}

// What the header says is a claim until the signature comparison near the end, and the body's
// parameters are read after that. The order of the checks also decides which error a request with
// several faults gets, so moving one changes the answers.
EmulatorVerdict VerifyTc3(const EmulatorRequest& request, const QList<EmulatorCredential>& accepted, qint64 now,
                          const EmulatorCloudRules& rules)
{
    EmulatorVerdict verdict;
    verdict.scheme = EmulatorScheme::Tc3;

    if (request.HeaderCount("authorization") != 1)
        return Reject(verdict, kInvalidAuthorization, QStringLiteral("The authorization header must be given once."));
    const QByteArray authorization = request.HeaderValue("authorization").trimmed();
    static const QByteArray algorithm = "TC3-HMAC-SHA256 ";
    if (!authorization.startsWith(algorithm))
        return Reject(verdict, kInvalidAuthorization, QStringLiteral("The authorization header does not start with TC3-HMAC-SHA256."));

    QMap<QByteArray, QByteArray> fields;
    // Blanks around the commas and names are trimmed. A part without a name before its "=" is
    // skipped, and of repeated names the last counts.
    for (const QByteArray& part : authorization.mid(algorithm.size()).split(',')) {
        const int equals = part.indexOf('=');
        if (equals > 0)
            fields.insert(part.left(equals).trimmed(), part.mid(equals + 1).trimmed());
    }
    const QList<QByteArray> scope = fields.value("Credential").split('/');
    const QByteArray signedHeaders = fields.value("SignedHeaders");
    const QByteArray signature = fields.value("Signature");
    // A missing Credential splits into one empty element, so the size is tested before at(3) is
    // read.
    if (scope.size() != 4 || scope.at(3) != "tc3_request" || signedHeaders.isEmpty() || signature.isEmpty())
        return Reject(verdict, kInvalidAuthorization,
                      QStringLiteral("The authorization header needs Credential=id/date/service/tc3_request, SignedHeaders and Signature."));
    // Recorded before the id is looked up, so later rejections carry it too.
    verdict.secretId = QString::fromUtf8(scope.at(0));

    for (const char* name : {"X-TC-Action", "X-TC-Version", "X-TC-Timestamp"}) {
        // Absent and repeated headers get different codes. After this loop each of the three is
        // there exactly once, which the reads below rely on.
        if (request.HeaderCount(name) == 0)
            return Reject(verdict, kMissingParameter, Missing(QString::fromLatin1(name)));
        if (request.HeaderCount(name) > 1)
            return Reject(verdict, kInvalidParameter, QStringLiteral("The header `%1` is given more than once.").arg(QLatin1String(name)));
    }
    // The text is kept beside the number because the string to sign takes it as sent; printing the
    // number again would drop leading zeros, for example.
    const QByteArray timestampText = request.HeaderValue("X-TC-Timestamp").trimmed();
    qint64 timestamp = 0;
    if (!ParseInteger(timestampText, &timestamp))
        return Reject(verdict, kInvalidParameter, QStringLiteral("X-TC-Timestamp is not a number of seconds."));

    const EmulatorCredential* credential = FindBySecretId(accepted, verdict.secretId);
    if (!credential)
        return Reject(verdict, QStringLiteral("AuthFailure.SecretIdNotFound"), QStringLiteral("The SecretId is not found."));
    // Counts in both directions, so a clock running ahead is refused like one running behind. A
    // difference of exactly the limit still passes.
    if (qAbs(now - timestamp) > kEmulatorMaxClockSkew)
        return Reject(verdict, QStringLiteral("AuthFailure.SignatureExpire"),
                      QStringLiteral("The signature expired: X-TC-Timestamp %1, server time %2.").arg(timestamp).arg(now));

    // Not QDate::toString(): it goes through the system locale, which is not safe to read
    // from the serving threads at once.
    const QDate day = QDateTime::fromSecsSinceEpoch(timestamp, Qt::UTC).date();
    // Month and day are padded to two digits (3 becomes "03"), as the scope is compared as text.
    const QByteArray expectedDate = QByteArray::number(day.year()).rightJustified(4, '0') + '-'
        + QByteArray::number(day.month()).rightJustified(2, '0') + '-' + QByteArray::number(day.day()).rightJustified(2, '0');
    if (scope.at(1) != expectedDate)
        return Reject(verdict, kSignatureFailure,
                      QStringLiteral("The date of the credential scope (%1) is not the UTC date of X-TC-Timestamp %2 (%3).")
                          .arg(QString::fromUtf8(scope.at(1)).left(64), QString::fromLatin1(timestampText), QLatin1String(expectedDate)));
    const QString hostName = HostWithoutPort(request.HeaderValue("host")).toLower();
    // The service is the first label of the host: name.region.domain:8443 gives "name". The host
    // was put in lower case above, so the scope must use lower case too.
    const QByteArray service = hostName.section(QLatin1Char('.'), 0, 0).toUtf8();
    if (scope.at(2) != service)
        return Reject(verdict, kSignatureFailure, QStringLiteral("The service of the credential scope must be `%1`.").arg(QString::fromUtf8(service)));

    const QList<QByteArray> names = signedHeaders.split(';');
    // An exact comparison, so "Host" or "Content-Type" in the list does not satisfy it; the names
    // must be in lower case.
    if (!names.contains("content-type") || !names.contains("host"))
        return Reject(verdict, kSignatureFailure, QStringLiteral("SignedHeaders must include content-type and host."));
    QByteArray headerBlock;
    for (const QByteArray& name : names) {
        // With two copies it would be unclear which value was signed, and with none there is
        // nothing to sign.
        if (request.HeaderCount(name) != 1)
            return Reject(verdict, kSignatureFailure, QStringLiteral("The signed header `%1` is not sent exactly once.").arg(QString::fromLatin1(name)));
        // The host header is signed as the host name alone, also when the client adds a port.
        const QByteArray value = name == "host" ? hostName.toUtf8() : request.HeaderValue(name).trimmed().toLower();
        // The lines follow the order of SignedHeaders as the client gave it, and each ends with a
        // line break, the last included.
        headerBlock += name + ':' + value + '\n';
    }
    // Path and query go in as sent, not decoded. Without a query its line is empty but still
    // present, and the extra line break after the header block makes a blank line. The verdict
    // keeps this text, so a failed signature can be compared with the client's own.
    verdict.canonicalRequest = request.method + '\n' + request.Path() + '\n' + request.Query() + '\n' + headerBlock + '\n'
        + signedHeaders + '\n' + Sha256Hex(request.body);
    // Four lines: algorithm, timestamp, scope, and the hash of the canonical request. Date and
    // service have been checked by now, so they equal what the server worked out itself.
    verdict.stringToSign = "TC3-HMAC-SHA256\n" + timestampText + '\n' + scope.at(1) + '/' + service + "/tc3_request\n"
        + Sha256Hex(verdict.canonicalRequest);
    const QString expected = Tc3Expected(credential->secretKey, scope.at(1), service, verdict.stringToSign);
    // The expected value is lower case hex and the comparison is exact, so a signature in upper
    // case fails.
    if (!SameBytes(expected.toLatin1(), signature))
        return Reject(verdict, kSignatureFailure, QStringLiteral("The provided credentials could not be validated. Please check your signature is correct."));

    const QString action = QString::fromUtf8(request.HeaderValue("X-TC-Action").trimmed());
    const QString version = QString::fromUtf8(request.HeaderValue("X-TC-Version").trimmed());
    if (request.method == "GET") {
        // The parameters stand in the query, form-encoded.
        QMap<QString, QString> last;
        // Of repeated names the last value counts.
        for (const auto& pair : DecodeFormBody(request.Query()))
            last.insert(pair.first, pair.second);
        return CheckAction(verdict, action, version, rules.maxImageBytes, [&last](const QString& name) { return last.value(name); });
    }
    const QJsonDocument document = QJsonDocument::fromJson(request.body);
    // A parse error gives a null document, so an empty or broken body ends here together with
    // arrays.
    if (!document.isObject())
        return Reject(verdict, kInvalidParameter, QStringLiteral("The request body is not a JSON object."));
    const QJsonObject body = document.object();
    // Member names as the service reads them: exactly, so "urlA" is no "UrlA".
    auto parameter = [&body](const QString& name) { return body.value(name).toString(); };
    // toString() gives an empty string for a member that is absent or not a string, so TakeImage
    // treats a numeric url as not given.
    return CheckAction(verdict, action, version, rules.maxImageBytes, parameter);
}

// The scheme that carries its signature among the parameters. The string to sign is rebuilt from
// the decoded parameters in sorted order, so the order and escaping the client used on the wire do
// not matter.
EmulatorVerdict VerifyParameters(const EmulatorRequest& request, const QList<EmulatorCredential>& accepted, qint64 now,
                                 const EmulatorCloudRules& rules)
{
    EmulatorVerdict verdict;
    verdict.scheme = EmulatorScheme::Parameter;

    // For GET the parameters stand in the query, for other methods in the body.
    const QList<QPair<QString, QString>> pairs = DecodeFormBody(request.method == "GET" ? request.Query() : request.body);
    QMap<QString, QString> last; // QString ordering is plain UTF-16 code-unit order
    for (const auto& pair : pairs)
        last.insert(pair.first, pair.second);

    for (const char* name : {"Action", "Version", "SecretId", "Timestamp", "Nonce", "Signature"}) {
        // Only presence is tested. An empty value passes here and fails where it is used: an empty
        // Timestamp, for one, is no number.
        if (!last.contains(QLatin1String(name)))
            return Reject(verdict, kMissingParameter, Missing(QLatin1String(name)));
    }
    verdict.secretId = last.value(QStringLiteral("SecretId"));
    const QString action = last.value(QStringLiteral("Action"));
    verdict.action = action;
    // With the scheme switched off only these two actions are turned away here. An unknown action
    // goes on and gets InvalidAction from CheckAction, provided its signature holds.
    if (!rules.acceptParameterSignature
        && (action == QLatin1String("CompareFace") || action == QLatin1String("DetectLiveFace")))
        return Reject(verdict, kInvalidAuthorization, QStringLiteral("SignatureMethod should be `TC3-HMAC-SHA256`."));
    qint64 timestamp = 0;
    qint64 nonce = 0;
    if (!ParseInteger(last.value(QStringLiteral("Timestamp")).toLatin1(), &timestamp))
        return Reject(verdict, kInvalidParameter, QStringLiteral("Timestamp is not a number of seconds."));
    // ParseInteger accepts a minus sign, so the range is checked separately: "-5" parses and is
    // then refused.
    if (!ParseInteger(last.value(QStringLiteral("Nonce")).toLatin1(), &nonce) || nonce < 0)
        return Reject(verdict, kInvalidParameter, QStringLiteral("Nonce is not a non-negative integer."));
    // The default applies when the parameter is absent. One that is present but empty matches
    // neither name and is refused.
    const QString method = last.value(QStringLiteral("SignatureMethod"), QStringLiteral("HmacSHA1"));
    const EVP_MD* md = method == QLatin1String("HmacSHA256") ? EVP_sha256() : method == QLatin1String("HmacSHA1") ? EVP_sha1() : nullptr;
    if (!md)
        return Reject(verdict, kInvalidParameter, QStringLiteral("SignatureMethod must be HmacSHA256 or HmacSHA1."));

    const EmulatorCredential* credential = FindBySecretId(accepted, verdict.secretId);
    if (!credential)
        return Reject(verdict, QStringLiteral("AuthFailure.SecretIdNotFound"), QStringLiteral("The SecretId is not found."));
    if (qAbs(now - timestamp) > kEmulatorMaxClockSkew)
        return Reject(verdict, QStringLiteral("AuthFailure.SignatureExpire"),
                      QStringLiteral("The signature expired: Timestamp %1, server time %2.").arg(timestamp).arg(now));

    // Follows the map's order and leaves out Signature, which cannot cover itself: Version, Nonce
    // and Action come out as Action=...&Nonce=...&Version=... with values unescaped.
    QString query;
    for (auto it = last.cbegin(); it != last.cend(); ++it) {
        if (it.key() == QLatin1String("Signature"))
            continue;
        if (!query.isEmpty())
            query += QLatin1Char('&');
        query += it.key() + QLatin1Char('=') + it.value();
    }
    // The host name alone, as the service is addressed on 443; a client addressing a port
    // may sign the host as it sent it, with the port.
    const QByteArray sentHost = request.HeaderValue("host").trimmed();
    // Unlike in the TC3 check the letter case is kept, so the client must sign the host in the
    // case it sends.
    const QByteArray bareHost = HostWithoutPort(sentHost).toUtf8();
    const QByteArray signedPart = request.Path() + '?' + query.toUtf8();
    // The value is already form-decoded. A "+" of the base64 text must have been sent as %2B, or
    // it arrives here as a space and does not match.
    const QByteArray given = last.value(QStringLiteral("Signature")).toUtf8();
    // Method, host and path follow each other without a separator.
    verdict.stringToSign = request.method + bareHost + signedPart;
    bool matches = SameBytes(Base64(Hmac(md, credential->secretKey.toUtf8(), verdict.stringToSign)), given);
    // The second try is needed only where the two forms differ. stringToSign ends up as the text
    // that matched, or stays the one with the bare host when neither did.
    if (!matches && sentHost != bareHost) {
        const QByteArray asSent = request.method + sentHost + signedPart;
        matches = SameBytes(Base64(Hmac(md, credential->secretKey.toUtf8(), asSent)), given);
        if (matches)
            verdict.stringToSign = asSent;
    }
    if (!matches)
        return Reject(verdict, kSignatureFailure, QStringLiteral("The provided credentials could not be validated. Please check your signature is correct."));

    return CheckAction(verdict, action, last.value(QStringLiteral("Version")), rules.maxImageBytes,
                       [&last](const QString& name) { return last.value(name); });
}

// Array items inherit the flag, while an object's members get it anew from their own names.
// {"urls":["x"],"id":"y"} yields x alone, and {"url":{"id":"z"}} yields nothing.
void CollectUrls(const QJsonValue& value, bool underUrlKey, QStringList* urls)
{
    if (value.isString() && underUrlKey) {
        *urls << value.toString();
    } else if (value.isArray()) {
        for (const QJsonValue& item : value.toArray())
            CollectUrls(item, underUrlKey, urls);
    } else if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            CollectUrls(it.value(), it.key().contains(QLatin1String("url"), Qt::CaseInsensitive), urls);
    }
}

// The legacy body is the host's own text: JSON with url members, a form, or anything
// holding http(s) links. Urls are read from whichever of these it is.
QStringList LegacyUrls(const QByteArray& body)
{
    QStringList urls;
    const QJsonDocument document = QJsonDocument::fromJson(body);
    // Once the body parses as JSON the result is final: without a url member the list is empty,
    // and neither the form nor the link search is tried.
    if (!document.isNull()) {
        // Starts with the flag off, so plain strings in a top-level array are not taken for urls.
        CollectUrls(document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array()), false, &urls);
        return urls;
    }
    for (const auto& pair : DecodeFormBody(body)) {
        if (pair.first.contains(QLatin1String("url"), Qt::CaseInsensitive))
            urls << pair.second;
    }
    // Reached when no form field has "url" in its name. A field with an empty value has already
    // filled the list, so it prevents this search; the caller drops the empty entry.
    if (urls.isEmpty()) {
        // A link ends at white space, a quote, "&" or a comma, so two links parted by a comma come
        // out as two urls.
        static const QRegularExpression link(QStringLiteral("https?://[^\\s\"'&,]+"));
        auto matches = link.globalMatch(QString::fromUtf8(body));
        while (matches.hasNext())
            urls << matches.next().captured(0);
    }
    return urls;
}

} // namespace

// Letter case is ignored and the first match wins. An absent header and an empty one both give an
// empty result; HeaderCount tells them apart.
QByteArray EmulatorRequest::HeaderValue(const QByteArray& name) const
{
    for (const auto& header : headers) {
        if (qstricmp(header.first.constData(), name.constData()) == 0)
            return header.second;
    }
    return {};
}

int EmulatorRequest::HeaderCount(const QByteArray& name) const
{
    int count = 0;
    for (const auto& header : headers) {
        if (qstricmp(header.first.constData(), name.constData()) == 0)
            ++count;
    }
    return count;
}

// The first question mark divides the target: "/a?b=1?c" has the path "/a" and the query "b=1?c".
// Escapes stay as they are, because the signatures cover this text.
QByteArray EmulatorRequest::Path() const
{
    const int question = target.indexOf('?');
    return question < 0 ? target : target.left(question);
}

QByteArray EmulatorRequest::Query() const
{
    const int question = target.indexOf('?');
    return question < 0 ? QByteArray() : target.mid(question + 1);
}

// "name:8080" gives "name" and "[a::b]:80" gives "[a::b]". A bracket that is not closed leaves the
// text unchanged.
QString HostWithoutPort(const QByteArray& hostHeader)
{
    const QString host = QString::fromUtf8(hostHeader.trimmed());
    // An IPv6 address keeps its brackets, as clients write it in the Host header and sign it.
    if (host.startsWith(QLatin1Char('['))) {
        const int close = host.indexOf(QLatin1Char(']'));
        return close < 0 ? host : host.left(close + 1);
    }
    const int colon = host.indexOf(QLatin1Char(':'));
    // A single colon marks a port. With a second one the text is an address whose last group must
    // not be cut off.
    if (colon >= 0 && host.indexOf(QLatin1Char(':'), colon + 1) < 0)
        return host.left(colon);
    return host; // no port, or a bare IPv6 address
}

// Keeps order and repeated names; choosing among them is left to the caller. "a=1&&b&c=x=y" gives
// a with 1, b with an empty value and c with "x=y".
QList<QPair<QString, QString>> DecodeFormBody(const QByteArray& body)
{
    QList<QPair<QString, QString>> pairs;
    if (body.isEmpty())
        return pairs;
    auto decode = [](QByteArray text) {
        // Before the percent decoding, so that an escaped plus (%2B) stays a plus; the other way
        // round it would become a space.
        text.replace('+', ' ');
        return QString::fromUtf8(QByteArray::fromPercentEncoding(text));
    };
    // Split before decoding, so an escaped "&" or "=" stays inside its value.
    for (const QByteArray& item : body.split('&')) {
        if (item.isEmpty())
            continue;
        const int equals = item.indexOf('=');
        if (equals < 0)
            pairs.append({decode(item), QString()});
        else
            pairs.append({decode(item.left(equals)), decode(item.mid(equals + 1))});
    }
    return pairs;
}

EmulatorVerdict VerifyCloudRequest(const EmulatorRequest& request, const QList<EmulatorCredential>& accepted, qint64 nowSeconds,
                                   const EmulatorCloudRules& rules)
{
    // The mere presence of the header decides, even if it is empty: such a request fails as TC3
    // and is not tried as signed parameters.
    if (request.HeaderCount("authorization") > 0)
        return VerifyTc3(request, accepted, nowSeconds, rules);
    return VerifyParameters(request, accepted, nowSeconds, rules);
}

// The authorization is base64 of a 20-byte SHA-1 HMAC followed by the plain text it covers, fields
// such as a=...&k=...&e=... joined by "&". Ids are looked up first to find the key, then the
// digest, the expiry and finally the body are checked.
EmulatorVerdict VerifyLegacyRequest(const EmulatorRequest& request, const QList<EmulatorCredential>& accepted, qint64 nowSeconds)
{
    EmulatorVerdict verdict;
    verdict.scheme = EmulatorScheme::Legacy;

    if (request.HeaderCount("authorization") > 1)
        return RejectLegacy(verdict, 5, QStringLiteral("authorization given more than once"));
    const QByteArray authorization = request.HeaderValue("authorization").trimmed();
    if (authorization.isEmpty())
        return RejectLegacy(verdict, 4, QStringLiteral("authorization is empty"));
    const auto decoded = QByteArray::fromBase64Encoding(authorization, QByteArray::AbortOnBase64DecodingErrors);
    // Exactly 20 bytes would be a digest with no text behind it, so at least one more is required.
    if (!decoded || decoded.decoded.size() <= SHA_DIGEST_LENGTH)
        return RejectLegacy(verdict, 5, QStringLiteral("authorization cannot be decoded"));
    const QByteArray digest = decoded.decoded.left(SHA_DIGEST_LENGTH);
    const QByteArray plain = decoded.decoded.mid(SHA_DIGEST_LENGTH);
    verdict.stringToSign = plain;

    QMap<QByteArray, QByteArray> fields;
    // The fields are taken literally, without percent decoding; the last of a repeated name
    // counts.
    for (const QByteArray& item : plain.split('&')) {
        const int equals = item.indexOf('=');
        if (equals > 0)
            fields.insert(item.left(equals), item.mid(equals + 1));
    }
    qint64 expiry = 0;
    qint64 issued = 0;
    qint64 random = 0;
    // A missing e, t or r reads as empty text, which ParseInteger refuses, so absent and malformed
    // numbers end the same way.
    if (!fields.contains("a") || !fields.contains("k") || !ParseInteger(fields.value("e"), &expiry)
        || !ParseInteger(fields.value("t"), &issued) || !ParseInteger(fields.value("r"), &random)) {
        return RejectLegacy(verdict, 5, QStringLiteral("authorization needs a, k, e, t and r"));
    }
    verdict.appId = QString::fromUtf8(fields.value("a"));
    verdict.secretId = QString::fromUtf8(fields.value("k"));

    const EmulatorCredential* credential = nullptr;
    bool appKnown = false;
    // Several credentials may share an appId, so the search goes on after the first hit until the
    // secretId fits too. An empty appId matches none.
    for (const EmulatorCredential& candidate : accepted) {
        if (candidate.appId != verdict.appId || verdict.appId.isEmpty())
            continue;
        appKnown = true;
        if (candidate.secretId == verdict.secretId) {
            credential = &candidate;
            break;
        }
    }
    if (!appKnown)
        return RejectLegacy(verdict, 10, QStringLiteral("appid not found"));
    if (!credential) {
        // Tells an id that exists under another appId (12) from one that is unknown altogether
        // (11).
        if (FindBySecretId(accepted, verdict.secretId))
            return RejectLegacy(verdict, 12, QStringLiteral("appid and secretid do not match"));
        return RejectLegacy(verdict, 11, QStringLiteral("secretid not found"));
    }
    // The digest is checked before the fields it covers are trusted.
    if (!SameBytes(Hmac(EVP_sha1(), credential->secretKey.toUtf8(), plain), digest))
        return RejectLegacy(verdict, 14, QStringLiteral("signature check failed"));
    // The expiry second itself is too late: at 1000 an expiry of 1000 is refused and 1001 passes.
    if (expiry <= nowSeconds)
        return RejectLegacy(verdict, 9, QStringLiteral("authorization expired"));

    const QJsonDocument document = QJsonDocument::fromJson(request.body);
    if (document.isObject() && document.object().contains(QLatin1String("appid"))) {
        const QJsonValue bodyApp = document.object().value(QLatin1String("appid"));
        // The appid may be a number or a string. Format 'f' without decimals writes 1250000001 in
        // full, where the default format would give 1.25e+09 and fail the comparison.
        const QString text = bodyApp.isDouble() ? QString::number(bodyApp.toDouble(), 'f', 0) : bodyApp.toString();
        if (text != verdict.appId)
            return RejectLegacy(verdict, 6, QStringLiteral("appid of the body does not match the authorization"));
    }
    verdict.imageUrls = LegacyUrls(request.body);
    // Removes empty values too, since an empty string equals a null one, so a body with blank url
    // fields counts as having none.
    verdict.imageUrls.removeAll(QString());
    if (verdict.imageUrls.isEmpty())
        return RejectLegacy(verdict, -1300, QStringLiteral("image url is empty"));
    verdict.accepted = true;
    return verdict;
}
