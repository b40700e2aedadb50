// SPDX-License-Identifier: MIT
// The connection under each kind of exported check: a kept connection the server or a
// box on the way ends between two calls, a server restarted between two calls, a server
// that closes without answering, and TLS peers that must be refused before any request
// is sent. Every check goes through a relay, so a kept connection can go stale unseen.
#include "vaviradur.h"

#include "faulthandlers.h"
#include "forgetfulrelay.h"
#include "support/underwine.h"
#include "support/workerkinds.h"
#include "support/testtransport.h"
#include "support/loopbackserver.h"
#include "support/recordinglog.h"
#include "support/testsecrets.h"
#include "testpki.h"

#include <QElapsedTimer>
#include <QNetworkReply>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

constexpr int kLimitMs = 1500;
constexpr int kMarginMs = 1000;

struct Outcome
{
    EN_VAVirAdur_RSLT result = RSLT_OK;
    QString message;
    double score = -1;
    qint64 elapsedMs = 0;
};

Outcome Call(WorkerKind kind)
{
    Outcome o;
    o.message = QStringLiteral("stale");
    QElapsedTimer clock;
    clock.start();
    o.result = CheckOf(kind)(RequestOf(kind), o.message, o.score);
    o.elapsedMs = clock.elapsed();
    return o;
}

void AddKindRows(const char* const* cases, int count)
{
    for (const WorkerKind kind : ExportedKinds()) {
        for (int i = 0; i < count; ++i)
            QTest::newRow(qPrintable(NameOf(kind) + QLatin1Char('-') + QLatin1String(cases[i]))) << kind << QString::fromLatin1(cases[i]);
    }
}

} // namespace

class tst_FaultConnections : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void keptConnectionLostBetweenCalls_data();
    void keptConnectionLostBetweenCalls();
    void closedWithoutAnswer_data();
    void closedWithoutAnswer();
    void refusedPeerNeverReachesHandler_data();
    void refusedPeerNeverReachesHandler();

private:
    LoopbackServer server{&TestCertificates::Trusted().server};
    std::unique_ptr<ForgetfulRelay> relay;
    RecordingLog log;
};

void tst_FaultConnections::initTestCase()
{
    TestTransport::Select();
    QVERIFY(server.Start());
    relay = std::make_unique<ForgetfulRelay>(server.Port());
    QVERIFY(relay->Start());
    QCOMPARE(KX_ConfigureTencentFaceApp(relay->HostPort(), relay->HostPort(), false, kLimitMs), RSLT_OK);
    const TestSecrets::Credential& credential = TestSecrets::Of(TestSecrets::Set::Alpha);
    KX_InitTencentFaceApp(credential.appId, credential.secretId, credential.secretKey, false);
}

void tst_FaultConnections::init()
{
    server.SetReply(200, successReply);
}

void tst_FaultConnections::cleanup()
{
    server.SetReply(200, successReply);
    server.ClearRecords();
    log.Clear();
}

void tst_FaultConnections::keptConnectionLostBetweenCalls_data()
{
    QTest::addColumn<WorkerKind>("kind");
    QTest::addColumn<QString>("loss");
    static const char* const losses[] = {
        "fin-noticed", // closed while idle, long enough before the next call for the client to see it
        "fin-in-flight", // closed just as the next call starts
        "reset-noticed",
        "reset-in-flight",
        "server-restarted",
        "forgotten-on-the-way", // the relay dropped it unseen: the request meets a reset
    };
    AddKindRows(losses, int(std::size(losses)));
}

// The next call still succeeds, on a fresh connection, and reaches the handler once.
void tst_FaultConnections::keptConnectionLostBetweenCalls()
{
    QFETCH(WorkerKind, kind);
    QFETCH(QString, loss);
    QCOMPARE(Call(kind).result, RSLT_OK);
    const int keptPort = server.Requests().last().remotePort;
    server.ClearRecords();
    log.Clear();

    if (loss == QLatin1String("server-restarted")) {
        const int port = server.Port();
        server.Stop();
        QVERIFY(server.Start(port));
    } else if (loss == QLatin1String("forgotten-on-the-way")) {
        if (!TestTransport::IsCurl() && UnderWine())
            QSKIP("Wine's sockets give Qt's own stack UnknownNetworkError for a reset kept connection, "
                  "where Windows and Linux give RemoteHostClosedError, on which Qt sends again");
        relay->ForgetConnections();
    } else {
        FaultHandlers::CloseKeptConnections(server.Port(), loss.startsWith(QLatin1String("reset")));
    }
    if (loss.endsWith(QLatin1String("noticed")) || loss == QLatin1String("server-restarted"))
        QTest::qWait(200);

    const Outcome next = Call(kind);
    QCOMPARE(next.result, RSLT_OK);
    QCOMPARE(next.message, QString::fromLatin1(successReply));
    QCOMPARE(next.score, 88.0);
    QVERIFY2(next.elapsedMs <= kLimitMs + kMarginMs, qPrintable(QStringLiteral("returned after %1 ms").arg(next.elapsedMs)));
    QCOMPARE(server.Requests().size(), 1);
    QVERIFY(server.Requests().first().remotePort != keptPort);
    QCOMPARE(log.Matching(QStringLiteral("人脸比对网络请求返回码")).size(), 1);
    QCOMPARE(log.Matching(QStringLiteral("人脸比对网络请求返回码0,网络状态码：200")).size(), 1);
}

void tst_FaultConnections::closedWithoutAnswer_data()
{
    QTest::addColumn<WorkerKind>("kind");
    QTest::addColumn<QString>("connection");
    static const char* const connections[] = {"fresh", "kept"};
    AddKindRows(connections, int(std::size(connections)));
}

// The server read the request and closed without a byte of answer. On a connection
// made for the request it may have acted on it: sent once. On a kept connection this
// looks like an idle close crossing the request, which is sent once more on a fresh
// connection. Either way the call fails at once, and the intake line names the closed
// connection (on Qt's own stack: the resend it was refused, ContentReSendError).
void tst_FaultConnections::closedWithoutAnswer()
{
    QFETCH(WorkerKind, kind);
    QFETCH(QString, connection);
    const bool kept = connection == QLatin1String("kept");
    if (kept) {
        QCOMPARE(Call(kind).result, RSLT_OK);
    } else {
        const int port = server.Port();
        server.Stop();
        QVERIFY(server.Start(port));
        QTest::qWait(100);
    }
    server.ClearRecords();
    log.Clear();
    server.SetHandler(FaultHandlers::CloseWithoutAnswer());

    const Outcome o = Call(kind);
    QCOMPARE(o.result, RSLT_FAILED);
    QCOMPARE(o.message, QString());
    QCOMPARE(o.score, 0.0);
    QVERIFY2(o.elapsedMs <= kLimitMs + kMarginMs, qPrintable(QStringLiteral("returned after %1 ms").arg(o.elapsedMs)));
    const auto sent = server.Requests();
    QCOMPARE(sent.size(), kept ? 2 : 1);
    if (kept)
        QVERIFY(sent.at(0).remotePort != sent.at(1).remotePort);
    const auto intake = log.Matching(QStringLiteral("人脸比对网络请求返回码"));
    QCOMPARE(intake.size(), 1);
    const QNetworkReply::NetworkError reported =
        TestTransport::IsCurl() ? QNetworkReply::RemoteHostClosedError : QNetworkReply::ContentReSendError;
    QVERIFY2(intake.first().first.endsWith(QStringLiteral("返回码%1,网络状态码：0").arg(int(reported))),
             qPrintable(intake.first().first));

    server.SetReply(200, successReply);
    QCOMPARE(Call(kind).result, RSLT_OK);
}

void tst_FaultConnections::refusedPeerNeverReachesHandler_data()
{
    QTest::addColumn<WorkerKind>("kind");
    QTest::addColumn<QString>("peer");
    static const char* const peers[] = {"untrusted-ca", "expired", "other-host-name", "not-yet-valid"};
    AddKindRows(peers, int(std::size(peers)));
}

// A peer whose certificate fails verification gets no request; the call fails with the
// handshake error and logs its intake line alone, and the genuine server is reached
// again afterwards.
void tst_FaultConnections::refusedPeerNeverReachesHandler()
{
    QFETCH(WorkerKind, kind);
    QFETCH(QString, peer);
    QCOMPARE(Call(kind).result, RSLT_OK);
    log.Clear();

    const TestCertificates& trusted = TestCertificates::Trusted();
    TestPki::KeyPair certificate;
    TestPki::ServerCertOptions options;
    if (peer == QLatin1String("untrusted-ca")) {
        certificate = TestPki::MakeServerCert(TestPki::MakeCa(QStringLiteral("Untrusted CA")));
    } else {
        if (peer == QLatin1String("expired")) {
            options.notBeforeOffset = -7 * 24 * 3600;
            options.notAfterOffset = -24 * 3600;
        } else if (peer == QLatin1String("not-yet-valid")) {
            options.notBeforeOffset = 24 * 3600;
            options.notAfterOffset = 7 * 24 * 3600;
        } else {
            options.names = QStringList{QStringLiteral("other.example"), QStringLiteral("127.0.0.2")};
        }
        certificate = TestPki::MakeServerCert(trusted.ca, options);
    }
    QVERIFY(!certificate.certPem.isEmpty());

    const int port = server.Port();
    server.Stop();
    LoopbackServer impostor(&certificate);
    impostor.SetReply(200, successReply);
    QVERIFY(impostor.Start(port));
    const Outcome o = Call(kind);
    const int reached = impostor.Requests().size();
    impostor.Stop();
    QVERIFY(server.Start(port));

    QCOMPARE(o.result, RSLT_FAILED);
    QCOMPARE(o.message, QString());
    QCOMPARE(o.score, 0.0);
    QVERIFY2(o.elapsedMs <= kLimitMs + kMarginMs, qPrintable(QStringLiteral("returned after %1 ms").arg(o.elapsedMs)));
    QCOMPARE(reached, 0);
    // The intake line and nothing else, so any further line (a leak among them) shows.
    const auto intake = log.Lines();
    QCOMPARE(intake.size(), 1);
    QVERIFY2(intake.first().first.endsWith(QStringLiteral("返回码%1,网络状态码：0").arg(int(QNetworkReply::SslHandshakeFailedError))),
             qPrintable(intake.first().first));

    QCOMPARE(Call(kind).result, RSLT_OK);
}

QTEST_GUILESS_MAIN(tst_FaultConnections)
#include "tst_faultconnections.moc"
