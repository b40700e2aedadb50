// SPDX-License-Identifier: MIT
// Signing costs, each beside its floor: the same hashing done the plainest way.
#include "api/credentialstore.h"
#include "signing/hashes.h"
#include "signing/legacyauthorization.h"
#include "signing/qparasigner.h"
#include "signing/qtc3signer.h"

#include <benchmark/benchmark.h>

namespace {

ParaList Params(int count)
{
    ParaList params;
    for (int i = 0; i < count; ++i)
        params.append({QStringLiteral("Key%1").arg(i), QStringLiteral("https://img.example/%1.jpg").arg(i)});
    return params;
}

void Credentials()
{
    CredentialStore::Store(QStringLiteral("1250000000"), QStringLiteral("AKIDbench"), QStringLiteral("bench-key"), true);
}

void BM_ParaSign(benchmark::State& state)
{
    Credentials();
    const ParaList params = Params(int(state.range(0)));
    for (auto _ : state) {
        QParaSigner signer(params);
        signer.SetEndpoint(QStringLiteral("iai.tencentcloudapi.com"));
        signer.Sign();
        benchmark::DoNotOptimize(signer.params);
    }
}
BENCHMARK(BM_ParaSign)->Arg(5)->Arg(50);

// Floor: one HMAC-SHA256 over a string to sign of the same length.
void BM_ParaSignFloor(benchmark::State& state)
{
    QParaSigner signer(Params(int(state.range(0))));
    signer.SetEndpoint(QStringLiteral("iai.tencentcloudapi.com"));
    const QByteArray text = signer.StringToSign(signer.CanonicalQuery()).toUtf8();
    const QByteArray key("bench-key");
    for (auto _ : state)
        benchmark::DoNotOptimize(HmacSha256(text, key));
}
BENCHMARK(BM_ParaSignFloor)->Arg(5)->Arg(50);

void BM_Tc3Sign(benchmark::State& state)
{
    Credentials();
    Tc3Request request;
    request.headers.insert(QStringLiteral("content-type"), QStringLiteral("application/json"));
    request.headers.insert(QStringLiteral("host"), QStringLiteral("iai.tencentcloudapi.com"));
    request.payload = QString(int(state.range(0)), QLatin1Char('x'));
    request.service = QStringLiteral("iai");
    for (auto _ : state) {
        QTc3Signer signer;
        signer = request;
        signer.BuildAuthorization();
        benchmark::DoNotOptimize(signer.authorization);
    }
}
BENCHMARK(BM_Tc3Sign)->Arg(0)->Arg(1024)->Arg(64 * 1024);

// Floor: the payload hash alone, which every TC3 signature must compute.
void BM_Tc3SignFloor(benchmark::State& state)
{
    const QByteArray payload(int(state.range(0)), 'x');
    for (auto _ : state)
        benchmark::DoNotOptimize(Sha256Digest(payload));
}
BENCHMARK(BM_Tc3SignFloor)->Arg(0)->Arg(1024)->Arg(64 * 1024);

void BM_LegacyToken(benchmark::State& state)
{
    Credentials();
    for (auto _ : state)
        benchmark::DoNotOptimize(MakeLegacyAuthorization(1));
}
BENCHMARK(BM_LegacyToken);

// Floor: HMAC-SHA1 and Base64 of a plain text of the same form.
void BM_LegacyTokenFloor(benchmark::State& state)
{
    const QByteArray plain("a=1250000000&k=AKIDbench&e=1767000000&t=1766136000&r=12345");
    for (auto _ : state)
        benchmark::DoNotOptimize(SignLegacyPlainText(plain, "bench-key"));
}
BENCHMARK(BM_LegacyTokenFloor);

} // namespace

BENCHMARK_MAIN();
