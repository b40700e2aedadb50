// SPDX-License-Identifier: MIT
// The exported functions end to end, through the shared library, against a real
// HTTPS server on loopback trusted through Qt's default SSL configuration.
#include "vaviradur.h"

#include "support/workerkinds.h"
#include "support/testtransport.h"
#include "support/loopbackserver.h"
#include "support/recordinglog.h"
#include "support/testsecrets.h"
#include "support/timelimit.h"
#include "workers/wirecheck.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QNetworkReply>
#include <QtTest>

#include <atomic>
#include <functional>
#include <thread>

// Calls the exported functions as a host program would and compares what they return with the
// requests that reached a loopback server and the lines that were logged. All tests share one
// library state, one server and one log; initTestCase sets them up and cleanup brings them back to
// a common start after each row. The order of the tests matters: the hosts can change only until
// the first check that is let through. The two tests of malformed settings therefore come first,
// and the second of them ends with that check. hostsFrozenAfterFirstCheck depends on it having
// happened.
class tst_Exports : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void settingsRejectMalformedValues_data();
    void settingsRejectMalformedValues();
    void malformedSettingFailsChecksClosed();
    void everyKindSucceeds_data();
    void everyKindSucceeds();
    void busyKindRefusedOutputsUntouched_data();
    void busyKindRefusedOutputsUntouched();
    void sequentialCallsNeverRefused_data();
    void sequentialCallsNeverRefused();
    void newFaceCompCallersServedInTurn();
    void timeLimitGivesFailedWithOneIntakeLine();
    void replyNotJson();
    void refusedConnectionLogged();
    void untrustedCertificateNeverReachesHandler();
    void twentyCallsOneConnection();
    void credentialsOverwriteReachNextRequest();
    void hostsFrozenAfterFirstCheck();

private:
    // One server serves the whole run. The hosts are fixed by the first check, so later tests must
    // find a server on this same port; a test that stops it has to start it there again.
    LoopbackServer server{&TestCertificates::Trusted().server};
    // Tests count lines in here, some of them the whole log, so leftovers from an earlier test
    // would make them fail.
    RecordingLog log;
};

void tst_Exports::initTestCase()
{
    TestTransport::Select();
    server.SetReply(200, successReply);
    // The server has to be listening before the next line, which takes the port from it.
    QVERIFY(server.Start());
    // Both hosts lead to the same server; the path of a request then tells a legacy check from a
    // cloud check.
    QCOMPARE(KX_ConfigureTencentFaceApp(server.HostPort(), server.HostPort(), false, 10000), RSLT_OK);
    const TestSecrets::Credential& first = TestSecrets::Of(TestSecrets::Set::Alpha);
    KX_InitTencentFaceApp(first.appId, first.secretId, first.secretKey, false);
}

// Runs after each data row, failed ones too. It lets go of replies that a test may have left held
// and returns the time limit to 10000 ms, which some tests set to 300 or 20000.
void tst_Exports::cleanup()
{
    server.Release();
    server.SetReply(200, successReply);
    server.ClearRecords();
    log.Clear();
    // Only a valid host lifts a refusal; once the hosts are frozen that is refused in turn
    // (time limit included), so the time limit then goes alone.
    if (KX_ConfigureTencentFaceApp(server.HostPort(), server.HostPort(), false, 10000) != RSLT_OK)
        KX_ConfigureTencentFaceApp(QString(), QString(), false, 10000);
}

void tst_Exports::settingsRejectMalformedValues_data()
{
    QTest::addColumn<QString>("host");
    QTest::newRow("path") << QStringLiteral("example.com/face");
    QTest::newRow("userinfo") << QStringLiteral("user@example.com");
    QTest::newRow("port-zero") << QStringLiteral("example.com:0");
    // Cut to 16 bits, 70000 would become port 4464, so the range has to be checked before the
    // number is narrowed.
    QTest::newRow("port-too-large") << QStringLiteral("example.com:70000");
    QTest::newRow("port-not-number") << QStringLiteral("example.com:http");
    QTest::newRow("scheme") << QStringLiteral("https://example.com");
    QTest::newRow("space") << QStringLiteral("exa mple.com");
    QTest::newRow("empty-label") << QStringLiteral("example..com");
}

// Malformed hosts are refused before anything is changed (and before the first check).
void tst_Exports::settingsRejectMalformedValues()
{
    QFETCH(QString, host);
    // The same text is tried in each position with the other left empty, so each refusal can come
    // only from the host under test.
    QCOMPARE(KX_ConfigureTencentFaceApp(host, QString(), false, 0), RSLT_FAILED);
    QCOMPARE(KX_ConfigureTencentFaceApp(QString(), host, false, 0), RSLT_FAILED);
}

// After a refused setting no check goes anywhere, least of all to the default hosts,
// and no worker is made (which would fix the hosts) until a valid host is set in place
// of each refused one.
void tst_Exports::malformedSettingFailsChecksClosed()
{
    // A valid host was configured in initTestCase and is still there. The refusal alone must close
    // the checks, not the lack of a usable host.
    QCOMPARE(KX_ConfigureTencentFaceApp(QStringLiteral("127.0.0.1:44x3"), QString(), false, 0), RSLT_FAILED);
    for (const WorkerKind kind : ExportedKinds()) {
        // Start values that no result would give: a check that fails this way must clear both
        // outputs, not leave them as they were.
        QString message = QStringLiteral("stale");
        double score = -1;
        QCOMPARE(CheckOf(kind)(RequestOf(kind), message, score), RSLT_FAILED);
        QCOMPARE(message, QString());
        QCOMPARE(score, 0.0);
    }
    QCOMPARE(server.Requests().size(), 0);
    QCOMPARE(log.Matching(QStringLiteral("the setting cloudHost was refused as malformed")).size(), ExportedKinds().size());
    // The total leaves room for one line per exported kind and nothing else, so it has to change
    // when a kind is added.
    QCOMPARE(log.Lines().size(), 3);

    // Both hosts named when both are malformed. The call that changes the time limit alone
    // succeeds and leaves the checks closed, as does a valid host for one of the two; a
    // valid host for each reopens them.
    log.Clear();
    QCOMPARE(KX_ConfigureTencentFaceApp(QStringLiteral("a b"), QStringLiteral("c/d"), false, 0), RSLT_FAILED);
    QString message;
    double score = 0;
    QCOMPARE(KX_TencentLiveCHK(RequestOf(WorkerKind::Live), message, score), RSLT_FAILED);
    QCOMPARE(log.Matching(QStringLiteral("the setting cloudHost, legacyHost was refused")).size(), 1);
    // A taken call without hosts must not be read as a repair: the next check still fails.
    QCOMPARE(KX_ConfigureTencentFaceApp(QString(), QString(), false, 10000), RSLT_OK);
    QCOMPARE(KX_TencentLiveCHK(RequestOf(WorkerKind::Live), message, score), RSLT_FAILED);
    QCOMPARE(KX_ConfigureTencentFaceApp(server.HostPort(), QString(), false, 0), RSLT_OK);
    QCOMPARE(KX_TencentLiveCHK(RequestOf(WorkerKind::Live), message, score), RSLT_FAILED);
    // The lines that name both hosts read "the setting cloudHost, legacyHost was refused" and do
    // not contain this text, so only the latest check is counted.
    QCOMPARE(log.Matching(QStringLiteral("the setting legacyHost was refused")).size(), 1);
    QCOMPARE(server.Requests().size(), 0);
    QCOMPARE(KX_ConfigureTencentFaceApp(QString(), server.HostPort(), false, 0), RSLT_OK);
    // The first check of the run that is let through. From here on the hosts are fixed for all
    // later tests.
    QCOMPARE(KX_TencentLiveCHK(RequestOf(WorkerKind::Live), message, score), RSLT_OK);
    QCOMPARE(server.Requests().size(), 1);
}

// The path column shows where a kind is sent: "/face/compare" for the legacy service, "/" for the
// cloud one.
void tst_Exports::everyKindSucceeds_data()
{
    QTest::addColumn<WorkerKind>("kind");
    QTest::addColumn<QString>("path");
    for (const WorkerKind kind : ExportedKinds())
        QTest::newRow(KindOf(kind).name) << kind << (KindOf(kind).Legacy() ? QStringLiteral("/face/compare") : QStringLiteral("/"));
}

void tst_Exports::everyKindSucceeds()
{
    QFETCH(WorkerKind, kind);
    QFETCH(QString, path);
    QString message;
    double score = -1;
    QCOMPARE(CheckOf(kind)(RequestOf(kind), message, score), RSLT_OK);
    QCOMPARE(message, QString::fromLatin1(successReply));
    QCOMPARE(score, 88.0);
    // Exactly one request, so a success reached by a hidden second try would show.
    QCOMPARE(server.Requests().size(), 1);
    QCOMPARE(server.Requests().first().path, path);
    // The logged line ends with the network error code, 0 for none, and the HTTP status, 200.
    QCOMPARE(log.Matching(QStringLiteral("人脸比对网络请求返回码0,网络状态码：200")).size(), 1);
}

void tst_Exports::busyKindRefusedOutputsUntouched_data()
{
    QList<WorkerKind> refused;
    for (const WorkerKind kind : KindsWhose(Callers::Refused)) {
        // Some kinds of worker have no exported function; CheckOf gives nothing to call for them,
        // so they get no row.
        if (CheckOf(kind))
            refused << kind;
    }
    AddWorkerRows(refused);
}

void tst_Exports::busyKindRefusedOutputsUntouched()
{
    QFETCH(WorkerKind, kind);
    server.Hold();
    QString firstMessage;
    double firstScore = 0;
    std::thread first([&] { CheckOf(kind)(RequestOf(kind), firstMessage, firstScore); });
    // The first call holds the worker for certain once its request has arrived. Without this wait
    // the second call could come first and be served.
    QVERIFY(server.WaitForRequests(1));

    QString message = QStringLiteral("untouched");
    double score = 42;
    // Busy differs from failed: the caller gets RSLT_RETRY and its message and score stay as they
    // were, where a failed check clears them.
    QCOMPARE(CheckOf(kind)(RequestOf(kind), message, score), RSLT_RETRY);
    QCOMPARE(message, QStringLiteral("untouched"));
    QCOMPARE(score, 42.0);

    server.Release();
    first.join();
    // Read only after the join, because the first thread writes it. The refused call must not have
    // disturbed the running one.
    QCOMPARE(firstScore, 88.0);
    // The refused call sent nothing, neither at once nor after the release.
    QCOMPARE(server.Requests().size(), 1);
}

void tst_Exports::sequentialCallsNeverRefused_data()
{
    // Takes the rows of the other test; the path column is filled but not used here.
    everyKindSucceeds_data();
}

// A call made after the previous call of its kind returned must never find the worker busy.
void tst_Exports::sequentialCallsNeverRefused()
{
    QFETCH(WorkerKind, kind);
    // There is no pause between the calls, so a claim that outlasts the return of its call would
    // show as RSLT_RETRY in one of the 40 rounds.
    for (int i = 0; i < 40; ++i) {
        QString message;
        double score = 0;
        QCOMPARE(CheckOf(kind)(RequestOf(kind), message, score), RSLT_OK);
    }
}

void tst_Exports::newFaceCompCallersServedInTurn()
{
    server.Hold();
    // The 1 stands for "not returned yet". It is atomic because this thread reads it while the
    // second caller may be writing it.
    std::atomic<int> secondResult{1};
    QString m1;
    QString m2;
    double s1 = 0;
    double s2 = 0;
    std::thread first([&] { KX_TencentNewFaceComp(RequestOf(WorkerKind::Compare), m1, s1); });
    // Makes sure that the first caller holds the worker before the second starts; otherwise their
    // order would be left to chance.
    QVERIFY(server.WaitForRequests(1));
    std::thread second([&] { secondResult = KX_TencentNewFaceComp(RequestOf(WorkerKind::Compare), m2, s2); });
    // The second caller waits for the first instead of being refused.
    QTest::qWait(200);
    QCOMPARE(secondResult.load(), 1);
    // Still one request: the second caller waits before it sends, not for an answer of its own.
    QCOMPARE(server.Requests().size(), 1);
    server.Release();
    first.join();
    second.join();
    QCOMPARE(secondResult.load(), int(RSLT_OK));
    QCOMPARE(s2, 88.0);
    // The second caller made its own check after the first one and was not handed the first one's
    // result.
    QCOMPARE(server.Requests().size(), 2);
}

void tst_Exports::timeLimitGivesFailedWithOneIntakeLine()
{
    const int limitMs = 300;
    // A call with the time limit alone is still taken although the hosts are fixed by now.
    QCOMPARE(KX_ConfigureTencentFaceApp(QString(), QString(), false, limitMs), RSLT_OK);
    // With the reply held, nothing but the time limit can end the check.
    server.Hold();
    QString message = QStringLiteral("stale");
    double score = 5;
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(KX_TencentLiveCHK(RequestOf(WorkerKind::Live), message, score), RSLT_FAILED);
    // Measured before the release and the comparisons, so that only the call itself is counted.
    const qint64 elapsedMs = clock.elapsed();
    server.Release();
    const QString outside = OutsideTimeLimit(elapsedMs, limitMs);
    // The helper returns an empty text when the time is acceptable and otherwise the reason, which
    // is printed.
    QVERIFY2(outside.isEmpty(), qPrintable(outside));
    QCOMPARE(message, QString());
    QCOMPARE(score, 0.0);
    const auto intake = log.Matching(QStringLiteral("人脸比对网络请求返回码"));
    QCOMPARE(intake.size(), 1);
    // The 5 is QNetworkReply::OperationCanceledError, which Qt reports for an aborted request; the
    // status is 0 because no HTTP answer came.
    QVERIFY2(intake.first().first.endsWith(QStringLiteral("人脸比对网络请求返回码5,网络状态码：0")),
             qPrintable(intake.first().first));
    QVERIFY(intake.first().first.contains(QStringLiteral("qtencentlivechkthread.cpp, line:")));
    QCOMPARE(intake.first().second, 6);
}

void tst_Exports::replyNotJson()
{
    // The transfer itself succeeds with status 200, so only the reading of the body can make the
    // check fail.
    server.SetReply(200, "<html>gateway</html>", "text/html");
    QString message;
    double score = 0;
    QCOMPARE(KX_TencentFaceComp(RequestOf(WorkerKind::Legacy), message, score), RSLT_FAILED);
    // The body is handed to the caller as it came, although the check failed. When no answer
    // arrives at all, the message is empty instead.
    QCOMPARE(message, QStringLiteral("<html>gateway</html>"));
    QCOMPARE(score, 0.0);
}

void tst_Exports::refusedConnectionLogged()
{
    // Kept for the restart: the library goes on using this port and can no longer be told another.
    const int port = server.Port();
    server.Stop();
    QString message;
    double score = 0;
    const EN_VAVirAdur_RSLT result = KX_TencentFaceComp(RequestOf(WorkerKind::Legacy), message, score);
    // The server is started again before the result is compared, because a failed comparison
    // leaves the function and later tests would then find no server.
    QVERIFY(server.Start(port));
    QCOMPARE(result, RSLT_FAILED);
    QCOMPARE(message, QString());
    const auto intake = log.Matching(QStringLiteral("人脸比对网络请求返回码"));
    QCOMPARE(intake.size(), 1);
    // The port has no listener, so the system refuses the connection and the line carries that
    // error with status 0.
    QVERIFY2(intake.first().first.endsWith(QStringLiteral("返回码%1,网络状态码：0").arg(int(QNetworkReply::ConnectionRefusedError))),
             qPrintable(intake.first().first));
}

void tst_Exports::untrustedCertificateNeverReachesHandler()
{
    // This certificate comes from an authority that was not added to the trusted ones. It is
    // otherwise made by the same helper, so the issuer is what should fail.
    const TestPki::KeyPair otherCa = TestPki::MakeCa(QStringLiteral("Untrusted CA"));
    const TestPki::KeyPair cert = TestPki::MakeServerCert(otherCa);
    const int port = server.Port();
    server.Stop();
    LoopbackServer impostor(&cert);
    // Takes over the port the library is fixed on, so the check reaches the impostor without any
    // change of settings.
    QVERIFY(impostor.Start(port));
    log.Clear();
    QString message = QStringLiteral("stale");
    double score = 5;
    const EN_VAVirAdur_RSLT result = KX_TencentLiveCHK(RequestOf(WorkerKind::Live), message, score);
    // Counted before the impostor stops; the comparisons wait until the real server is back on its
    // port.
    const int reached = impostor.Requests().size();
    impostor.Stop();
    QVERIFY(server.Start(port));
    QCOMPARE(result, RSLT_FAILED);
    // The handshake fails before any HTTP is sent, so the request with its token and picture data
    // never gets out.
    QCOMPARE(reached, 0);
    QCOMPARE(message, QString());
    QCOMPARE(score, 0.0);
    // Exactly the one intake line, so any further line (a leak among them) shows.
    QString problem;
    const LogLines lines = WireCheck::Unwrap(log.Lines(), QStringLiteral("src/workers/qtencentlivechkthread.cpp"), &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QVERIFY2(lines == LogLines({{6, QStringLiteral("人脸比对网络请求返回码%1,网络状态码：0").arg(int(QNetworkReply::SslHandshakeFailedError))}}),
             qPrintable(WireCheck::Describe(lines)));
}

void tst_Exports::twentyCallsOneConnection()
{
    QString message;
    double score = 0;
    KX_TencentLiveCHK(RequestOf(WorkerKind::Live), message, score); // opens the connection the rest reuse
    server.ClearRecords();
    for (int i = 0; i < 20; ++i)
        QCOMPARE(KX_TencentLiveCHK(RequestOf(WorkerKind::Live), message, score), RSLT_OK);
    // If each call opened a connection of its own, these 20 requests would come over 20
    // connections instead of 1.
    QCOMPARE(server.Requests().size(), 20);
    QCOMPARE(server.ConnectionCount(), 1);
}

// The legacy token names the credentials it was made from (a=<app id>&k=<secret id>&...)
// and is signed with their key: an overwrite reaches the next request whole, a store
// without overwrite changes nothing.
void tst_Exports::credentialsOverwriteReachNextRequest()
{
    // A failed QCOMPARE in here returns from the lambda only, not from the test, so the caller has
    // to ask for the failure itself.
    const auto checkToken = [this](const TestSecrets::Credential& expected, qint64 before, qint64 after) {
        QCOMPARE(server.Requests().size(), 1);
        const RecordedRequest sent = server.LastRequest();
        QCOMPARE(sent.HeaderCount("authorization"), 1);
        const ReferenceSigner::LegacyToken token = ReferenceSigner::ReadLegacyToken(sent.Header("authorization"), expected.secretKey);
        QVERIFY2(token.wellFormed, token.plainText.constData());
        QVERIFY2(token.digestMatches, token.plainText.constData());
        QCOMPARE(token.appId, expected.appId);
        QCOMPARE(token.secretId, expected.secretId);
        // The token holds whole seconds. The clock is read just before and just after the call, so
        // the token's time must lie between the two readings, both included.
        QVERIFY2(token.now >= before && token.now <= after, token.plainText.constData());
        // The token is valid for 864000 seconds, which is 10 days of 86400.
        QCOMPARE(token.expiry, token.now + 864000);
        QVERIFY2(token.random >= 0 && token.random <= 32767, token.plainText.constData());
    };
    const TestSecrets::Credential& second = TestSecrets::Of(TestSecrets::Set::Bravo);
    const TestSecrets::Credential& ignored = TestSecrets::Of(TestSecrets::Set::Charlie);
    QString message;
    double score = 0;

    // Replaces the credentials stored in initTestCase. The worker already exists by then, so it
    // must read them for each request and not keep those it started with.
    KX_InitTencentFaceApp(second.appId, second.secretId, second.secretKey, true);
    qint64 before = QDateTime::currentSecsSinceEpoch();
    QCOMPARE(KX_TencentFaceComp(RequestOf(WorkerKind::Legacy), message, score), RSLT_OK);
    checkToken(second, before, QDateTime::currentSecsSinceEpoch());
    // Stops here if the lambda failed; the second use below is the last statement and needs no
    // such test.
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(score, 88.0);

    // checkToken expects exactly one recorded request, so the first one has to go.
    server.ClearRecords();
    KX_InitTencentFaceApp(ignored.appId, ignored.secretId, ignored.secretKey, false);
    before = QDateTime::currentSecsSinceEpoch();
    QCOMPARE(KX_TencentFaceComp(RequestOf(WorkerKind::Legacy), message, score), RSLT_OK);
    // Still Bravo: Charlie was offered without overwrite and must not appear in the token, in
    // whole or in part.
    checkToken(second, before, QDateTime::currentSecsSinceEpoch());
}

void tst_Exports::hostsFrozenAfterFirstCheck()
{
    QCOMPARE(KX_ConfigureTencentFaceApp(QStringLiteral("example.com"), QString(), false, 0), RSLT_REJECTED);
    // Asking for the plain scheme counts as a change of host, even with both hosts empty.
    QCOMPARE(KX_ConfigureTencentFaceApp(QString(), QString(), true, 0), RSLT_REJECTED);
    QCOMPARE(KX_ConfigureTencentFaceApp(QString(), QString(), false, 20000), RSLT_OK);
    QString message;
    double score = 0;
    QCOMPARE(KX_TencentLiveCHK(RequestOf(WorkerKind::Live), message, score), RSLT_OK);

    // Malformed after the first check: that call is refused and the checks go on, on the
    // same hosts, since none can change any more.
    QCOMPARE(KX_ConfigureTencentFaceApp(QString(), QStringLiteral("gw..local"), false, 0), RSLT_FAILED);
    QCOMPARE(KX_TencentLiveCHK(RequestOf(WorkerKind::Live), message, score), RSLT_OK);
    QCOMPARE(KX_ConfigureTencentFaceApp(QStringLiteral("a b"), QString(), false, 0), RSLT_FAILED);
    QCOMPARE(KX_TencentFaceComp(RequestOf(WorkerKind::Legacy), message, score), RSLT_OK);
    // A malformed host after the freeze is refused to its caller only. It is not kept as a refused
    // setting, so no check logs it.
    QCOMPARE(log.Matching(QStringLiteral("was refused as malformed")).size(), 0);
    // Two live checks and one legacy check, all answered by the server configured at the start.
    QCOMPARE(server.Requests().size(), 3);
}

QTEST_GUILESS_MAIN(tst_Exports)
#include "tst_exports.moc"
