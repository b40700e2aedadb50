// SPDX-License-Identifier: MIT
// The words vaviradur gives for a failed check, from what the core noted about the run and
// from the reply, for every kind of failure, both transports' TLS texts included; and the
// refusal before sending reaching the result on every way the command runs a check.
#include "call/callguard.h"
#include "checkkinds.h"
#include "checkrunner.h"
#include "failurereason.h"
#include "vaviradur.h"

#include "support/loopbackserver.h"
#include "support/testsecrets.h"
#include "support/testtransport.h"

#include <QNetworkReply>
#include <QtTest>

namespace {

// Read as a success with score 88 by the legacy rules and by the cloud rules alike.
const QByteArray successReply = "{\"code\":0,\"data\":{\"similarity\":88},\"Response\":{\"Score\":88,\"RequestId\":\"r\"}}";

// The two-URL compare kinds share the default branch, and the kind is handed on so that the
// request keeps which of them it is. A new kind with another request shape needs its own case
// here, or it would be built as a comparison.
CheckRequest TypicalRequest(CheckKind kind)
{
    switch (kind) {
    case CheckKind::Live:
        return LiveRequest(QStringLiteral("https://img/live.jpg"));
    case CheckKind::Legacy:
        return LegacyRequest(QStringLiteral("{\"appid\":\"1\",\"urlA\":\"https://img/a.jpg\",\"urlB\":\"https://img/b.jpg\"}"));
    default:
        return CompareRequest(kind, QStringLiteral("https://img/a.jpg"), QStringLiteral("https://img/b.jpg"));
    }
}

// One attempt on a batch lane's worker of the kind, as a lane makes and runs it.
CheckResult RunOnLaneWorker(LaneWorker& worker, const CheckRequest& request)
{
    // Run returns the code and fills message and score through its arguments, but the failure
    // details come separately from LastFailure. They have to be fetched right after Run and on the
    // same thread, since they describe that thread's latest check and another one in between would
    // replace them.
    CheckResult result;
    result.code = worker.Run(request.text, result.message, result.score);
    result.failure = BlockingCall::LastFailure();
    return result;
}

} // namespace

class tst_FailureReason : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void explain_data();
    void explain();
    void refusedOnEveryRoute_data();
    void refusedOnEveryRoute();

private:
    // One server serves the whole test object, so its set reply and recorded requests carry over
    // from row to row unless a test resets them.
    LoopbackServer server{&TestCertificates::Trusted().server};
};

void tst_FailureReason::initTestCase()
{
    // The steps depend on each other: the server has to be started before its HostPort can go into
    // the configuration. A failed check here leaves the function at once, and Qt Test then skips
    // the test functions, so none runs against a half-prepared library.
    TestTransport::Select();
    const TestSecrets::Credential& credential = TestSecrets::Of(TestSecrets::Set::Alpha);
    KX_InitTencentFaceApp(credential.appId, credential.secretId, credential.secretKey, false);
    QVERIFY(server.Start());
    // Both address arguments name the same loopback server, so whichever of them a kind uses, its
    // requests are counted in one place.
    QCOMPARE(KX_ConfigureTencentFaceApp(server.HostPort(), server.HostPort(), false, 10000), RSLT_OK);
}

void tst_FailureReason::explain_data()
{
    // Each row below must stream its values in this column order and with exactly these types,
    // because Qt Test checks the types at run time. That is why enum values are wrapped in int(),
    // while plain string literals are accepted for QString columns.
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("networkError");
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<QString>("errorText");
    // A single word per row means at most one of the four failure flags is set at a time;
    // explain() turns the word into the flags.
    QTest::addColumn<QString>("flag"); // refused, busy, timedOut, tooLarge, or empty
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("errorCode");
    // Expected true in the rows that have a network error and no HTTP status. A known status makes
    // it false even if the transfer was cut off, and so do busy and refused, where no network
    // error is noted.
    QTest::addColumn<bool>("noAnswer");

    const int ssl = QNetworkReply::SslHandshakeFailedError;
    const QString none;
    // A success must yield an empty reason and an empty error code.
    QTest::newRow("ok") << int(RSLT_OK) << "{\"Response\":{\"Score\":99}}" << 0 << 200 << none << none << none << none << false;
    // The transport's own text follows the short wording in brackets. The next row has no such
    // text and expects the wording alone, without empty brackets.
    QTest::newRow("connection-refused") << int(RSLT_FAILED) << none << int(QNetworkReply::ConnectionRefusedError) << 0
                                        << "Failed to connect to 127.0.0.1 port 9: Connection refused" << none
                                        << "connection refused (Failed to connect to 127.0.0.1 port 9: Connection refused)" << none
                                        << true;
    QTest::newRow("host-not-found") << int(RSLT_FAILED) << none << int(QNetworkReply::HostNotFoundError) << 0 << none << none
                                    << "host not found" << none << true;
    // The TLS rows share one network error number, so only the text can tell them apart. This text
    // and the one in qt-untrusted differ completely, yet both must give "TLS: certificate not
    // trusted".
    QTest::newRow("curl-untrusted") << int(RSLT_FAILED) << none << ssl << 0
                                    << "SSL certificate problem: unable to get local issuer certificate" << none
                                    << "TLS: certificate not trusted (SSL certificate problem: unable to get local issuer certificate)"
                                    << none << true;
    QTest::newRow("curl-wrong-host") << int(RSLT_FAILED) << none << ssl << 0
                                     << "SSL: no alternative certificate subject name matches target host name 'x'" << none
                                     << "TLS: wrong host name (SSL: no alternative certificate subject name matches target host name 'x')"
                                     << none << true;
    QTest::newRow("qt-untrusted") << int(RSLT_FAILED) << none << ssl << 0
                                  << "The issuer certificate of a locally looked up certificate could not be found" << none
                                  << "TLS: certificate not trusted (The issuer certificate of a locally looked up certificate could not be found)"
                                  << none << true;
    // Must give the same short wording as curl-wrong-host, although the two texts have only a few
    // words in common.
    QTest::newRow("qt-wrong-host") << int(RSLT_FAILED) << none << ssl << 0
                                   << "The host name did not match any of the valid hosts for this certificate" << none
                                   << "TLS: wrong host name (The host name did not match any of the valid hosts for this certificate)"
                                   << none << true;
    // Begins with the same "SSL certificate problem:" as curl-untrusted, so that prefix alone
    // cannot decide the wording; the rest of the text has to.
    QTest::newRow("expired") << int(RSLT_FAILED) << none << ssl << 0 << "SSL certificate problem: certificate has expired" << none
                             << "TLS: certificate expired (SSL certificate problem: certificate has expired)" << none << true;
    // The timedOut flag takes precedence over the network error and its "Operation canceled" text,
    // which is left out of the reason. The 1500 is the limit explain() passes to ExplainResult, so
    // the two must change together.
    QTest::newRow("time-limit") << int(RSLT_FAILED) << none << int(QNetworkReply::OperationCanceledError) << 0
                                << "Operation canceled" << "timedOut" << "time limit of 1500 ms reached" << none << true;
    // Has the same network error number as time-limit; the flag makes the difference. The error
    // text names no particular limit here, so the reason falls back to the size wording.
    QTest::newRow("too-large") << int(RSLT_FAILED) << none << int(QNetworkReply::OperationCanceledError) << 200
                               << "The answer passes the reply limits" << "tooLarge" << "reply too large (more than 16 MiB)"
                               << none << false;
    // Where the error text goes on after "The answer passes the reply limits: ", that remainder
    // alone becomes the reason, in place of the size wording. The next row follows the same rule.
    QTest::newRow("coding-not-offered") << int(RSLT_FAILED) << none << int(QNetworkReply::OperationCanceledError) << 200
                                        << "The answer passes the reply limits: reply in a content coding that was not offered"
                                        << "tooLarge" << "reply in a content coding that was not offered" << none << false;
    QTest::newRow("headers-past-limits") << int(RSLT_FAILED) << none << int(QNetworkReply::OperationCanceledError) << 200
                                         << "The answer passes the reply limits: reply headers past the limits" << "tooLarge"
                                         << "reply headers past the limits" << none << false;
    QTest::newRow("not-json") << int(RSLT_FAILED) << "<html>502</html>" << 0 << 200 << none << none << "reply is not JSON" << none
                              << false;
    // The failing status is put in front of the finding about the body, and the transport's
    // "server replied" text is not repeated. With status 200, as in the row above, no status is
    // mentioned.
    QTest::newRow("http-502-not-json") << int(RSLT_FAILED) << "Bad Gateway" << int(QNetworkReply::UnknownServerError) << 502
                                       << "server replied: Bad Gateway" << none << "HTTP 502, reply is not JSON" << none << false;
    // The service's code appears twice: inside the readable reason, and alone in errorCode, where
    // it can be compared without parsing the sentence.
    QTest::newRow("cloud-error") << int(RSLT_NO_FACE)
                                 << "{\"Response\":{\"Error\":{\"Code\":\"InvalidParameterValue.NoFaceInPhoto\",\"Message\":\"No face.\"}}}"
                                 << 0 << 200 << none << none << "service error InvalidParameterValue.NoFaceInPhoto: No face."
                                 << "InvalidParameterValue.NoFaceInPhoto" << false;
    // The service's own message stays whole and the hint is added after it in brackets, so the
    // original wording is not lost.
    QTest::newRow("signature-method-refused")
        << int(RSLT_FAILED)
        << "{\"Response\":{\"Error\":{\"Code\":\"AuthFailure.InvalidAuthorization\",\"Message\":\"SignatureMethod should be `TC3-HMAC-SHA256`.\"}}}"
        << 0 << 200 << none << none
        << "service error AuthFailure.InvalidAuthorization: SignatureMethod should be `TC3-HMAC-SHA256`. (the service refused how the "
           "request was signed: it asks for TC3-HMAC-SHA256; see --cloud-signature)"
        << "AuthFailure.InvalidAuthorization" << false;
    // The code is a JSON number in the reply but is reported as text, so 213 becomes "213".
    QTest::newRow("legacy-error") << int(RSLT_REJECTED) << "{\"code\":213,\"message\":\"internal error\"}" << 0 << 200 << none
                                  << none << "service error 213: internal error" << "213" << false;
    // The legacy code as the library reads it: a decimal text is that number; a fraction is
    // no code of the service's, nor is 0.
    QTest::newRow("legacy-error-as-text") << int(RSLT_FACE_DETECT_FAILED) << "{\"code\":\"-1101\",\"message\":\"no face\"}" << 0
                                          << 200 << none << none << "service error -1101: no face" << "-1101" << false;
    QTest::newRow("legacy-code-fraction") << int(RSLT_FAILED) << "{\"code\":1.5,\"message\":\"m\"}" << 0 << 200 << none << none
                                          << "reply not understood" << none << false;
    QTest::newRow("legacy-code-zero") << int(RSLT_FAILED) << "{\"code\":0,\"message\":\"ok\"}" << 0 << 200 << none << none
                                      << "reply not understood" << none << false;
    // Without a code the error is not reported as a service error at all, and its message "m" does
    // not show up in the reason.
    QTest::newRow("cloud-error-without-code") << int(RSLT_FAILED) << "{\"Response\":{\"Error\":{\"Message\":\"m\"}}}" << 0 << 200
                                              << none << none << "reply not understood" << none << false;
    // Valid JSON with neither a score nor an error, which must be told apart from a body that is
    // not JSON.
    QTest::newRow("json-not-understood") << int(RSLT_FAILED) << "{\"Response\":{}}" << 0 << 200 << none << none
                                         << "reply not understood" << none << false;
    // There is no network error and no body here, so the status alone has to give the reason; the
    // empty body must not be reported as "not JSON".
    QTest::newRow("redirect") << int(RSLT_FAILED) << none << 0 << 302 << none << none << "HTTP 302 redirection, not followed" << none
                              << false;
    QTest::newRow("reset") << int(RSLT_FAILED) << none << int(QNetworkReply::RemoteHostClosedError) << 0 << none << none
                           << "connection closed before the answer" << none << true;
    // Error number, status and texts are all empty in this row and the next, so only the flag can
    // lead to the reason.
    QTest::newRow("busy") << int(RSLT_RETRY) << none << 0 << 0 << none << "busy" << "another check of this kind is in progress"
                          << none << false;
    QTest::newRow("refused") << int(RSLT_FAILED) << none << 0 << 0 << none << "refused"
                             << "refused before sending: the request text is too long or the library is not ready" << none << false;
}

void tst_FailureReason::explain()
{
    QFETCH(int, code);
    QFETCH(QString, message);
    QFETCH(int, networkError);
    QFETCH(int, httpStatus);
    QFETCH(QString, errorText);
    QFETCH(QString, flag);
    QFETCH(QString, reason);
    QFETCH(QString, errorCode);
    QFETCH(bool, noAnswer);

    // The result is put together by hand, so this test needs no network and can present failures
    // that would be hard to provoke. The score stays as constructed, since no row depends on it.
    CheckResult result;
    result.code = code;
    result.message = message;
    // Replied is false only for the refused and busy rows. It is true even for a refused
    // connection, so in these rows it does not mean that an answer arrived; that is what noAnswer
    // tells.
    result.failure.replied = !flag.startsWith(QLatin1String("refused")) && flag != QLatin1String("busy");
    result.failure.networkError = networkError;
    result.failure.httpStatus = httpStatus;
    result.failure.errorText = errorText;
    result.failure.refused = flag == QLatin1String("refused");
    result.failure.busy = flag == QLatin1String("busy");
    result.failure.timedOut = flag == QLatin1String("timedOut");
    result.failure.tooLarge = flag == QLatin1String("tooLarge");

    const FailureReason explained = ExplainResult(result, 1500);
    QCOMPARE(explained.reason, reason);
    QCOMPARE(explained.errorCode, errorCode);
    QCOMPARE(explained.noAnswer, noAnswer);
}

void tst_FailureReason::refusedOnEveryRoute_data()
{
    QTest::addColumn<bool>("onLane"); // a batch lane's worker, else RunCheck
    QTest::addColumn<QString>("kind");
    // Two routes times four kinds give eight rows, named for instance "run-compare" and
    // "lane-legacy". The kind is kept as its command-line word and parsed in the test.
    for (const bool onLane : {false, true}) {
        for (const char* kind : {"compare", "compare-tc3", "live", "legacy"})
            QTest::newRow(qPrintable(QStringLiteral("%1-%2").arg(onLane ? "lane" : "run", kind))) << onLane << QString::fromLatin1(kind);
    }
}

// A request past the library's limit is refused before anything is sent, whether the check
// goes through an exported function or straight to a worker (compare-tc3, batch lanes), and
// the result says so. A check that is sent comes first, so the thread's last failure is no
// refusal already.
void tst_FailureReason::refusedOnEveryRoute()
{
    QFETCH(bool, onLane);
    QFETCH(QString, kind);

    // Holds no value until ParseCheckKind fills it; the check around that call ends the test on an
    // unknown word, before the kind is used.
    CheckKind checkKind;
    QVERIFY(ParseCheckKind(kind, &checkKind));
    CheckRequest request = TypicalRequest(checkKind);
    // Made for the RunCheck rows too, where it stays unused. In the lane rows the same worker runs
    // both checks, so the refusal is also tested on a worker that has just succeeded.
    const std::unique_ptr<LaneWorker> laneWorker = CheckKindOf(checkKind).makeLaneWorker();
    const auto run = [&](const CheckRequest& what) { return onLane ? RunOnLaneWorker(*laneWorker, what) : RunCheck(what); };

    // The server is shared between rows, so without clearing, the request counts below would
    // include those of earlier rows.
    server.ClearRecords();
    server.SetReply(200, successReply);
    const CheckResult sent = run(request);
    QCOMPARE(sent.code, int(RSLT_OK));
    QVERIFY(!sent.failure.refused);
    // Proves that the configured server really receives this kind's request; without it, an
    // unchanged count after the refusal would prove nothing.
    QCOMPARE(server.Requests().size(), 1);

    // Pads the text to exactly one character past the limit: a text of 100 characters gets
    // MaxRequestTextLength - 99 spaces. The original text stays intact in front, so length is the
    // only thing that can cause the refusal. The typical text must be shorter than the limit for
    // this to work.
    request.text += QString(CallGuard::MaxRequestTextLength + 1 - request.text.size(), QLatin1Char(' '));
    const CheckResult refused = run(request);
    QCOMPARE(refused.code, int(RSLT_FAILED));
    QVERIFY(refused.failure.refused);
    QVERIFY(!refused.failure.replied);
    // The first check left a reply and a score of 88 behind on this route; neither may show up in
    // the refused result.
    QCOMPARE(refused.message, QString());
    QCOMPARE(refused.score, 0.0);
    QVERIFY(ExplainResult(refused, 1500).reason.startsWith(QLatin1String("refused before sending")));
    // Still the one request of the first check, so the refused one never reached the server.
    QCOMPARE(server.Requests().size(), 1);
}

// The guiless main creates a QCoreApplication, which gives the tests an event loop without needing
// a display. The moc include below it is required because the Q_OBJECT class is declared in this
// source file.
QTEST_GUILESS_MAIN(tst_FailureReason)
#include "tst_failurereason.moc"
