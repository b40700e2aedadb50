// SPDX-License-Identifier: MIT
// The emulator's signature checks as pure functions: raw request in, verdict out.
#include "emulatoroutcome.h"
#include "emulatorverify.h"
#include "faceemulator.h"
#include "support/referencesigner.h"
#include "support/testsecrets.h"

#include <QtTest>

using namespace ReferenceSigner;

// Table-driven tests that call VerifyCloudRequest, VerifyLegacyRequest, HostWithoutPort and
// ChooseOutcome directly, with no socket and no real clock. The helpers at the top build requests,
// and the signers from ReferenceSigner supply the signatures. A data function fills a table with
// requests, a verifier time where it matters and the expected result; the test function of the
// same name then runs once per row and compares the verdict. Many rows start from a correctly
// signed request and change one thing after signing, so the expected error shows which check
// caught it. Declaring the metatype lets a whole EmulatorRequest be a table column.
Q_DECLARE_METATYPE(EmulatorRequest)

namespace {

// Serves as both the signing time and, unless a row shifts it, the verifier's clock. The
// precomputed signatures below were made for this second, so changing it invalidates them.
const qint64 kNow = 1700000000; // 2023-11-14 22:13:20 UTC
const QString kHost = QStringLiteral("iai.tencentcloudapi.com");
// Both credentials are namespace-scope constants, so they are built before main runs, in the order
// written here. The default arguments of the helpers below read kHost and kDemo.
const EmulatorCredential kDemo = FaceEmulator::DefaultCredential();
// A second known account with its own app id, secret id and key. Passing it next to kDemo makes
// the verifier pick the key by id, and lets a row pair one account's app id with the other's
// secret id.
const EmulatorCredential kSecond{TestSecrets::Of(TestSecrets::Set::EmulatorSecond).appId,
                                 TestSecrets::Of(TestSecrets::Set::EmulatorSecond).secretId,
                                 TestSecrets::Of(TestSecrets::Set::EmulatorSecond).secretKey};
const QString kUrlA = QStringLiteral("https://img.example/a.jpg");
const QString kUrlB = QStringLiteral("https://img.example/b.jpg");

// Headers stay a list of pairs and not a map, so order and repeated names survive. The TC3 rows
// need both: one sends the authorization header twice and one removes a header by its position.
EmulatorRequest Post(const QByteArray& target, const QList<QPair<QByteArray, QByteArray>>& headers, const QByteArray& body)
{
    EmulatorRequest request;
    request.method = "POST";
    request.target = target;
    request.headers = headers;
    request.body = body;
    return request;
}

// Does not sign: the parameters must already carry their signature. The host argument sets only
// the Host header, so passing another one than was signed produces a mismatch on purpose.
EmulatorRequest FormRequest(const Params& signedParams, const QByteArray& host = kHost.toUtf8())
{
    return Post("/", {{"Host", host}, {"Content-Type", "application/x-www-form-urlencoded"}}, FormEncode(signedParams));
}

// TC3 signs the exact bytes of the body, so even a change of white space here needs a new
// signature. The member names are matched with their capitals.
const QByteArray kTc3Body = R"({"UrlA":"https://img.example/a.jpg","UrlB":"https://img.example/b.jpg"})";

// Takes a finished signature and signs nothing itself, so each argument can differ from what was
// signed. The action is not among SignTc3's inputs, which is why rows can send another action with
// the same signature and still get past the signature check.
EmulatorRequest Tc3Request(const QByteArray& body, const Tc3Headers& signature, const QByteArray& host = kHost.toUtf8(),
                           const QByteArray& contentType = "application/json", const QByteArray& action = "CompareFace")
{
    // The order matters to tc3_data, which drops the timestamp by its index: action 0, version 1,
    // content type 2, host 3, timestamp 4, authorization 5.
    return Post("/",
                {{"X-TC-Action", action},
                 {"X-TC-Version", "2018-03-01"},
                 {"content-type", contentType},
                 {"host", host},
                 {"X-TC-Timestamp", signature.timestamp},
                 {"authorization", signature.authorization}},
                body);
}

// Signs for the plain kHost, without a port, and for exactly "application/json"; a row that needs
// another host or content type calls SignTc3 itself. The default service "iai" is the first label
// of kHost, which the verifier insists on.
Tc3Headers Tc3Sign(const QByteArray& body, const QString& key = kDemo.secretKey, qint64 timestamp = kNow, const QByteArray& service = "iai",
                   const QString& secretId = kDemo.secretId)
{
    return SignTc3(body, "application/json", kHost.toUtf8(), secretId, key, timestamp, service);
}

// The content type says form even when the body is JSON. Rows with either kind of body expect to
// be accepted, so the verifier cannot go by this header alone.
EmulatorRequest LegacyRequest(const QByteArray& token, const QByteArray& body)
{
    return Post("/face/compare", {{"Host", "recognition.image.myqcloud.com"}, {"content-type", "application/x-www-form-urlencoded"}, {"authorization", token}},
                body);
}

// The appid must name the same account as the token, or the verdict is code 6. Unlike in the TC3
// body, the url members here start in lower case.
const QByteArray kLegacyBody = R"({"appid":"1250000000","urlA":"https://img.example/a.jpg","urlB":"https://img.example/b.jpg"})";

} // namespace

// Qt Test finds these slots by name: before running a slot it calls the one with the same name
// plus "_data", and then repeats the test for each row. A renamed test must take its data slot
// along, or it runs without its table.
class tst_EmulatorVerify : public QObject
{
    Q_OBJECT

private slots:
    void cloudParameter_data();
    void cloudParameter();
    void parameterSignatureRefusedByDefault_data();
    void parameterSignatureRefusedByDefault();
    void clientForms_data();
    void clientForms();
    void tc3_data();
    void tc3();
    void legacy_data();
    void legacy();
    void hostWithoutPort_data();
    void hostWithoutPort();
    void outcomeWordPlaces_data();
    void outcomeWordPlaces();
};

// Rows for requests signed through their parameters. An empty errorCode means the request must be
// accepted, and urls is compared only then, so refused rows just pass an empty list.
void tst_EmulatorVerify::cloudParameter_data()
{
    // A row streams its values in the order the columns are added here, and the types must match
    // exactly. That is why times are qint64 constants and the empty code is written QString().
    QTest::addColumn<EmulatorRequest>("request");
    QTest::addColumn<qint64>("now");
    QTest::addColumn<QString>("errorCode");
    QTest::addColumn<QStringList>("urls");

    // Later rows edit copies of this list by position: 0 is the first url, 3 the action, 5 the
    // signature method and 6 the version. Reordering CompareParams would make those rows change
    // the wrong entry.
    const Params compare = CompareParams(kDemo.secretId, kUrlA, kUrlB);
    // The signed list ends with the Signature entry. The rows that remove the signature or search
    // it for a '+' rely on it being last.
    const Params good = SignParameters(compare, kHost, kDemo.secretKey, kNow);
    const QStringList both{kUrlA, kUrlB};

    // Computed with Python's hmac module from the published method, not with Qt or OpenSSL.
    Params golden = compare;
    // The other accepted rows in this table are signed by the project's own signer, where a
    // mistake shared with the verifier would cancel out; this fixed value would expose it. It
    // holds only for this exact timestamp, nonce, host, key and pair of urls.
    golden << qMakePair(QStringLiteral("Timestamp"), QStringLiteral("1700000000")) << qMakePair(QStringLiteral("Nonce"), QStringLiteral("4711"))
           << qMakePair(QStringLiteral("Signature"), QStringLiteral("DBvZieUDw/ehJ562d/YXepabAeBjEMtU5nAB4RoplSM="));
    QTest::newRow("independent-golden-signature") << FormRequest(golden) << kNow << QString() << both;
    QTest::newRow("signed-correctly") << FormRequest(good) << kNow << QString() << both;

    // Liveness takes a single "Url", so this list is written out and not made by CompareParams,
    // and the verdict must report exactly one image.
    Params live{{QStringLiteral("Url"), kUrlA},
                {QStringLiteral("RequestClient"), QStringLiteral("SDK_PYTHON_3.0.60")},
                {QStringLiteral("Action"), QStringLiteral("DetectLiveFace")},
                {QStringLiteral("SecretId"), kDemo.secretId},
                {QStringLiteral("SignatureMethod"), QStringLiteral("HmacSHA256")},
                {QStringLiteral("Version"), QStringLiteral("2018-03-01")}};
    QTest::newRow("liveness-signed-correctly") << FormRequest(SignParameters(live, kHost, kDemo.secretKey, kNow)) << kNow << QString()
                                               << QStringList{kUrlA};

    Params sha1 = compare;
    // The method name is itself a signed parameter, so it has to change before signing and not
    // after.
    sha1[5].second = QStringLiteral("HmacSHA1");
    QTest::newRow("hmacsha1-signed-correctly") << FormRequest(SignParameters(sha1, kHost, kDemo.secretKey, kNow)) << kNow << QString() << both;

    Params second = CompareParams(kSecond.secretId, kUrlA, kUrlB);
    // Signed with the second account's id and key while the verifier knows both accounts, so it
    // passes only if the key is chosen by the SecretId in the request.
    QTest::newRow("second-credential-set") << FormRequest(SignParameters(second, kHost, kSecond.secretKey, kNow)) << kNow << QString() << both;

    // Values enter the canonical query raw: '&', '=' and '%' inside a url stay as they are.
    const QString awkward = QStringLiteral("https://img.example/q?a=1&b=%41 c");
    // On the wire the literal "%41" is escaped to "%2541", and decoding once gives "%41" back.
    // Decoding twice would turn it into "A" and break both the signature and the expected url.
    QTest::newRow("url-with-ampersand-percent-space")
        << FormRequest(SignParameters(CompareParams(kDemo.secretId, awkward, kUrlB), kHost, kDemo.secretKey, kNow)) << kNow << QString()
        << QStringList{awkward, kUrlB};

    // A form body may write a blank as '+'.
    EmulatorRequest plus = FormRequest(SignParameters(CompareParams(kDemo.secretId, QStringLiteral("https://img.example/a b.jpg"), kUrlB), kHost,
                                                      kDemo.secretKey, kNow));
    // The body changes after signing and the signature still holds, because it covers the decoded
    // values and not the encoded form. The replacement relies on FormEncode writing a blank as
    // "%20".
    plus.body.replace("%20", "+");
    QTest::newRow("blank-written-as-plus") << plus << kNow << QString() << QStringList{QStringLiteral("https://img.example/a b.jpg"), kUrlB};

    // The later of two values of a key is the one that was signed and the one that counts.
    Params twice = compare;
    // Both values are sent, in this order, so the verifier must drop the first one just as the
    // signer did.
    twice.prepend(qMakePair(QStringLiteral("UrlA"), QStringLiteral("https://img.example/first.jpg")));
    QTest::newRow("later-duplicate-wins") << FormRequest(SignParameters(twice, kHost, kDemo.secretKey, kNow)) << kNow << QString() << both;

    QTest::newRow("wrong-key") << FormRequest(SignParameters(compare, kHost, TestSecrets::WrongKey(), kNow)) << kNow
                               << QStringLiteral("AuthFailure.SignatureFailure") << QStringList();
    EmulatorRequest altered = FormRequest(good);
    // Letters and dots are not escaped in the form, so the file name can be found in the encoded
    // body. Only UrlA matches, and one byte changes.
    altered.body.replace("a.jpg", "c.jpg");
    QTest::newRow("one-body-byte-altered") << altered << kNow << QStringLiteral("AuthFailure.SignatureFailure") << QStringList();
    // The signature is untouched and only the header differs, which shows that the host is part of
    // the signed text. The next row keeps the name and adds a port, which must not matter.
    QTest::newRow("host-header-altered") << FormRequest(good, "iai.example.com") << kNow << QStringLiteral("AuthFailure.SignatureFailure") << QStringList();
    QTest::newRow("host-header-with-port") << FormRequest(good, kHost.toUtf8() + ":8443") << kNow << QString() << both;
    // A client that addresses a port may sign the host as it sent it; another port is still wrong.
    QTest::newRow("signed-for-host-with-port")
        << FormRequest(SignParameters(compare, kHost + QStringLiteral(":8443"), kDemo.secretKey, kNow), kHost.toUtf8() + ":8443") << kNow
        << QString() << both;
    // The port signed, 8444, is neither absent nor the 8443 in the Host header, so neither
    // accepted form of the host fits.
    QTest::newRow("signed-for-other-port")
        << FormRequest(SignParameters(compare, kHost + QStringLiteral(":8444"), kDemo.secretKey, kNow), kHost.toUtf8() + ":8443") << kNow
        << QStringLiteral("AuthFailure.SignatureFailure") << QStringList();
    // A '+' in the signature must reach the server percent-encoded, or it reads as a blank.
    Params withPlus;
    // Tries successive seconds until the base64 signature contains a '+', which about half of them
    // do, so the loop ends after a few steps. The isEmpty test comes first because last() on an
    // empty list is not allowed. The verifier still runs at kNow, so the second found must lie
    // within its 300 second window.
    for (qint64 t = kNow; withPlus.isEmpty() || !withPlus.last().second.contains(QLatin1Char('+')); ++t)
        withPlus = SignParameters(compare, kHost, kDemo.secretKey, t);
    EmulatorRequest rawPlus = FormRequest(withPlus);
    QTest::newRow("signature-plus-encoded") << rawPlus << kNow << QString() << both;
    // Undoes the escaping of the plus sign only. The form decoder then reads a blank in its place
    // and the signatures no longer match.
    rawPlus.body.replace("%2B", "+");
    QTest::newRow("signature-plus-not-encoded") << rawPlus << kNow << QStringLiteral("AuthFailure.SignatureFailure") << QStringList();

    // The window includes its edge in seconds: a difference of 300 passes and 301 does not. Only
    // the verifier's clock moves; the request stays signed for kNow.
    QTest::newRow("timestamp-300s-old") << FormRequest(good) << kNow + 300 << QString() << both;
    QTest::newRow("timestamp-301s-old") << FormRequest(good) << kNow + 301 << QStringLiteral("AuthFailure.SignatureExpire") << QStringList();
    // Here the verifier's clock is behind the signer's, so the limit applies to timestamps in the
    // future as well as in the past.
    QTest::newRow("timestamp-301s-ahead") << FormRequest(good) << kNow - 301 << QStringLiteral("AuthFailure.SignatureExpire") << QStringList();

    // The signature matches the demo key, but the id decides which key is looked up, so the answer
    // names the id and not the signature.
    QTest::newRow("unknown-secret-id")
        << FormRequest(SignParameters(CompareParams(QStringLiteral("AKIDUNKNOWN"), kUrlA, kUrlB), kHost, kDemo.secretKey, kNow)) << kNow
        << QStringLiteral("AuthFailure.SecretIdNotFound") << QStringList();
    Params unsignedParams = good;
    // Removes just the Signature entry; timestamp and nonce stay, so it is the signature that is
    // reported missing.
    unsignedParams.removeLast();
    QTest::newRow("no-signature") << FormRequest(unsignedParams) << kNow << QStringLiteral("MissingParameter") << QStringList();
    // With no parameters and no authorization header the request is still classed as the parameter
    // scheme, which the test function checks for every row.
    QTest::newRow("empty-body") << FormRequest({}) << kNow << QStringLiteral("MissingParameter") << QStringList();
    Params badStamp = compare;
    // The signature "x" could never match, yet the expected error concerns the timestamp, so the
    // timestamp must be parsed before the signature is compared.
    badStamp << qMakePair(QStringLiteral("Timestamp"), QStringLiteral("soon")) << qMakePair(QStringLiteral("Nonce"), QStringLiteral("1"))
             << qMakePair(QStringLiteral("Signature"), QStringLiteral("x"));
    QTest::newRow("timestamp-not-a-number") << FormRequest(badStamp) << kNow << QStringLiteral("InvalidParameter") << QStringList();
    // The empty value is signed correctly, so the refusal comes from the image check: an empty url
    // counts as a missing one.
    QTest::newRow("url-b-empty") << FormRequest(SignParameters(CompareParams(kDemo.secretId, kUrlA, QString()), kHost, kDemo.secretKey, kNow))
                                 << kNow << QStringLiteral("MissingParameter") << QStringList();
    Params action = compare;
    // Changed before signing, so the signature is right and the refusal can only be about the
    // action. The version row below works the same way.
    action[3].second = QStringLiteral("DetectFace");
    QTest::newRow("unknown-action") << FormRequest(SignParameters(action, kHost, kDemo.secretKey, kNow)) << kNow << QStringLiteral("InvalidAction")
                                    << QStringList();
    Params version = compare;
    version[6].second = QStringLiteral("2017-03-12");
    QTest::newRow("other-version") << FormRequest(SignParameters(version, kHost, kDemo.secretKey, kNow)) << kNow << QStringLiteral("NoSuchVersion")
                                   << QStringList();
}

void tst_EmulatorVerify::cloudParameter()
{
    // QFETCH looks a column up by the variable's name, so these names must equal the strings given
    // to addColumn.
    QFETCH(EmulatorRequest, request);
    QFETCH(qint64, now);
    QFETCH(QString, errorCode);
    QFETCH(QStringList, urls);

    EmulatorCloudRules rules;
    // Needed because the default rules refuse this scheme outright, as the next test checks;
    // without it none of the signature rows would reach the signature check.
    rules.acceptParameterSignature = true;
    const EmulatorVerdict verdict = VerifyCloudRequest(request, {kDemo, kSecond}, now, rules);
    QCOMPARE(verdict.scheme, EmulatorScheme::Parameter);
    QCOMPARE(verdict.errorCode, errorCode);
    QCOMPARE(verdict.accepted, errorCode.isEmpty());
    // Ties the message to the error code: a refusal must explain itself and an accepted request
    // must have no message.
    QVERIFY(verdict.message.isEmpty() == errorCode.isEmpty());
    if (verdict.accepted)
        QCOMPARE(verdict.imageUrls, urls);
}

// As the service does, the emulator by default refuses the parameter signature for the two
// actions it serves, before looking at the signature, and names the method it asks for.
void tst_EmulatorVerify::parameterSignatureRefusedByDefault_data()
{
    QTest::addColumn<EmulatorRequest>("request");
    QTest::addColumn<QString>("errorCode");

    const Params compare = CompareParams(kDemo.secretId, kUrlA, kUrlB);
    const QString refused = QStringLiteral("AuthFailure.InvalidAuthorization");
    // The signature is valid under rules that allow this scheme, so the refusal here is due to the
    // default rules alone. The wrong-key row expects the same answer.
    QTest::newRow("compareface-hmacsha256") << FormRequest(SignParameters(compare, kHost, kDemo.secretKey, kNow)) << refused;
    Params sha1 = compare;
    sha1[5].second = QStringLiteral("HmacSHA1");
    QTest::newRow("compareface-hmacsha1") << FormRequest(SignParameters(sha1, kHost, kDemo.secretKey, kNow)) << refused;
    QTest::newRow("compareface-wrong-key") << FormRequest(SignParameters(compare, kHost, TestSecrets::WrongKey(), kNow)) << refused;
    // Dropping the two urls moves the action from position 3 to 1. The single url is put in front
    // only afterwards; doing that first would shift the action to 2 and the next line would
    // overwrite another entry.
    Params live = compare.mid(2);
    live[1].second = QStringLiteral("DetectLiveFace");
    live.prepend(qMakePair(QStringLiteral("Url"), kUrlA));
    QTest::newRow("detectliveface-hmacsha256") << FormRequest(SignParameters(live, kHost, kDemo.secretKey, kNow)) << refused;
    EmulatorRequest get = FormRequest({});
    get.method = "GET";
    // A GET carries its parameters in the query with an empty body. The signer is told "GET"
    // because the HTTP method is part of the signed text.
    get.target = "/?" + FormEncode(SignParameters(compare, kHost, kDemo.secretKey, kNow, QStringLiteral("GET")));
    QTest::newRow("compareface-get") << get << refused;
    Params other = compare;
    // An action that is not served gets InvalidAction even under the default rules, so that answer
    // takes precedence over the refusal of the signature method.
    other[3].second = QStringLiteral("DetectFace");
    QTest::newRow("other-action-is-not-served") << FormRequest(SignParameters(other, kHost, kDemo.secretKey, kNow))
                                                << QStringLiteral("InvalidAction");
}

void tst_EmulatorVerify::parameterSignatureRefusedByDefault()
{
    QFETCH(EmulatorRequest, request);
    QFETCH(QString, errorCode);

    // Passes no rules on purpose, since the default value of that argument is what is being
    // tested.
    const EmulatorVerdict verdict = VerifyCloudRequest(request, {kDemo}, kNow);
    QCOMPARE(verdict.scheme, EmulatorScheme::Parameter);
    QCOMPARE(verdict.errorCode, errorCode);
    QVERIFY(!verdict.accepted);
    // Only this refusal has to name the method to use instead. The InvalidAction row is compared
    // by code alone.
    if (errorCode == QLatin1String("AuthFailure.InvalidAuthorization"))
        QVERIFY2(verdict.message.contains(QLatin1String("TC3-HMAC-SHA256")), qPrintable(verdict.message));
}

// What the official SDKs send besides our own workers' forms: GET with the parameters in
// the query, and base64 images instead of urls, bounded and answered like urls.
void tst_EmulatorVerify::clientForms_data()
{
    QTest::addColumn<EmulatorRequest>("request");
    QTest::addColumn<QString>("errorCode");
    QTest::addColumn<QStringList>("images");

    // The blank after \xe0 also ends the hex escape; without it the letter "a" would be read as
    // another hex digit. The picture is 20 bytes, well under the 64 byte limit the test sets.
    const QByteArray picture = "\xff\xd8\xff\xe0 a small picture";
    const QString image = QString::fromLatin1(picture.toBase64());
    // An inline image is reported as "image:" plus the SHA-256 of its decoded bytes, so it can
    // share the list with urls without carrying the picture along.
    const QString imageName = QStringLiteral("image:") + QString::fromLatin1(QCryptographicHash::hash(picture, QCryptographicHash::Sha256).toHex());
    // Signs the body for the usual host and content type. The action travels only in its header,
    // so one signature serves either action.
    const auto tc3Post = [](const QByteArray& body, const QByteArray& action = "CompareFace") {
        return Tc3Request(body, Tc3Sign(body), kHost.toUtf8(), "application/json", action);
    };
    // For a GET the query takes the body's place in the signed text, so the same bytes must go to
    // the signer and into the target. The content type is signed too and is therefore passed to
    // both calls. Method and target are set afterwards because Tc3Request builds a POST to "/".
    const auto tc3Get = [](const QByteArray& query, const QByteArray& action = "CompareFace") {
        const QByteArray contentType = "application/x-www-form-urlencoded";
        EmulatorRequest request =
            Tc3Request(QByteArray(), SignTc3(QByteArray(), contentType, kHost.toUtf8(), kDemo.secretId, kDemo.secretKey, kNow, "iai", "GET", query),
                       kHost.toUtf8(), contentType, action);
        request.method = "GET";
        request.target = "/?" + query;
        return request;
    };
    // Base64 has no quotes or backslashes, so it can be pasted between JSON quotes without
    // escaping.
    const QByteArray imageJson = image.toLatin1();

    QTest::newRow("tc3-get-urls") << tc3Get("UrlA=https%3A%2F%2Fimg.example%2Fa.jpg&UrlB=https%3A%2F%2Fimg.example%2Fb.jpg") << QString()
                                  << QStringList{kUrlA, kUrlB};
    QTest::newRow("tc3-get-liveness") << tc3Get("Url=https%3A%2F%2Fimg.example%2Fa.jpg", "DetectLiveFace") << QString() << QStringList{kUrlA};
    // Base64 may contain '+', '/' and '=', which have meanings of their own in a query, so the
    // image has to be percent-encoded here.
    QTest::newRow("tc3-get-image") << tc3Get("ImageA=" + imageJson.toPercentEncoding() + "&UrlB=https%3A%2F%2Fimg.example%2Fb.jpg") << QString()
                                   << QStringList{imageName, kUrlB};
    EmulatorRequest queryAltered = tc3Get("Url=https%3A%2F%2Fimg.example%2Fa.jpg", "DetectLiveFace");
    // Changes the query after signing while the body stays empty, so only a signature that covers
    // the query can catch it.
    queryAltered.target.replace("a.jpg", "c.jpg");
    QTest::newRow("tc3-get-query-altered") << queryAltered << QStringLiteral("AuthFailure.SignatureFailure") << QStringList();
    QTest::newRow("tc3-images") << tc3Post("{\"ImageA\":\"" + imageJson + "\",\"ImageB\":\"" + imageJson + "\"}") << QString()
                                << QStringList{imageName, imageName};
    // When a url and an image are given for the same side, the url is used: the first result is
    // kUrlA although ImageA is present.
    QTest::newRow("tc3-url-before-image") << tc3Post("{\"UrlA\":\"https://img.example/a.jpg\",\"ImageA\":\"" + imageJson + "\",\"ImageB\":\""
                                                     + imageJson + "\"}")
                                          << QString() << QStringList{kUrlA, imageName};
    QTest::newRow("tc3-liveness-image") << tc3Post("{\"Image\":\"" + imageJson + "\"}", "DetectLiveFace") << QString() << QStringList{imageName};
    QTest::newRow("tc3-image-not-base64") << tc3Post(R"({"Image":"not base64!"})", "DetectLiveFace")
                                          << QStringLiteral("FailedOperation.ImageDecodeFailed") << QStringList();
    // The prefix is not stripped. Its ':', ';' and ',' are outside the base64 alphabet, so the
    // value fails to decode.
    QTest::newRow("tc3-image-with-data-prefix") << tc3Post("{\"Image\":\"data:image/jpeg;base64," + imageJson + "\"}", "DetectLiveFace")
                                                << QStringLiteral("FailedOperation.ImageDecodeFailed") << QStringList();
    // The limit applies to decoded bytes: 64 pass and 65 do not. The 64 bytes take 88 characters
    // as base64, so a limit on the text would refuse the row that is at the limit.
    const QByteArray large = QByteArray(65, 'x').toBase64();
    QTest::newRow("tc3-image-over-limit") << tc3Post("{\"Image\":\"" + large + "\"}", "DetectLiveFace")
                                          << QStringLiteral("FailedOperation.ImageSizeExceed") << QStringList();
    const QByteArray atLimit = QByteArray(64, 'x').toBase64();
    QTest::newRow("tc3-image-at-limit") << tc3Post("{\"Image\":\"" + atLimit + "\"}", "DetectLiveFace") << QString()
                                        << QStringList{QStringLiteral("image:")
                                                       + QString::fromLatin1(QCryptographicHash::hash(QByteArray(64, 'x'), QCryptographicHash::Sha256).toHex())};
    QTest::newRow("tc3-no-image-b") << tc3Post("{\"ImageA\":\"" + imageJson + "\"}") << QStringLiteral("MissingParameter") << QStringList();

    Params form = CompareParams(kDemo.secretId, QString(), kUrlB);
    // Position 0 held the empty UrlA; both its name and its value are replaced, so the form
    // carries ImageA next to UrlB.
    form[0] = qMakePair(QStringLiteral("ImageA"), image);
    QTest::newRow("parameter-image") << FormRequest(SignParameters(form, kHost, kDemo.secretKey, kNow)) << QString()
                                     << QStringList{imageName, kUrlB};
    EmulatorRequest get = FormRequest({});
    get.method = "GET";
    get.target = "/?" + FormEncode(SignParameters(CompareParams(kDemo.secretId, kUrlA, kUrlB), kHost, kDemo.secretKey, kNow, QStringLiteral("GET")));
    QTest::newRow("parameter-get") << get << QString() << QStringList{kUrlA, kUrlB};
    EmulatorRequest getSignedAsPost = get;
    // Leaves out the method argument, so the text is signed for a POST but sent as a GET, and the
    // signatures differ.
    getSignedAsPost.target = "/?" + FormEncode(SignParameters(CompareParams(kDemo.secretId, kUrlA, kUrlB), kHost, kDemo.secretKey, kNow));
    QTest::newRow("parameter-get-signed-as-post") << getSignedAsPost << QStringLiteral("AuthFailure.SignatureFailure") << QStringList();
}

void tst_EmulatorVerify::clientForms()
{
    QFETCH(EmulatorRequest, request);
    QFETCH(QString, errorCode);
    QFETCH(QStringList, images);

    EmulatorCloudRules rules;
    rules.acceptParameterSignature = true;
    // Must agree with the 64 and 65 byte images in the data function. The small limit keeps those
    // rows short.
    rules.maxImageBytes = 64;
    const EmulatorVerdict verdict = VerifyCloudRequest(request, {kDemo}, kNow, rules);
    QCOMPARE(verdict.errorCode, errorCode);
    QCOMPARE(verdict.accepted, errorCode.isEmpty());
    // Compared on refused rows as well, so a refusal must leave the list of images empty. The
    // scheme is not checked, since the table mixes both kinds of signature.
    QCOMPARE(verdict.imageUrls, images);
}

void tst_EmulatorVerify::tc3_data()
{
    QTest::addColumn<EmulatorRequest>("request");
    QTest::addColumn<qint64>("now");
    QTest::addColumn<QString>("errorCode");

    const Tc3Headers good = Tc3Sign(kTc3Body);
    // Signed correctly, but the members are spelt "urlA"/"urlB": the service (and the
    // emulator) reads member names exactly, so both are missing.
    const QByteArray lowerCaseBody = R"({"urlA":"https://img.example/a.jpg","urlB":"https://img.example/b.jpg"})";
    // The expected MissingParameter is itself the proof that the fixed signature was accepted: a
    // wrong one would give SignatureFailure before the members are looked at.
    QTest::newRow("independent-golden-signature-lower-case-members")
        << Tc3Request(lowerCaseBody, {"1700000000", "TC3-HMAC-SHA256 Credential=" + kDemo.secretId.toUtf8()
                                                   + "/2023-11-14/iai/tc3_request, SignedHeaders=content-type;host, "
                                                     "Signature=29fdd7ef98d32a07a8ec3885896a159449e0238bdde3c4966b0646e5295d7b44"})
        << kNow << QStringLiteral("MissingParameter");
    QTest::newRow("signed-correctly") << Tc3Request(kTc3Body, good) << kNow << QString();
    // The two literals must stay identical down to the final line break, because the body is
    // signed byte for byte and not as parsed JSON.
    QTest::newRow("indented-body-with-pascal-case-names")
        << Tc3Request("{\n    \"UrlA\": \"https://img.example/a.jpg\",\n    \"UrlB\": \"https://img.example/b.jpg\"\n}\n",
                      Tc3Sign("{\n    \"UrlA\": \"https://img.example/a.jpg\",\n    \"UrlB\": \"https://img.example/b.jpg\"\n}\n"))
        << kNow << QString();
    // Header values are signed in lower case and without surrounding blanks.
    QTest::newRow("content-type-capitalised-on-the-wire") << Tc3Request(kTc3Body, good, kHost.toUtf8(), " Application/JSON ") << kNow << QString();
    QTest::newRow("host-header-with-port") << Tc3Request(kTc3Body, good, kHost.toUtf8() + ":443") << kNow << QString();
    const QByteArray loopbackBody = kTc3Body;
    QTest::newRow("loopback-host-service-127")
        << Tc3Request(loopbackBody, SignTc3(loopbackBody, "application/json", "127.0.0.1", kDemo.secretId, kDemo.secretKey, kNow, "127"),
                      "127.0.0.1:8443")
        << kNow << QString();

    QTest::newRow("wrong-key") << Tc3Request(kTc3Body, Tc3Sign(kTc3Body, TestSecrets::WrongKey())) << kNow
                               << QStringLiteral("AuthFailure.SignatureFailure");
    QByteArray alteredBody = kTc3Body;
    // Replaces one letter inside a string, so the body is still valid JSON and only the signature
    // can give the change away.
    alteredBody[alteredBody.indexOf("a.jpg")] = 'c';
    QTest::newRow("one-body-byte-altered") << Tc3Request(alteredBody, good) << kNow << QStringLiteral("AuthFailure.SignatureFailure");
    QTest::newRow("content-type-header-altered") << Tc3Request(kTc3Body, good, kHost.toUtf8(), "application/json; charset=utf-8") << kNow
                                                 << QStringLiteral("AuthFailure.SignatureFailure");
    QTest::newRow("host-header-altered") << Tc3Request(kTc3Body, good, "iai.example.com") << kNow << QStringLiteral("AuthFailure.SignatureFailure");
    Tc3Headers upper = good;
    // "Signature=" is 10 characters long, so the text is split right after it and only the hex
    // digits become upper case. They are compared with case, so the same number in capitals is
    // refused.
    upper.authorization = upper.authorization.left(upper.authorization.indexOf("Signature=") + 10)
        + upper.authorization.mid(upper.authorization.indexOf("Signature=") + 10).toUpper();
    QTest::newRow("signature-hex-upper-case") << Tc3Request(kTc3Body, upper) << kNow << QStringLiteral("AuthFailure.SignatureFailure");
    // The signature is consistent with its own scope, but "face" is not the first label of the
    // host, so the verifier arrives at a different one.
    QTest::newRow("service-not-first-host-label") << Tc3Request(kTc3Body, Tc3Sign(kTc3Body, kDemo.secretKey, kNow, "face")) << kNow
                                                  << QStringLiteral("AuthFailure.SignatureFailure");
    // A signer that takes the local date in UTC+8 signs 08:13 on the 15th with the 15th.
    Tc3Headers localDate = good;
    localDate.authorization.replace("2023-11-14", "2023-11-15");
    QTest::newRow("scope-date-not-utc") << Tc3Request(kTc3Body, localDate) << kNow << QStringLiteral("AuthFailure.SignatureFailure");

    QTest::newRow("timestamp-300s-old") << Tc3Request(kTc3Body, good) << kNow + 300 << QString();
    QTest::newRow("timestamp-301s-old") << Tc3Request(kTc3Body, good) << kNow + 301 << QStringLiteral("AuthFailure.SignatureExpire");
    QTest::newRow("timestamp-301s-ahead") << Tc3Request(kTc3Body, good) << kNow - 301 << QStringLiteral("AuthFailure.SignatureExpire");
    QTest::newRow("unknown-secret-id") << Tc3Request(kTc3Body, Tc3Sign(kTc3Body, kDemo.secretKey, kNow, "iai", QStringLiteral("AKIDUNKNOWN")))
                                       << kNow << QStringLiteral("AuthFailure.SecretIdNotFound");

    EmulatorRequest twice = Tc3Request(kTc3Body, good);
    // The second header repeats the first exactly; being sent twice is enough for a refusal, even
    // when both values are right.
    twice.headers.append({"authorization", good.authorization});
    QTest::newRow("authorization-sent-twice") << twice << kNow << QStringLiteral("AuthFailure.InvalidAuthorization");
    // mid(16) cuts off "TC3-HMAC-SHA256 " with its blank. The request must still be reported as
    // the Tc3 scheme, so an unfamiliar algorithm name does not turn it into a parameter request.
    QTest::newRow("authorization-other-algorithm") << Tc3Request(kTc3Body, {good.timestamp, "HMAC-SHA256 " + good.authorization.mid(16)}) << kNow
                                                   << QStringLiteral("AuthFailure.InvalidAuthorization");
    EmulatorRequest noTimestamp = Tc3Request(kTc3Body, good);
    // Index 4 is the timestamp in the list that Tc3Request builds. Adding a header before it would
    // make this line remove another one.
    noTimestamp.headers.removeAt(4);
    QTest::newRow("no-timestamp-header") << noTimestamp << kNow << QStringLiteral("MissingParameter");
    // Signed correctly, so the request gets past the signature check and fails only when the body
    // is parsed.
    QTest::newRow("body-not-json") << Tc3Request("urlA=x", Tc3Sign("urlA=x")) << kNow << QStringLiteral("InvalidParameter");
    const QByteArray noUrlB = R"({"urlA":"https://img.example/a.jpg"})";
    QTest::newRow("url-b-missing") << Tc3Request(noUrlB, Tc3Sign(noUrlB)) << kNow << QStringLiteral("MissingParameter");
    QTest::newRow("unknown-action") << Tc3Request(kTc3Body, good, kHost.toUtf8(), "application/json", "DetectFace") << kNow
                                    << QStringLiteral("InvalidAction");
}

void tst_EmulatorVerify::tc3()
{
    QFETCH(EmulatorRequest, request);
    QFETCH(qint64, now);
    QFETCH(QString, errorCode);

    // No rules are passed: unlike the parameter signature, TC3 is accepted by default.
    const EmulatorVerdict verdict = VerifyCloudRequest(request, {kDemo, kSecond}, now);
    QCOMPARE(verdict.scheme, EmulatorScheme::Tc3);
    QCOMPARE(verdict.errorCode, errorCode);
    QCOMPARE(verdict.accepted, errorCode.isEmpty());
    if (verdict.accepted) {
        QCOMPARE(verdict.action, QStringLiteral("CompareFace"));
        QCOMPARE(verdict.imageUrls, (QStringList{kUrlA, kUrlB}));
    }
}

// Rows for the older token scheme, which answers with a number: 0 means accepted, and each kind of
// refusal has its own code.
void tst_EmulatorVerify::legacy_data()
{
    QTest::addColumn<EmulatorRequest>("request");
    QTest::addColumn<qint64>("now");
    QTest::addColumn<int>("code");

    // Ten days after kNow (10 x 86400 s), giving 1700864000.
    const qint64 expiry = kNow + 864000;
    const QByteArray good = MakeLegacyToken(kDemo.appId, kDemo.secretId, kDemo.secretKey, expiry, kNow);
    // Computed with Python's hmac and base64 modules from the published method.
    QTest::newRow("independent-golden-token")
        << LegacyRequest("zpmFz6f4HFQUvod+hSdOwYNh83FhPTEyNTAwMDAwMDAmaz1BS0lERU1VTEFUT1IwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwJmU9MTcwMDg2NDAwMCZ0PTE3"
                         "MDAwMDAwMDAmcj00MjQy",
                         kLegacyBody)
        << kNow << 0;
    QTest::newRow("signed-correctly") << LegacyRequest(good, kLegacyBody) << kNow << 0;
    // The appid is a JSON number here and a string in kLegacyBody; both forms must be understood.
    QTest::newRow("second-credential-set")
        << LegacyRequest(MakeLegacyToken(kSecond.appId, kSecond.secretId, kSecond.secretKey, expiry, kNow),
                         R"({"appid":1250000001,"urlA":"https://img.example/a.jpg","urlB":"https://img.example/b.jpg"})")
        << kNow << 0;
    // This form names no appid and is still accepted, so a body without one is not refused for
    // lacking it.
    QTest::newRow("body-is-a-form") << LegacyRequest(good, "urlA=https%3A%2F%2Fimg.example%2Fa.jpg&urlB=https%3A%2F%2Fimg.example%2Fb.jpg") << kNow << 0;
    // The token is good up to the second before its expiry. The "expired" row runs at exactly the
    // expiry and gets 9.
    QTest::newRow("expires-next-second") << LegacyRequest(good, kLegacyBody) << expiry - 1 << 0;

    QTest::newRow("wrong-key") << LegacyRequest(MakeLegacyToken(kDemo.appId, kDemo.secretId, TestSecrets::WrongKey(), expiry, kNow), kLegacyBody)
                               << kNow << 14;
    // The token signs its own plain text, not the body: alter a byte of the text it carries.
    QByteArray decoded = QByteArray::fromBase64(good);
    // This must match the text MakeLegacyToken writes. If its "r" value changed, nothing would be
    // replaced, the token would stay valid and the row would fail with 0 in place of 14.
    decoded.replace("&r=1234", "&r=1235");
    QTest::newRow("one-token-byte-altered") << LegacyRequest(decoded.toBase64(), kLegacyBody) << kNow << 14;
    QTest::newRow("expired") << LegacyRequest(good, kLegacyBody) << expiry << 9;
    QTest::newRow("unknown-app-id") << LegacyRequest(MakeLegacyToken(QStringLiteral("1259999999"), kDemo.secretId, kDemo.secretKey, expiry, kNow), kLegacyBody)
                                    << kNow << 10;
    QTest::newRow("unknown-secret-id")
        << LegacyRequest(MakeLegacyToken(kDemo.appId, QStringLiteral("AKIDUNKNOWN"), kDemo.secretKey, expiry, kNow), kLegacyBody) << kNow << 11;
    // Both ids are known and the token is signed with the key that belongs to its secret id, but
    // the two ids come from different accounts, which has a code of its own.
    QTest::newRow("secret-id-of-another-app")
        << LegacyRequest(MakeLegacyToken(kDemo.appId, kSecond.secretId, kSecond.secretKey, expiry, kNow), kLegacyBody) << kNow << 12;
    QTest::newRow("empty-authorization") << LegacyRequest(QByteArray(), kLegacyBody) << kNow << 4;
    QTest::newRow("authorization-not-base64") << LegacyRequest("not base64 at all!", kLegacyBody) << kNow << 5;
    // Being valid base64 is not enough: these 20 bytes decode, but hold none of the fields a token
    // needs, so the code is the same as for text that does not decode.
    QTest::newRow("authorization-digest-only") << LegacyRequest(QByteArray(20, 'x').toBase64(), kLegacyBody) << kNow << 5;
    // The token is valid for the demo account while the body names the second one. Both are known,
    // so the refusal is about the disagreement between them.
    QTest::newRow("body-names-another-app")
        << LegacyRequest(good, R"({"appid":"1250000001","urlA":"https://img.example/a.jpg","urlB":"https://img.example/b.jpg"})") << kNow << 6;
    QTest::newRow("body-without-urls") << LegacyRequest(good, R"({"appid":"1250000000"})") << kNow << -1300;
}

void tst_EmulatorVerify::legacy()
{
    QFETCH(EmulatorRequest, request);
    QFETCH(qint64, now);
    QFETCH(int, code);

    // Both accounts are known to the verifier in every row, which the rows with mixed ids depend
    // on.
    const EmulatorVerdict verdict = VerifyLegacyRequest(request, {kDemo, kSecond}, now);
    QCOMPARE(verdict.scheme, EmulatorScheme::Legacy);
    QCOMPARE(verdict.legacyCode, code);
    QCOMPARE(verdict.accepted, code == 0);
    if (verdict.accepted)
        QCOMPARE(verdict.imageUrls, (QStringList{kUrlA, kUrlB}));
}

void tst_EmulatorVerify::hostWithoutPort_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QString>("host");
    QTest::newRow("name") << QByteArray("iai.tencentcloudapi.com") << QStringLiteral("iai.tencentcloudapi.com");
    QTest::newRow("name-and-port") << QByteArray("127.0.0.1:8443") << QStringLiteral("127.0.0.1");
    // The brackets are kept and only the port behind them is dropped. In the bare address of the
    // next row the last colon belongs to the address, so nothing may be cut.
    QTest::newRow("v6-bracketed-with-port") << QByteArray("[::1]:8443") << QStringLiteral("[::1]");
    QTest::newRow("v6-bare") << QByteArray("::1") << QStringLiteral("::1");
}

void tst_EmulatorVerify::hostWithoutPort()
{
    QFETCH(QByteArray, header);
    QFETCH(QString, host);
    QCOMPARE(HostWithoutPort(header), host);
}

// Outcome words come from an image url's last path segment or its "outcome" query values,
// and only as words of their own: never from the host, an earlier path segment, another
// query parameter, the fragment, or the inside of a longer name.
void tst_EmulatorVerify::outcomeWordPlaces_data()
{
    // The expected outcome has three independent parts: a word, a hang flag and a delay. An empty
    // word means that no named outcome was chosen, though a hang or a delay may still apply.
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("word");
    QTest::addColumn<bool>("hang");
    QTest::addColumn<int>("delayMs");

    // Qt Test stores a plain string literal as a QString, so these literals fit the QString
    // columns.
    QTest::newRow("last-segment") << "https://img.example/faces/noface.jpg" << QString() << "noface" << false << 0;
    QTest::newRow("upper-case") << "https://img.example/NoFace.JPG" << QString() << "noface" << false << 0;
    // Dashes separate words, and "slow" takes the number after it: "slow-400" gives a delay of 400
    // ms. "hang" sets its flag, "hank" matches nothing, and the word stays empty.
    QTest::newRow("joined-by-dashes") << "https://img.example/hank-slow-400-hang.jpg" << QString() << "" << true << 400;
    QTest::newRow("region-in-host") << "https://bucket.cos.ap-shanghai.myqcloud.com/a.jpg" << QString() << "" << false << 0;
    QTest::newRow("word-is-host") << "https://hang.example/noface" << QString() << "noface" << false << 0;
    // "zhang" and "shanghai" both contain "hang", so a plain substring search would make this row
    // hang.
    QTest::newRow("inside-a-name") << "https://img.example/zhang-shanghai-holder.jpg" << QString() << "" << false << 0;
    QTest::newRow("earlier-segment") << "https://img.example/hang/noface/a.jpg" << QString() << "" << false << 0;
    QTest::newRow("query-outcome") << "https://img.example/a.jpg?outcome=hang" << QString() << "" << true << 0;
    // Both "outcome" values count: the first gives the 300 ms delay and the second the word.
    QTest::newRow("query-outcome-repeated") << "https://img.example/a.jpg?x=1&outcome=slow-300&outcome=ratelimit"
                                            << QString() << "ratelimit" << false << 300;
    QTest::newRow("other-query-parameter") << "https://img.example/a.jpg?note=noface&hang=1" << QString() << "" << false << 0;
    QTest::newRow("fragment") << "https://img.example/a.jpg#hang-noface" << QString() << "" << false << 0;
    // "ratelimit" stands first in the name, yet "noface" is expected, so the order in the url does
    // not decide between two words.
    QTest::newRow("first-in-table-wins") << "https://img.example/ratelimit-noface.jpg" << QString() << "noface" << false << 0;
    // For text that is not a full url the last path segment is still read, but the query is not:
    // "slow-20" leaves the delay at 0.
    QTest::newRow("not-a-url") << "faces/hang/noface.jpg?outcome=slow-20" << QString() << "noface" << false << 0;
    // The url carries no outcome here; both parts come from the scenario text, where a blank
    // separates the words.
    QTest::newRow("scenario") << "https://img.example/a.jpg" << "slow-50 noface" << "noface" << false << 50;
}

void tst_EmulatorVerify::outcomeWordPlaces()
{
    QFETCH(QString, url);
    QFETCH(QString, scenario);
    QFETCH(QString, word);
    QFETCH(bool, hang);
    QFETCH(int, delayMs);

    // The tested url comes second, behind one without any outcome word, so a function that looked
    // only at the first image would fail these rows.
    const EmulatorOutcome outcome = ChooseOutcome({QStringLiteral("https://img.example/plain.jpg"), url}, scenario);
    QCOMPARE(outcome.word, word);
    QCOMPARE(outcome.hang, hang);
    QCOMPARE(outcome.delayMs, delayMs);
}

// Runs the tests under QCoreApplication, so no display is needed. The .moc include must follow
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_EmulatorVerify)
#include "tst_emulatorverify.moc"
