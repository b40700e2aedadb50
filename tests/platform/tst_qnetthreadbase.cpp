// SPDX-License-Identifier: MIT
// The network worker base against a real HTTP/HTTPS server on loopback.
#include "qnetthreadbase.h"
#include "reliability/faulthandlers.h"
#include "support/loopbackserver.h"
#include "support/testtransport.h"
#include "transport/transport.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QtTest>

#include <mutex>

namespace {

// A minimal worker: posts its parameters as a form and keeps what the run produced.
class ProbeThread : public QNetThreadBase
{
public:
    explicit ProbeThread(const QUrl& url)
    {
        request->setUrl(url);
        request->setRawHeader("content-type", "application/x-www-form-urlencoded");
        // The probe object belongs to the thread that created it, and that thread is blocked in
        // wait() during a run. A queued delivery would therefore arrive after RunOnce() returned,
        // so the direct connection runs the lambda on the emitting thread.
        connect(
            this, &QThreadBase::SNLThreadFinished, this,
            [this](const QVariant& data) {
                result = data;
                slotThread = QThread::currentThread();
                ++emissions;
            },
            Qt::DirectConnection);
    }

    // Starts one run and blocks until it ends, so callers can read the fields without locking.
    // Only result and emissions are reset; the other recorded values keep those of the previous
    // run until the overrides below write them again.
    void RunOnce()
    {
        result = QVariant();
        emissions = 0;
        start();
        wait();
        // QThread::wait() synchronises through Qt's own futex-based mutex, which
        // ThreadSanitizer cannot see; this lock makes the same hand-over visible.
        std::lock_guard<std::mutex> guard(runDone);
    }

    QRqstParaList params;
    // -1 means BuildRqstBody() has not run yet, which 0, the expected clean start, must not be
    // confused with.
    int paramsAtStart = -1;
    QVariant result;
    QThread* slotThread = nullptr;
    int emissions = 0;
    bool timedOut = false;
    int networkError = -1;

private:
    std::mutex runDone;

protected:
    // The lock is taken after the base's run, so everything the run wrote is published when it is
    // released; it does not guard the fields during the run.
    void run() override
    {
        QNetThreadBase::run();
        std::lock_guard<std::mutex> guard(runDone);
    }
    void BuildRqstBody() override
    {
        // One number reports both kinds of leftover: two old pairs with an old body give 1002, and
        // 0 means both were empty. It is taken before the assignment below, which would hide old
        // pairs by replacing them.
        paramsAtStart = requestParams.size() + (requestBody.isEmpty() ? 0 : 1000);
        requestParams = params;
    }
    void ENCrypHttpRqt() override { TransRqstPara(); }
    void SLTHandleNetworkData(QNetworkReply* reply) override
    {
        // Both values are read before the base handler gets the reply, so they do not depend on
        // the state it leaves the reply in.
        timedOut = IsTimoutReply(reply);
        networkError = int(reply->error());
        QNetThreadBase::SLTHandleNetworkData(reply);
    }
};

QUrl UrlOf(const LoopbackServer& server, bool tls)
{
    return QUrl(QStringLiteral("%1://%2/path").arg(tls ? "https" : "http", server.HostPort()));
}

} // namespace

class tst_QNetThreadBase : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void formEncoding_data();
    void formEncoding();
    void eachCycleStartsEmpty();
    void completionOnWorkerThread();
    void timeLimitAbortsAndMarksReply();
    void keptConnectionAcrossRuns();
    void noResendAfterConnectionClose();
    void untrustedCertificateNeverReachesHandler();
    void refusedConnection();

private:
    // Both servers live as long as the test object and are shared by the tests, so whatever a test
    // changes on them has to be undone in cleanup().
    LoopbackServer https{&TestCertificates::Trusted().server};
    LoopbackServer http;
};

void tst_QNetThreadBase::initTestCase()
{
    // The library's transport, as the core installs it, unless the run asks for Qt's stack.
    TestTransport::Select();
    Transport::Install();
    QVERIFY(https.Start());
    QVERIFY(http.Start());
}

// Qt Test calls this after each test function and each data row, also after a failed check. The
// time limit is static and the servers are shared, so without the reset a 300 ms limit or an old
// record would reach the next test.
void tst_QNetThreadBase::cleanup()
{
    QNetThreadBase::SetRequestTimeout(30000);
    https.Release();
    https.SetReply(200, "{}");
    https.ClearRecords();
    http.SetReply(200, "{}");
    http.ClearRecords();
}

void tst_QNetThreadBase::formEncoding_data()
{
    QTest::addColumn<QRqstParaList>("params");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("pairs-in-list-order") << QRqstParaList{{"b", "2"}, {"A", "1"}} << QByteArray("b=2&A=1");
    QTest::newRow("duplicates-kept") << QRqstParaList{{"k", "1"}, {"k", "2"}} << QByteArray("k=1&k=2");
    QTest::newRow("empty-value") << QRqstParaList{{"Url", ""}} << QByteArray("Url=");
    // The percent sign is escaped too: the value's trailing "%2" becomes "%252", which decodes
    // back to "%2".
    QTest::newRow("reserved-escaped")
        << QRqstParaList{{"u", "http://h/p?a=1&b=%2"}} << QByteArray("u=http%3A%2F%2Fh%2Fp%3Fa%3D1%26b%3D%252");
    // A space becomes %20 and a plus %2B, so no bare plus is left for a decoder to read as a
    // space.
    QTest::newRow("space-and-plus") << QRqstParaList{{"s", "a b+c"}} << QByteArray("s=a%20b%2Bc");
    QTest::newRow("unreserved-raw") << QRqstParaList{{"x", "Az09-._~"}} << QByteArray("x=Az09-._~");
    QTest::newRow("utf8") << QRqstParaList{{QString::fromUtf8("ключ"), QString::fromUtf8("é中")}}
                          << QByteArray("%D0%BA%D0%BB%D1%8E%D1%87=%C3%A9%E4%B8%AD");
    QTest::newRow("base64-signature") << QRqstParaList{{"Signature", "a+b/c="}} << QByteArray("Signature=a%2Bb%2Fc%3D");
    QTest::newRow("no-pairs") << QRqstParaList{} << QByteArray();
}

void tst_QNetThreadBase::formEncoding()
{
    QFETCH(QRqstParaList, params);
    QFETCH(QByteArray, body);
    ProbeThread probe(UrlOf(http, false));
    probe.params = params;
    probe.RunOnce();
    const auto requests = http.Requests();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().method, QStringLiteral("POST"));
    QCOMPARE(requests.first().body, body);
    // What a form decoder reads back is what was put in.
    QUrlQuery decoded(QString::fromLatin1(requests.first().body));
    // The default decoding may leave some escapes in place; full decoding is needed to compare
    // with the original text.
    const auto items = decoded.queryItems(QUrl::FullyDecoded);
    // Comparing the sizes first ends the test on a mismatch, before the loop could index past the
    // shorter list.
    QCOMPARE(items.size(), params.size());
    for (int i = 0; i < params.size(); ++i) {
        QCOMPARE(items.at(i).first, params.at(i).first);
        QCOMPARE(items.at(i).second, params.at(i).second);
    }
}

// The second run is the telling one: the first leaves two pairs and a body behind, so a missing
// reset would show as 2, 1000 or 1002.
void tst_QNetThreadBase::eachCycleStartsEmpty()
{
    ProbeThread probe(UrlOf(http, false));
    probe.params = {{"a", "1"}, {"b", "2"}};
    probe.RunOnce();
    QCOMPARE(probe.paramsAtStart, 0);
    probe.RunOnce();
    QCOMPARE(probe.paramsAtStart, 0);
    QCOMPARE(http.Requests().last().body, QByteArray("a=1&b=2"));
}

void tst_QNetThreadBase::completionOnWorkerThread()
{
    https.SetReply(200, "{\"ok\":1}");
    ProbeThread probe(UrlOf(https, true));
    probe.RunOnce();
    QCOMPARE(probe.emissions, 1);
    QCOMPARE(probe.slotThread, static_cast<QThread*>(&probe));
    // The type is checked on its own because toByteArray() would also convert a string and hide a
    // change of type.
    QCOMPARE(probe.result.userType(), int(QMetaType::QByteArray));
    QCOMPARE(probe.result.toByteArray(), QByteArray("{\"ok\":1}"));
    QCOMPARE(probe.networkError, 0);
    QVERIFY(!probe.timedOut);
}

void tst_QNetThreadBase::timeLimitAbortsAndMarksReply()
{
    QNetThreadBase::SetRequestTimeout(300);
    https.Hold();
    ProbeThread probe(UrlOf(https, true));
    probe.RunOnce();
    // Released before the checks, so a failing one does not leave the server holding its answers.
    https.Release();
    QVERIFY(probe.timedOut);
    QCOMPARE(probe.networkError, int(QNetworkReply::OperationCanceledError));
    // A run that times out still emits once, with nothing readable in the result.
    QCOMPARE(probe.emissions, 1);
    QCOMPARE(probe.result.toByteArray(), QByteArray());

    // The same worker still works after a timed-out run.
    QNetThreadBase::SetRequestTimeout(30000);
    probe.RunOnce();
    QVERIFY(!probe.timedOut);
    QCOMPARE(probe.result.toByteArray(), QByteArray("{}"));
}

// Each RunOnce() starts the thread anew, so a single connection for 20 requests shows that it
// outlives the individual runs.
void tst_QNetThreadBase::keptConnectionAcrossRuns()
{
    ProbeThread probe(UrlOf(https, true));
    for (int i = 0; i < 20; ++i)
        probe.RunOnce();
    QCOMPARE(https.Requests().size(), 20);
    QCOMPARE(https.ConnectionCount(), 1);
}

// An answer that says "Connection: close" leaves no connection to keep. Over plain HTTP
// no handshake shows the next request's connection to be new, so only that header keeps
// a server that then reads the request and closes without a word from getting it twice.
void tst_QNetThreadBase::noResendAfterConnectionClose()
{
    ProbeThread probe(UrlOf(http, false));
    probe.params = {{QStringLiteral("a"), QStringLiteral("1")}}; // a body Qt must rewind to send again
    http.SetHandler([](const httplib::Request&, httplib::Response& response) {
        response.set_header("Connection", "close");
        response.set_content("{}", "application/json");
    });
    probe.RunOnce();
    QCOMPARE(probe.networkError, int(QNetworkReply::NoError));
    // Drops the first run's request, so the final count of 1 covers the second run alone; a resend
    // would make it 2.
    http.ClearRecords();
    http.SetHandler(FaultHandlers::CloseWithoutAnswer());

    probe.RunOnce();
    // The two stacks name this failure differently, but on both the request must arrive only once.
    const QNetworkReply::NetworkError reported =
        TestTransport::IsCurl() ? QNetworkReply::RemoteHostClosedError : QNetworkReply::ContentReSendError;
    QCOMPARE(probe.networkError, int(reported));
    QCOMPARE(http.Requests().size(), 1);
}

void tst_QNetThreadBase::untrustedCertificateNeverReachesHandler()
{
    const TestPki::KeyPair otherCa = TestPki::MakeCa(QStringLiteral("Untrusted CA"));
    // Declared before the server that receives its address, so it is destroyed after the server.
    const TestPki::KeyPair cert = TestPki::MakeServerCert(otherCa);
    LoopbackServer untrusted(&cert);
    QVERIFY(untrusted.Start());
    ProbeThread probe(UrlOf(untrusted, true));
    probe.RunOnce();
    QCOMPARE(probe.networkError, int(QNetworkReply::SslHandshakeFailedError));
    QCOMPARE(probe.result.toByteArray(), QByteArray());
    // No recorded request means the failure came during the handshake, before the form was handed
    // over.
    QCOMPARE(untrusted.Requests().size(), 0);
}

void tst_QNetThreadBase::refusedConnection()
{
    // Starting and stopping a server yields a port with no listener; the URL is built in between,
    // while the server still has its port.
    LoopbackServer closed;
    QVERIFY(closed.Start());
    const QUrl url = UrlOf(closed, false);
    closed.Stop();
    ProbeThread probe(url);
    probe.RunOnce();
    QCOMPARE(probe.networkError, int(QNetworkReply::ConnectionRefusedError));
    QCOMPARE(probe.emissions, 1);
}

QTEST_GUILESS_MAIN(tst_QNetThreadBase)
#include "tst_qnetthreadbase.moc"
