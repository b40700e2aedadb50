// SPDX-License-Identifier: MIT
// One liveness check round trip against the emulator on loopback, beside its floor:
// the same signed request posted by a plain HTTP client on one kept connection.
#include "api/credentialstore.h"
#include "faceemulator.h"
#include "testpki.h"
#include "workers/qtencentlivechkthread.h"
#include "workers/servicehosts.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>
#include <httplib.h>

namespace {

// Points at a local of main, set after Start succeeds and before any benchmark runs, so it must
// not be used once main returns.
FaceEmulator* emulator = nullptr;

void BM_LiveCheckRoundTrip(benchmark::State& state)
{
    QString message;
    double score = 0;
    for (auto _ : state) {
        const int result = QTencentLiveChkThread::Instance()->RunAndWait(
            QStringLiteral("https://img.example/bench.jpg"), message, score);
        // SkipWithError also ends the range-for loop, so one nonzero result stops this benchmark.
        if (result != 0)
            state.SkipWithError("the check failed");
    }
}
// MinTime is in seconds: at 20 ms per round trip, 2.0 gives roughly 100 iterations.
BENCHMARK(BM_LiveCheckRoundTrip)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_RoundTripFloor(benchmark::State& state)
{
    httplib::SSLClient client("127.0.0.1", emulator->HttpsPort());
    const std::string ca = emulator->CaCertPem().toStdString();
    // The BIO reads the bytes of ca in place, so ca must outlive it.
    BIO* bio = BIO_new_mem_buf(ca.data(), int(ca.size()));
    X509_STORE* store = X509_STORE_new();
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    X509_STORE_add_cert(store, cert);
    // The store holds its own reference to the certificate, so this one can be released.
    X509_free(cert);
    BIO_free(bio);
    // The client takes ownership of the store; freeing it here as well would be a double free.
    client.set_ca_cert_store(store);
    client.enable_server_certificate_verification(true);
    // Only the first request pays for the TLS handshake while the connection stays open.
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    for (auto _ : state) {
        auto reply = client.Post("/", "Action=DetectLiveFace", "application/x-www-form-urlencoded");
        // False only when the transport fails; an HTTP error status still counts as a reply.
        if (!reply)
            state.SkipWithError("no reply");
    }
}
BENCHMARK(BM_RoundTripFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    FaceEmulator::Options options;
    options.http = false;
    FaceEmulator server(options);
    if (!server.Start())
        return 1;
    emulator = &server;
    // Trust, credential and host are all set before the benchmarks run, since the live check is
    // given only a URL.
    TestPki::TrustInQt(server.CaCertPem());
    const EmulatorCredential c = FaceEmulator::DefaultCredential();
    CredentialStore::Store(c.appId, c.secretId, c.secretKey, true);
    ServiceHosts::Configure(server.CloudHost(), QString(), false, 10000);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    server.Stop();
    return 0;
}
