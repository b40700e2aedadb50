// SPDX-License-Identifier: MIT
// Each signer, one signature per iteration, on the requests the workers sign, beside its
// floor: the HMAC and SHA-256 computations the signature cannot do without, made straight
// with OpenSSL's EVP interface on inputs of the same lengths. Rows run over the length of
// the image URLs: a short one, a long presigned one and one that makes a 64 KiB TC3 body.
#include "call/credentialstore.h"
#include "signing/legacyauthorization.h"
#include "signing/qparasigner.h"
#include "signing/qtc3signer.h"
#include "workers/cloudform.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <string>

namespace {

const QString host = QStringLiteral("iai.tencentcloudapi.com");
// These lengths also end the benchmark names, as in url:1024. Two URLs of 32768 characters give
// 65536 characters of a comparison's body, before the JSON around them.
const int urlLengths[] = {32, 1024, 32 * 1024};

// Made-up credentials of the real ones' lengths (36 and 32 characters).
Credentials BenchCredentials()
{
    return {QStringLiteral("1250000000"), QStringLiteral("AKIDBENCH000000000000000000000000000"),
            QStringLiteral("bench-secret-key-000000000000000")};
}

// No signer here is handed credentials, so the store has to be filled before one runs. main does
// it ahead of the registrations, which already build signers, and each signer benchmark repeats it
// ahead of its timed loop.
void StoreCredentials()
{
    const Credentials c = BenchCredentials();
    CredentialStore::Store(c.appId, c.secretId, c.secretKey, true);
}

// Pads the path with 'p' until the URL has the asked length: head is 20 characters and tail 5, so
// 32 gets 7 of them. Below 25 qMax stops at zero and the URL stays 25 long. The name keeps the two
// URLs of one request apart.
QString Url(int length, char name)
{
    const QString head = QStringLiteral("https://img.example/");
    const QString tail = QStringLiteral("%1.jpg").arg(QLatin1Char(name));
    return head + QString(qMax(0, length - head.size() - tail.size()), QLatin1Char('p')) + tail;
}

// The parameter lists the two form-signed workers hand to the signer, in their order.
QRqstParaList FormParams(const QString& action, const QRqstParaList& leading)
{
    CloudForm form(action);
    QNetworkRequest request;
    form.Prepare(request);
    return form.Params(leading);
}

QRqstParaList CompareFaceParams(int urlLength)
{
    return FormParams(QStringLiteral("CompareFace"),
                      {{QStringLiteral("UrlA"), Url(urlLength, 'a')}, {QStringLiteral("UrlB"), Url(urlLength, 'b')}});
}

QRqstParaList DetectLiveFaceParams(int urlLength)
{
    return FormParams(QStringLiteral("DetectLiveFace"), {{QStringLiteral("Url"), Url(urlLength, 'l')}});
}

// The TC3 comparison worker's request: its indented JSON body and two signed headers.
Tc3Request CompareFaceTc3(int urlLength)
{
    QJsonObject body{{QStringLiteral("urlA"), Url(urlLength, 'a')}, {QStringLiteral("urlB"), Url(urlLength, 'b')}};
    Tc3Request request;
    request.headers.insert(QStringLiteral("content-type"), QStringLiteral("application/json"));
    request.headers.insert(QStringLiteral("host"), host);
    request.payload = QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Indented));
    // The service is the first label of the host: the first dot is at index 3, which leaves "iai".
    request.service = host.left(host.indexOf(QLatin1Char('.')));
    return request;
}

// OpenSSL's HMAC and SHA-256, fetched once as a caller that signs often would.
struct Evp
{
    // Members are initialised in the order they are declared, so mac has to stay above context,
    // which is made from it.
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);

    Evp() = default;
    // The struct owns three raw handles and its destructor frees them, so a copy would free each a
    // second time.
    Evp(const Evp&) = delete;
    Evp& operator=(const Evp&) = delete;
    ~Evp()
    {
        EVP_MD_free(sha256);
        EVP_MAC_CTX_free(context);
        EVP_MAC_free(mac);
    }

    // Computes one HMAC on the shared context. Each init sets digest and key afresh, so calls with
    // different keys can follow one another. The first failing step ends the && chain and gives
    // false. out needs room for EVP_MAX_MD_SIZE bytes; SHA-256 fills 32 of them, SHA-1 20.
    bool Hmac(const char* digest, const unsigned char* key, size_t keyLength, const std::string& data, unsigned char* out)
    {
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
                                     OSSL_PARAM_construct_end()};
        size_t length = 0;
        return EVP_MAC_init(context, key, keyLength, params)
               && EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(data.data()), data.size())
               && EVP_MAC_final(context, out, &length, EVP_MAX_MD_SIZE);
    }

    bool Sha256(const std::string& data, unsigned char* out)
    {
        unsigned int length = 0;
        return EVP_Digest(data.data(), data.size(), out, &length, sha256, nullptr);
    }
};

// The time of a hash depends on how much it reads, not on the text, so filler of the right length
// costs as much as the signer's real input.
std::string Bytes(size_t length)
{
    return std::string(length, 'x');
}

const unsigned char* Raw(const std::string& bytes)
{
    return reinterpret_cast<const unsigned char*>(bytes.data());
}

// Registers a signer benchmark and its floor under names that differ by the prefix "floor:" alone;
// bench_report pairs the two by it. Parameters and lengths are worked out here, once, and stay out
// of the timing.
void RegisterParaSign(const char* action, QRqstParaList (*make)(int), int urlLength)
{
    const std::string name = std::string("QParaSigner/") + action + "/url:" + std::to_string(urlLength);
    const QRqstParaList params = make(urlLength);
    // The text the signer hashes: the canonical query with the three parameters it adds.
    QParaSigner shape(params);
    shape.SetEndpoint(host);
    for (auto& pair : shape.params) {
        if (pair.first == QLatin1String("SecretId"))
            pair.second = BenchCredentials().secretId;
    }
    // Only the length of these values reaches the floor, so the nonce can be a constant: it adds 5
    // bytes, the current time in seconds 10.
    shape.params.append({QStringLiteral("Timestamp"), QString::number(QDateTime::currentSecsSinceEpoch())});
    shape.params.append({QStringLiteral("Nonce"), QStringLiteral("12345")});
    const size_t textLength = size_t(shape.StringToSign(shape.CanonicalQuery()).toUtf8().size());
    const size_t keyLength = size_t(BenchCredentials().secretKey.toUtf8().size());

    // The lambda runs from RunSpecifiedBenchmarks, after this function has returned, so it
    // captures by value.
    benchmark::RegisterBenchmark(name.c_str(), [params, textLength](benchmark::State& state) {
        StoreCredentials();
        for (auto _ : state) {
            // A new signer per iteration, so that each one starts from the unsigned list; its
            // construction and SetEndpoint are timed with Sign.
            QParaSigner signer(params);
            signer.SetEndpoint(host);
            signer.Sign();
            benchmark::DoNotOptimize(signer.params);
        }
        state.counters["input_bytes"] = double(textLength);
    });
    // One HMAC-SHA256 of the string to sign.
    benchmark::RegisterBenchmark(("floor:" + name).c_str(), [textLength, keyLength](benchmark::State& state) {
        Evp evp;
        const std::string key = Bytes(keyLength);
        const std::string text = Bytes(textLength);
        unsigned char out[EVP_MAX_MD_SIZE];
        for (auto _ : state) {
            if (!evp.Hmac("SHA256", Raw(key), key.size(), text, out))
                state.SkipWithError("HMAC failed");
            benchmark::DoNotOptimize(out);
        }
        state.counters["input_bytes"] = double(textLength);
    });
}

void RegisterTc3(int urlLength)
{
    const std::string name = "QTc3Signer/CompareFace/url:" + std::to_string(urlLength);
    const Tc3Request request = CompareFaceTc3(urlLength);
    StoreCredentials();
    QTc3Signer shape;
    shape = request;
    const QString canonical = shape.BuildCanonicalRequest();
    // Made from the canonical request just built, so the two calls cannot change places; both
    // texts serve only for their lengths.
    const QString stringToSign = shape.BuildStringToSign(canonical);
    const size_t payloadLength = size_t(request.payload.toUtf8().size());
    const size_t canonicalLength = size_t(canonical.toUtf8().size());
    const size_t stringToSignLength = size_t(stringToSign.toUtf8().size());
    const size_t dateLength = size_t(shape.date.toUtf8().size());
    const size_t serviceLength = size_t(request.service.toUtf8().size());
    // The first key of the TC3 chain is the secret key behind the three characters "TC3": 3 + 32 =
    // 35 bytes.
    const size_t keyLength = 3 + size_t(BenchCredentials().secretKey.toUtf8().size());

    benchmark::RegisterBenchmark(name.c_str(), [request, payloadLength](benchmark::State& state) {
        StoreCredentials();
        for (auto _ : state) {
            QTc3Signer signer;
            signer = request;
            signer.BuildAuthorization();
            benchmark::DoNotOptimize(signer.authorization);
        }
        // Only the body is counted here, not the canonical request or the string to sign, though
        // the floor hashes those as well.
        state.counters["input_bytes"] = double(payloadLength);
    });
    // The two digests (body, canonical request) and the four-step HMAC key chain.
    benchmark::RegisterBenchmark(("floor:" + name).c_str(), [=](benchmark::State& state) {
        Evp evp;
        const std::string payload = Bytes(payloadLength);
        const std::string canonicalText = Bytes(canonicalLength);
        const std::string stringToSignText = Bytes(stringToSignLength);
        const std::string secret = Bytes(keyLength);
        const std::string date = Bytes(dateLength);
        const std::string service = Bytes(serviceLength);
        const std::string terminator = "tc3_request";
        unsigned char digest[EVP_MAX_MD_SIZE];
        // The chain swaps between key and next, so no step writes over the key it is reading: date
        // into key, service into next, terminator into key, and the signature ends in next.
        unsigned char key[EVP_MAX_MD_SIZE];
        unsigned char next[EVP_MAX_MD_SIZE];
        for (auto _ : state) {
            // Each step keys the next with the 32 bytes before it.
            const bool ok = evp.Sha256(payload, digest) && evp.Sha256(canonicalText, digest)
                            && evp.Hmac("SHA256", Raw(secret), secret.size(), date, key)
                            && evp.Hmac("SHA256", key, 32, service, next) && evp.Hmac("SHA256", next, 32, terminator, key)
                            && evp.Hmac("SHA256", key, 32, stringToSignText, next);
            if (!ok)
                state.SkipWithError("hashing failed");
            benchmark::DoNotOptimize(next);
        }
        state.counters["input_bytes"] = double(payloadLength);
    });
}

void RegisterLegacy()
{
    const Credentials credentials = BenchCredentials();
    // The time, 1 and 12345 only serve to give the plain text a length; its bytes are not kept.
    const size_t textLength = size_t(LegacyPlainText(credentials, QDateTime::currentSecsSinceEpoch(), 1, 12345).size());
    const size_t keyLength = size_t(credentials.secretKey.toUtf8().size());
    benchmark::RegisterBenchmark("MakeLegacyAuthorization", [textLength](benchmark::State& state) {
        StoreCredentials();
        for (auto _ : state)
            benchmark::DoNotOptimize(MakeLegacyAuthorization(1));
        state.counters["input_bytes"] = double(textLength);
    });
    // One HMAC-SHA1 of the plain text.
    benchmark::RegisterBenchmark("floor:MakeLegacyAuthorization", [textLength, keyLength](benchmark::State& state) {
        Evp evp;
        const std::string key = Bytes(keyLength);
        const std::string text = Bytes(textLength);
        unsigned char out[EVP_MAX_MD_SIZE];
        for (auto _ : state) {
            if (!evp.Hmac("SHA1", Raw(key), key.size(), text, out))
                state.SkipWithError("HMAC failed");
            benchmark::DoNotOptimize(out);
        }
        state.counters["input_bytes"] = double(textLength);
    });
}

} // namespace

int main(int argc, char** argv)
{
    StoreCredentials();
    for (int length : urlLengths) {
        RegisterParaSign("CompareFace", CompareFaceParams, length);
        RegisterParaSign("DetectLiveFace", DetectLiveFaceParams, length);
    }
    for (int length : urlLengths)
        RegisterTc3(length);
    RegisterLegacy();

    // Initialize takes the library's own flags out of argv; whatever is left over counts as a
    // mistake and ends the program with 1 before a benchmark runs.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
