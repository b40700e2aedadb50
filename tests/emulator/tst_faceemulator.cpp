// SPDX-License-Identifier: MIT
// The emulator through real clients: cpp-httplib over TLS with the emulator's CA as the only
// trust (verification on) and over plain HTTP.
#include "faceemulator.h"
#include "support/referencesigner.h"
#include "support/testsecrets.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QtTest>

#include "httplibcompat.h"
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "netcompat.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace ReferenceSigner;

namespace {

// Tests a FaceEmulator by sending it signed, unsigned and malformed requests over loopback and
// comparing the replies with the records it keeps of them. Send() signs a request for one of the
// four routes here, posts it with cpp-httplib and turns the reply into an Answer that the tests
// inspect. Most tests share one emulator, started once and wiped of records, scenario and clock
// changes before every test row. Tests of limits, defaults or resets start an emulator of their
// own. Where an HTTP client would hide how a connection ended, the raw socket clients report a FIN
// or a reset.
enum class Route { Form, Tc3, LegacyTls, LegacyPlain };

// Send() signs with this set unless told otherwise, and the shared emulator is built without
// naming credentials, so the tests rely on the emulator knowing this one from the start.
const EmulatorCredential kDemo = FaceEmulator::DefaultCredential();
const QString kUrlA = QStringLiteral("https://img.example/a.jpg");
const QString kUrlB = QStringLiteral("https://img.example/b.jpg");

// Holds the replies of both services in one shape. The cloud service nests its result under
// "Response", while the legacy one puts "code", "message" and "data" at the top level, so the
// accessors look in different places. An undelivered reply keeps the defaults below.
struct Answer
{
    bool delivered = false; // a complete HTTP answer arrived
    // Stays 0 when nothing was delivered; the rows of deliveryFaults_data() for "reset" and "hang"
    // expect that 0.
    int status = 0;
    QByteArray body;
    QJsonObject json; // empty when the body is not a JSON object

    // Looking up a missing key gives an empty object or string, so this returns an empty string
    // for a success, a legacy reply and an undelivered one alike. An empty code is therefore no
    // proof of success; tests pair it with HasScore().
    QString CloudCode() const { return json.value("Response").toObject().value("Error").toObject().value("Code").toString(); }
    bool HasScore() const { return json.value("Response").toObject().contains("Score"); }
    // Reads the cloud's "Score" when present and otherwise the legacy "similarity", so scores can
    // be compared across routes. Without either it gives 0, the same as a real score of 0.
    double Score() const
    {
        const QJsonObject response = json.value("Response").toObject();
        return response.contains("Score") ? response.value("Score").toDouble() : json.value("data").toObject().value("similarity").toDouble();
    }
    // The odd default keeps a missing code apart from 0, the legacy code for success: an
    // undelivered reply gives -99999 and cannot pass as accepted.
    int LegacyCode() const { return json.value("code").toInt(-99999); }
};

} // namespace

// Qt Test stores data columns as QVariant, so addColumn<Route>() and QFETCH need the enum
// registered as a metatype. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(Route)

class tst_FaceEmulator : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls the private slots itself: this one once at the start, init() before every test
    // function and again for every data row, cleanupTestCase() once at the end. A slot ending in
    // _data supplies the rows for the test of the same name.
    void initTestCase();
    void init();
    void cleanupTestCase();

    void signaturesOverTheWire_data();
    void signaturesOverTheWire();
    void outcomeWords_data();
    void outcomeWords();
    void deliveryFaults_data();
    void deliveryFaults();
    void scores();
    void holdReleasesOnlyWhenTold();
    void stopEndsHeldRepliesAndRestartKeepsPorts();
    void remotePortCountsConnections();
    void credentialsAndClockAtRuntime();
    void refusesAddressesOffLoopback();
    void rateLimitPerSecondAcrossListeners();
    void latencyDrawnPerRequest_data();
    void latencyDrawnPerRequest();
    void servesManyKeptConnectionsAtOnce();
    void slowClientCutWhileOthersAreServed();
    void headerFloodCut();
    void limits_data();
    void limits();
    void chunkedBodyRefusedAtLimit_data();
    void chunkedBodyRefusedAtLimit();
    void recordsBoundedInBytes();
    void resetHasNoFinFirst_data();
    void resetHasNoFinFirst();
    void clientForms_data();
    void clientForms();
    void unservedAnsweredAndRecorded_data();
    void unservedAnsweredAndRecorded();

private:
    std::unique_ptr<httplib::ClientImpl> PlainClient() const;
    std::unique_ptr<httplib::SSLClient> TlsClient() const;
    Answer Send(Route route, const QString& urlA, const QString& urlB = QString(), const QString& key = kDemo.secretKey,
                const QString& secretId = kDemo.secretId, httplib::ClientImpl* client = nullptr) const;

    // The TLS clients trust the emulator's CA alone, read from a file: given a store
    // instead, httplib adds the system's roots to it on Windows.
    void TrustEmulatorOnly(httplib::SSLClient* client) const { client->set_ca_cert_path(caFile.toStdString()); }

    // Shared by the tests that do not build their own. What init() does not reset carries over
    // from one test to the next.
    std::unique_ptr<FaceEmulator> emulator;
    QTemporaryDir caDir;
    QString caFile;
};

// The CA file is written here once and still used after stopEndsHeldRepliesAndRestartKeepsPorts()
// has stopped and started the emulator, so the TLS tests depend on the CA surviving a restart. A
// failed check in this function makes Qt Test skip the tests.
void tst_FaceEmulator::initTestCase()
{
    // Most rows send the parameter signature, which only this option takes.
    FaceEmulator::Options options;
    options.acceptParameterSignature = true;
    emulator = std::make_unique<FaceEmulator>(options);
    QVERIFY(emulator->Start());
    QVERIFY(emulator->HttpPort() != 0);
    QVERIFY(emulator->HttpsPort() != 0);
    QVERIFY(emulator->HttpPort() != emulator->HttpsPort());
    QVERIFY(emulator->CaCertPem().startsWith("-----BEGIN CERTIFICATE-----"));
    QVERIFY(caDir.isValid());
    caFile = caDir.filePath(QStringLiteral("ca.pem"));
    QFile ca(caFile);
    // The bytes may still sit in QFile's buffer at this point. The destructor of ca flushes them
    // when the function ends, before the first TLS client reads the file.
    QVERIFY(ca.open(QIODevice::WriteOnly) && ca.write(emulator->CaCertPem()) == emulator->CaCertPem().size());
}

// Tests read records by index and expect exact request counts, so they need an empty list to begin
// with. Rate limit, latency, credentials and connection counts are not reset here: a test that
// changes the first three puts them back, and one that counts connections calls
// ResetConnectionStats() first.
void tst_FaceEmulator::init()
{
    emulator->ClearRequests();
    emulator->SetScenario(QString());
    emulator->UseSystemClock();
}

void tst_FaceEmulator::cleanupTestCase()
{
    emulator->Stop(); // also ends the "hang" replies
}

// For tests that need to hold on to a client across several calls of Send(), or to send requests
// that Send() cannot build. The port is read now, so a client that outlives a restart works again
// only because the ports are kept.
std::unique_ptr<httplib::ClientImpl> tst_FaceEmulator::PlainClient() const
{
    auto client = std::make_unique<httplib::ClientImpl>("127.0.0.1", emulator->HttpPort());
    client->set_read_timeout(10, 0);
    return client;
}

std::unique_ptr<httplib::SSLClient> tst_FaceEmulator::TlsClient() const
{
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", emulator->HttpsPort());
    TrustEmulatorOnly(client.get());
    client->enable_server_certificate_verification(true);
    client->set_read_timeout(10, 0);
    return client;
}

// Builds the body and signature the route calls for, posts it and flattens the result. Without a
// client it makes a new one, hence a new connection per call; a given client keeps its own
// connection and time-outs. It must then belong to the route's listener, plain HTTP for
// LegacyPlain and TLS for the others, as nothing here checks that. Threads may call this at the
// same time as long as they do not share a client.
Answer tst_FaceEmulator::Send(Route route, const QString& urlA, const QString& urlB, const QString& key, const QString& secretId,
                              httplib::ClientImpl* client) const
{
    // Keeps a client made here alive to the end of the call; client is then just a pointer into
    // it.
    std::unique_ptr<httplib::ClientImpl> own;
    if (!client) {
        if (route == Route::LegacyPlain) {
            own = std::make_unique<httplib::ClientImpl>("127.0.0.1", emulator->HttpPort());
        } else {
            auto tls = std::make_unique<httplib::SSLClient>("127.0.0.1", emulator->HttpsPort());
            TrustEmulatorOnly(tls.get());
            tls->enable_server_certificate_verification(true);
            own = std::move(tls);
        }
        own->set_read_timeout(10, 0);
        client = own.get();
    }
    // This is the real time, whatever clock the emulator was told to use.
    // credentialsAndClockAtRuntime() depends on that: moving the emulator's clock makes these
    // fresh signatures look stale.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    httplib::Result result(nullptr, httplib::Error::Unknown);
    // On this route a null urlB, the default argument, selects DetectLiveFace with the single url.
    // An empty but non-null string would still be sent as a comparison. The other routes make no
    // such distinction and always send both urls.
    if (route == Route::Form) {
        // The client's own Host header carries the port; the host name alone is signed.
        const Params params = urlB.isNull()
            ? Params{{QStringLiteral("Url"), urlA}, {QStringLiteral("Action"), QStringLiteral("DetectLiveFace")}, {QStringLiteral("SecretId"), secretId},
                     {QStringLiteral("SignatureMethod"), QStringLiteral("HmacSHA256")}, {QStringLiteral("Version"), QStringLiteral("2018-03-01")}}
            : CompareParams(secretId, urlA, urlB);
        result = client->Post("/", FormEncode(SignParameters(params, QStringLiteral("127.0.0.1"), key, now)).toStdString(),
                              "application/x-www-form-urlencoded");
    } else if (route == Route::Tc3) {
        // The same bytes are signed and then posted. TC3 signs a hash of the body, so serialising
        // the object a second time in another layout would break the signature.
        const QByteArray body = QJsonDocument(QJsonObject{{"UrlA", urlA}, {"UrlB", urlB}}).toJson();
        const Tc3Headers signature = SignTc3(body, "application/json", "127.0.0.1", secretId, key, now, "127");
        // The host is set explicitly because TC3 covers it: the client's own value would carry the
        // port, and the name was signed without one. For the same reason the content type passed
        // to Post() has to equal the one given to SignTc3().
        const httplib::Headers headers{{"X-TC-Action", "CompareFace"},
                                       {"X-TC-Version", "2018-03-01"},
                                       {"host", "127.0.0.1"},
                                       {"X-TC-Timestamp", signature.timestamp.toStdString()},
                                       {"authorization", signature.authorization.toStdString()}};
        result = client->Post("/", headers, body.toStdString(), "application/json");
    } else {
        const QByteArray body = QJsonDocument(QJsonObject{{"appid", kDemo.appId}, {"urlA", urlA}, {"urlB", urlB}}).toJson(QJsonDocument::Compact);
        // The token expires 864000 seconds after now, which is ten days (10 * 86400).
        // credentialsAndClockAtRuntime() adds five seconds to the same span to step past it.
        const httplib::Headers headers{{"authorization", MakeLegacyToken(kDemo.appId, secretId, key, now + 864000, now).toStdString()}};
        result = client->Post("/face/compare", headers, body.toStdString(), "application/x-www-form-urlencoded");
    }
    Answer answer;
    // The result converts to false when no complete reply came back, and the defaults of Answer
    // then stand. A body that is not JSON parses to a null document, whose object is empty, so
    // json stays empty for it.
    if (result) {
        answer.delivered = true;
        answer.status = result->status;
        answer.body = QByteArray::fromStdString(result->body);
        answer.json = QJsonDocument::fromJson(answer.body).object();
    }
    return answer;
}

// Every row fills both code columns, but the test reads just the one that fits the route:
// cloudCode for Form and Tc3, legacyCode for the two legacy routes. The other value is filler.
void tst_FaceEmulator::signaturesOverTheWire_data()
{
    QTest::addColumn<Route>("route");
    QTest::addColumn<bool>("rightKey");
    QTest::addColumn<QString>("cloudCode");
    QTest::addColumn<int>("legacyCode");

    QTest::newRow("form-signed") << Route::Form << true << QString() << 0;
    QTest::newRow("form-wrong-key") << Route::Form << false << QStringLiteral("AuthFailure.SignatureFailure") << 0;
    QTest::newRow("tc3-signed") << Route::Tc3 << true << QString() << 0;
    QTest::newRow("tc3-wrong-key") << Route::Tc3 << false << QStringLiteral("AuthFailure.SignatureFailure") << 0;
    QTest::newRow("legacy-tls-signed") << Route::LegacyTls << true << QString() << 0;
    QTest::newRow("legacy-tls-wrong-key") << Route::LegacyTls << false << QString() << 14;
    QTest::newRow("legacy-plain-signed") << Route::LegacyPlain << true << QString() << 0;
    QTest::newRow("legacy-plain-wrong-key") << Route::LegacyPlain << false << QString() << 14;
}

void tst_FaceEmulator::signaturesOverTheWire()
{
    QFETCH(Route, route);
    QFETCH(bool, rightKey);
    QFETCH(QString, cloudCode);
    QFETCH(int, legacyCode);

    const Answer answer = Send(route, kUrlA, kUrlB, rightKey ? kDemo.secretKey : TestSecrets::WrongKey());
    QVERIFY(answer.delivered);
    // A refused signature also comes with status 200; the refusal is in the body. So the status
    // says nothing about the verdict, and other tests here may count a 200 for an unsigned
    // request.
    QCOMPARE(answer.status, 200);
    const bool legacy = route == Route::LegacyTls || route == Route::LegacyPlain;
    if (legacy) {
        QCOMPARE(answer.LegacyCode(), legacyCode);
        // The legacy reply carries "data" exactly when the code is 0, so a wrong key must not
        // leave a similarity in the reply.
        QCOMPARE(answer.json.contains("data"), legacyCode == 0);
        QVERIFY(answer.json.value("message").isString());
    } else {
        QCOMPARE(answer.CloudCode(), cloudCode);
        QCOMPARE(answer.HasScore(), cloudCode.isEmpty());
        QVERIFY(!answer.json.value("Response").toObject().value("RequestId").toString().isEmpty());
    }

    // The record holds the request as it was sent and the verdict that was answered.
    const QList<FaceEmulator::Record> records = emulator->Requests();
    QCOMPARE(records.size(), 1);
    const FaceEmulator::Record& record = records.first();
    QCOMPARE(record.tls, route != Route::LegacyPlain);
    QCOMPARE(record.localPort, int(route == Route::LegacyPlain ? emulator->HttpPort() : emulator->HttpsPort()));
    QVERIFY(record.remotePort > 0);
    QCOMPARE(record.request.method, QByteArray("POST"));
    QCOMPARE(record.request.Path(), QByteArray(legacy ? "/face/compare" : "/"));
    // The parameter signature travels among the form fields of the body, so that route is excused
    // from having an authorization header.
    QVERIFY(!record.request.HeaderValue("authorization").isEmpty() || route == Route::Form);
    // Form encoding turns the slash into %2F, whereas Qt's JSON writer leaves slashes as they are.
    // Finding the route's own spelling shows that the record keeps the body undecoded.
    QVERIFY(record.request.body.contains(route == Route::Form ? "img.example%2Fa.jpg" : "img.example/a.jpg"));
    // The client sends no such header. Finding one would mean that the recorded headers hold more
    // than what came over the wire; the peer's port belongs in remotePort.
    QCOMPARE(record.request.HeaderCount("REMOTE_PORT"), 0);
    QCOMPARE(record.verdict.accepted, rightKey);
    QCOMPARE(record.verdict.scheme, legacy ? EmulatorScheme::Legacy : route == Route::Tc3 ? EmulatorScheme::Tc3 : EmulatorScheme::Parameter);
}

// Pairs each word with the codes that both services give for it. The legacy service is coarser:
// "noface" and "facedetectfail" differ on the cloud side but both give -1101. The last row writes
// the word with capitals to show that case does not matter.
void tst_FaceEmulator::outcomeWords_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("cloudCode");
    QTest::addColumn<int>("legacyCode");

    QTest::newRow("noface") << QStringLiteral("noface") << QStringLiteral("InvalidParameterValue.NoFaceInPhoto") << -1101;
    QTest::newRow("facedetectfail") << QStringLiteral("facedetectfail") << QStringLiteral("FailedOperation.ImageFacedetectFailed") << -1101;
    QTest::newRow("downloaderror") << QStringLiteral("downloaderror") << QStringLiteral("FailedOperation.ImageDownloadError") << -1308;
    QTest::newRow("requesttimeout") << QStringLiteral("requesttimeout") << QStringLiteral("FailedOperation.RequestTimeout") << -1506;
    QTest::newRow("ratelimit") << QStringLiteral("ratelimit") << QStringLiteral("RequestLimitExceeded") << 15;
    QTest::newRow("internalerror") << QStringLiteral("internalerror") << QStringLiteral("InternalError") << 213;
    QTest::newRow("upper-case-word") << QStringLiteral("NoFace") << QStringLiteral("InvalidParameterValue.NoFaceInPhoto") << -1101;
}

void tst_FaceEmulator::outcomeWords()
{
    QFETCH(QString, word);
    QFETCH(QString, cloudCode);
    QFETCH(int, legacyCode);

    const QString url = QStringLiteral("https://img.example/%1.jpg").arg(word);
    QCOMPARE(Send(Route::Form, url, kUrlB).CloudCode(), cloudCode);
    QCOMPARE(Send(Route::Form, url).CloudCode(), cloudCode); // DetectLiveFace
    QCOMPARE(Send(Route::Tc3, kUrlA, url).CloudCode(), cloudCode);
    QCOMPARE(Send(Route::LegacyPlain, url, kUrlB).LegacyCode(), legacyCode);

    // A bad signature is answered as such whatever the urls say.
    QCOMPARE(Send(Route::Form, url, kUrlB, TestSecrets::WrongKey()).CloudCode(), QStringLiteral("AuthFailure.SignatureFailure"));
    // The first four requests are accepted and must carry the word in lower case, so the "NoFace"
    // row records "noface". The fifth was refused for its signature and must have an empty
    // outcome.
    for (const FaceEmulator::Record& record : emulator->Requests())
        QCOMPARE(record.outcome, record.verdict.accepted ? word.toLower() : QString());
}

void tst_FaceEmulator::deliveryFaults_data()
{
    QTest::addColumn<Route>("route");
    QTest::addColumn<QString>("word");
    QTest::addColumn<bool>("delivered");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("json");

    // Gives ten rows, five faults for each of the two services. Undelivered rows expect status 0,
    // the default in Answer, rather than anything a server sent.
    for (Route route : {Route::Form, Route::LegacyPlain}) {
        const char* name = route == Route::Form ? "cloud" : "legacy-plain";
        QTest::addRow("%s-slow", name) << route << QStringLiteral("slow-150") << true << 200 << true;
        QTest::addRow("%s-notjson", name) << route << QStringLiteral("notjson") << true << 200 << false;
        QTest::addRow("%s-http500", name) << route << QStringLiteral("http500") << true << 500 << false;
        QTest::addRow("%s-reset", name) << route << QStringLiteral("reset") << false << 0 << false;
        QTest::addRow("%s-hang", name) << route << QStringLiteral("hang") << false << 0 << false;
    }
    QTest::newRow("legacy-tls-reset") << Route::LegacyTls << QStringLiteral("reset") << false << 0 << false;
    // Here the fault wins over the signature: the reply is still a 500. That is the reverse of
    // outcomeWords(), where a wrong key hides the word.
    QTest::newRow("cloud-http500-on-bad-signature") << Route::Tc3 << QStringLiteral("http500") << true << 500 << false;
}

void tst_FaceEmulator::deliveryFaults()
{
    QFETCH(Route, route);
    QFETCH(QString, word);
    QFETCH(bool, delivered);
    QFETCH(int, status);
    QFETCH(bool, json);

    std::unique_ptr<httplib::ClientImpl> client;
    if (route == Route::LegacyPlain) {
        client = std::make_unique<httplib::ClientImpl>("127.0.0.1", emulator->HttpPort());
    } else {
        auto tls = std::make_unique<httplib::SSLClient>("127.0.0.1", emulator->HttpsPort());
        TrustEmulatorOnly(tls.get());
        tls->enable_server_certificate_verification(true);
        client = std::move(tls);
    }
    // A reply that never comes ends the client's wait after one second.
    client->set_read_timeout(1, 0);
    // currentDataTag() returns a plain char pointer. Wrapping the other side in QByteArray makes
    // this a comparison of text and not of addresses.
    const bool badSignature = QTest::currentDataTag() == QByteArray("cloud-http500-on-bad-signature");
    const Answer answer = Send(route, QStringLiteral("https://img.example/%1.jpg").arg(word), kUrlB,
                               badSignature ? TestSecrets::WrongKey() : kDemo.secretKey, kDemo.secretId, client.get());
    QCOMPARE(answer.delivered, delivered);
    QCOMPARE(answer.status, status);
    QCOMPARE(!answer.json.isEmpty(), json);
    // Exactly one record also shows that the client did not send the request again after a reset
    // or a time-out.
    QCOMPARE(emulator->RequestCount(), 1);
    QCOMPARE(emulator->Requests().first().outcome, word);
}

// Checks that a score depends on the pair of urls and on neither their order nor the route.
// Identical urls give 100, the two fixed urls land from 5 up to but not including 60, and a url
// with "score-87.5" gives 87.5. A live score stays the same when the same url is asked again.
void tst_FaceEmulator::scores()
{
    const Answer same = Send(Route::Form, kUrlA, kUrlA);
    QCOMPARE(same.Score(), 100.0);
    const Answer forward = Send(Route::Form, kUrlA, kUrlB);
    const Answer backward = Send(Route::Tc3, kUrlB, kUrlA);
    const Answer legacy = Send(Route::LegacyPlain, kUrlA, kUrlB);
    QVERIFY(forward.Score() >= 5 && forward.Score() < 60);
    QCOMPARE(backward.Score(), forward.Score());
    QCOMPARE(legacy.Score(), forward.Score());
    QCOMPARE(Send(Route::Form, QStringLiteral("https://img.example/score-87.5.jpg"), kUrlB).Score(), 87.5);
    const double live = Send(Route::Form, kUrlA).Score();
    QVERIFY(live >= 0 && live < 100);
    QCOMPARE(Send(Route::Form, kUrlA).Score(), live);
    const QList<FaceEmulator::Record> records = emulator->Requests();
    // Index 1 is the second request sent, the one whose reply is in forward.
    QCOMPARE(records.at(1).score, forward.Score());
}

// The callers run in threads of their own because Send() blocks for as long as its reply is held.
// The main thread follows them through WaitForHeld() and HeldCount().
void tst_FaceEmulator::holdReleasesOnlyWhenTold()
{
    // Atomic because the main thread reads it while the caller may still be running. held needs no
    // such care, as it is read after join().
    std::atomic<bool> answered{false};
    Answer held;
    std::thread caller([&] {
        held = Send(Route::Form, QStringLiteral("https://img.example/hold.jpg"), kUrlB);
        answered = true;
    });
    QVERIFY(emulator->WaitForHeld(1, 10000));
    QCOMPARE(emulator->HeldCount(), 1);

    // Other requests are served while one is held; a scenario holds requests whatever their urls.
    QVERIFY(Send(Route::LegacyPlain, kUrlA, kUrlB).LegacyCode() == 0);
    QVERIFY(!answered);
    // Set after the first request is already held, so it concerns requests from here on. The
    // second request has no word in its urls and is held purely by the scenario.
    emulator->SetScenario(QStringLiteral("hold"));
    std::thread second([&] { Send(Route::LegacyPlain, kUrlA, kUrlB); });
    QVERIFY(emulator->WaitForHeld(2, 10000));

    emulator->ReleaseHeld(1); // the oldest first
    // This join proves the order. Had the newer request been released instead, the caller would
    // come back at its client's ten-second read time-out without a reply, and the HasScore() check
    // would fail.
    caller.join();
    QVERIFY(answered);
    QVERIFY(held.HasScore());
    QCOMPARE(emulator->HeldCount(), 1);
    emulator->ReleaseHeld();
    second.join();
    QCOMPARE(emulator->HeldCount(), 0);
    QCOMPARE(emulator->RequestCount(), 3);
}

void tst_FaceEmulator::stopEndsHeldRepliesAndRestartKeepsPorts()
{
    // Taken before Stop(), since a stopped emulator reports port 0.
    const quint16 httpPort = emulator->HttpPort();
    const quint16 httpsPort = emulator->HttpsPort();
    // Opens a connection and leaves it idle, so that Stop() meets both kinds of open connection:
    // this one and the one with a held reply.
    auto kept = TlsClient();
    kept->set_keep_alive(true);
    QVERIFY(Send(Route::Form, kUrlA, kUrlB, kDemo.secretKey, kDemo.secretId, kept.get()).HasScore());

    Answer cutShort;
    std::thread caller([&] { cutShort = Send(Route::LegacyPlain, QStringLiteral("https://img.example/hold.jpg"), kUrlB); });
    QVERIFY(emulator->WaitForHeld(1, 10000));
    emulator->Stop(); // must not wait for the held reply or the idle kept connection
    caller.join();
    QVERIFY(!cutShort.delivered);
    QVERIFY(!emulator->IsRunning());
    QCOMPARE(emulator->HttpPort(), quint16(0));

    QVERIFY(emulator->Start());
    QCOMPARE(emulator->HttpPort(), httpPort);
    QCOMPARE(emulator->HttpsPort(), httpsPort);
    // The same client object as before the stop. Its old connection is gone, so it has to open a
    // new one, which works because the port and the CA are unchanged.
    QVERIFY(Send(Route::Form, kUrlA, kUrlB, kDemo.secretKey, kDemo.secretId, kept.get()).HasScore());
    QCOMPARE(Send(Route::LegacyPlain, kUrlA, kUrlB).LegacyCode(), 0);
    QCOMPARE(emulator->HeldCount(), 0);
}

// Compares two independent views of connection reuse, the remote port in the records and the
// listeners' own counters. Eight requests on one client must show one port and one connection.
void tst_FaceEmulator::remotePortCountsConnections()
{
    // The counters run on from earlier tests and init() leaves them alone, so the exact numbers
    // below need this.
    emulator->ResetConnectionStats();
    auto kept = TlsClient();
    kept->set_keep_alive(true);
    for (int i = 0; i < 8; ++i) // more than cpp-httplib's default of five requests per connection
        QVERIFY(Send(Route::Tc3, kUrlA, kUrlB, kDemo.secretKey, kDemo.secretId, kept.get()).HasScore());
    auto other = PlainClient();
    QCOMPARE(Send(Route::LegacyPlain, kUrlA, kUrlB, kDemo.secretKey, kDemo.secretId, other.get()).LegacyCode(), 0);

    QSet<int> ports;
    const QList<FaceEmulator::Record> records = emulator->Requests();
    // Records 0 to 7 come from the kept TLS client and record 8 from the plain one, in the order
    // they were sent.
    for (int i = 0; i < 8; ++i)
        ports.insert(records.at(i).remotePort);
    QCOMPARE(ports.size(), 1);
    QVERIFY(records.at(8).remotePort != records.at(0).remotePort);

    // The listeners' own counts agree: one TLS connection with one full handshake, one plain one.
    FaceEmulator::ConnectionStats tls = emulator->HttpsConnectionStats();
    QCOMPARE(tls.connections, 1);
    QCOMPARE(tls.fullHandshakes, 1);
    QCOMPARE(tls.resumedHandshakes, 0);
    // The client named other is still alive, so this one makes the second plain connection and the
    // count goes from 1 to 2.
    auto third = PlainClient();
    QCOMPARE(Send(Route::LegacyPlain, kUrlA, kUrlB, kDemo.secretKey, kDemo.secretId, third.get()).LegacyCode(), 0);
    FaceEmulator::ConnectionStats plain = emulator->HttpConnectionStats();
    QCOMPARE(plain.connections, 2);
    QCOMPARE(plain.fullHandshakes + plain.resumedHandshakes, 0);

    emulator->ResetConnectionStats();
    tls = emulator->HttpsConnectionStats();
    plain = emulator->HttpConnectionStats();
    QCOMPARE(tls.connections + tls.fullHandshakes + tls.resumedHandshakes + plain.connections, 0);
}

void tst_FaceEmulator::credentialsAndClockAtRuntime()
{
    const TestSecrets::Credential& set = TestSecrets::Of(TestSecrets::Set::EmulatorAdded);
    const EmulatorCredential added{set.appId, set.secretId, set.secretKey};
    QCOMPARE(Send(Route::Tc3, kUrlA, kUrlB, added.secretKey, added.secretId).CloudCode(), QStringLiteral("AuthFailure.SecretIdNotFound"));
    emulator->AddCredential(added);
    QVERIFY(Send(Route::Tc3, kUrlA, kUrlB, added.secretKey, added.secretId).HasScore());
    QVERIFY(Send(Route::Form, kUrlA, kUrlB).HasScore()); // the first set still works
    QCOMPARE(emulator->Credentials().size(), 2);

    // Puts the emulator's clock 400 seconds away from the one Send() signs with. Both cloud
    // signatures must then be refused as expired, although they were made a moment ago.
    emulator->SetClockOffset(400);
    QCOMPARE(Send(Route::Form, kUrlA, kUrlB).CloudCode(), QStringLiteral("AuthFailure.SignatureExpire"));
    QCOMPARE(Send(Route::Tc3, kUrlA, kUrlB).CloudCode(), QStringLiteral("AuthFailure.SignatureExpire"));
    // Send() reads the time again and signs for that moment plus 864000 seconds. The five extra
    // seconds keep the fixed time beyond this expiry as long as the request follows within five
    // seconds.
    emulator->SetFixedNow(QDateTime::currentSecsSinceEpoch() + 864000 + 5);
    QCOMPARE(Send(Route::LegacyPlain, kUrlA, kUrlB).LegacyCode(), 9); // past the legacy expiry
    emulator->UseSystemClock();
    QCOMPARE(Send(Route::LegacyPlain, kUrlA, kUrlB).LegacyCode(), 0);

    // Removes the added set again, since init() does not touch credentials.
    emulator->SetCredentials({kDemo});
}

void tst_FaceEmulator::refusesAddressesOffLoopback()
{
    FaceEmulator::Options options;
    options.host = QStringLiteral("0.0.0.0");
    FaceEmulator anyAddress(options);
    QVERIFY(!anyAddress.Start());
    QVERIFY(!anyAddress.IsRunning());
}

namespace {

// A raw TCP client of the plain HTTP listener, for requests no HTTP client would send.
class RawClient
{
public:
    // Connects at once and reports failure through connected alone, so callers check that before
    // they send. The receive time-out of 200 ms makes Read() return regularly, which lets a
    // caller's loop look at its own deadline.
    explicit RawClient(quint16 port)
    {
        // On Windows a failed call gives an unsigned handle with all bits set, which becomes -1 as
        // an int. The test fd >= 0 therefore works on both platforms.
        fd = int(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        if (fd >= 0)
            NetCompat::SetReceiveTimeout(fd, 200);
    }
    // The object owns the socket, so it must not be copied: each copy would close the same
    // descriptor.
    ~RawClient()
    {
        if (fd >= 0)
            NetCompat::CloseSocket(fd);
    }
    // True when the socket took all the bytes in one call. headerFloodCut() uses the first false
    // as the sign that the connection was cut.
    bool Send(const QByteArray& bytes) { return ::send(fd, bytes.constData(), bytes.size(), NetCompat::kSendNoSignal) == bytes.size(); }
    // What arrived within 200 ms; closed becomes true once the server has closed or reset,
    // finished once it has closed in order (a FIN), reset once the connection was reset.
    QByteArray Read()
    {
        char buffer[4096];
        const int got = int(recv(fd, buffer, sizeof(buffer), 0));
        // A negative result that is merely a time-out means that nothing has arrived yet and
        // changes no flag. Zero is an orderly end, and any other error closes the connection.
        if (got == 0 || (got < 0 && !NetCompat::LastCallTimedOut())) {
            closed = true;
            // The flags stay set once they are true, so a FIN followed by a reset shows as both.
            // resetHasNoFinFirst() relies on that to tell a clean reset from one that came after a
            // FIN.
            finished = finished || got == 0;
            reset = reset || (got < 0 && WasReset());
        }
        return got > 0 ? QByteArray(buffer, int(got)) : QByteArray();
    }
    // Reads the error of the last failed call on this thread, so it has to be asked before another
    // system call can overwrite it. RawTlsClient uses it too, after a failed SSL_read().
    static bool WasReset()
    {
#ifdef _WIN32
        return WSAGetLastError() == WSAECONNRESET;
#else
        return errno == ECONNRESET;
#endif
    }

    int fd = -1;
    bool connected = false;
    bool closed = false;
    bool finished = false;
    bool reset = false;
};

// A TLS client on a raw socket, trusting the emulator's CA: it tells an orderly end (a FIN,
// with or without close_notify) from a reset, which no HTTP client reports.
class RawTlsClient
{
public:
    // An early return leaves ssl null and connected false. Callers have to check connected before
    // Send() or ReadToEnd(), which use ssl without looking.
    RawTlsClient(quint16 port, const QString& caFile)
        : tcp(port)
    {
        context = SSL_CTX_new(TLS_client_method());
        if (!context || !tcp.connected || SSL_CTX_load_verify_locations(context, caFile.toLocal8Bit().constData(), nullptr) != 1)
            return;
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        ssl = SSL_new(context);
        // SSL_set_fd() does not take over the descriptor, so tcp remains its owner and closes it.
        SSL_set_fd(ssl, tcp.fd);
        // Replaces the 200 ms of RawClient. The handshake and ReadToEnd() do not retry after a
        // time-out, so a short pause by the server would otherwise look like a failure.
        NetCompat::SetReceiveTimeout(tcp.fd, 5000);
        connected = SSL_connect(ssl) == 1;
    }
    // Runs before the member tcp is destroyed, so the TLS state goes first and the socket is
    // closed after it. Both free functions accept null, which covers a constructor that returned
    // early.
    ~RawTlsClient()
    {
        SSL_free(ssl);
        SSL_CTX_free(context);
    }
    bool Send(const QByteArray& bytes) { return SSL_write(ssl, bytes.constData(), bytes.size()) == bytes.size(); }
    // Everything until the connection ends or 5 s pass.
    QByteArray ReadToEnd()
    {
        QByteArray all;
        char buffer[4096];
        for (;;) {
            const int got = SSL_read(ssl, buffer, sizeof(buffer));
            if (got > 0) {
                all.append(buffer, got);
                continue;
            }
            const int error = SSL_get_error(ssl, got);
            // A reset surfaces as a system call error with the socket's own error code behind it.
            // Both are asked directly after the failed read, while they still describe it.
            reset = error == SSL_ERROR_SYSCALL && RawClient::WasReset();
            // Everything other than a reset counts as finished, including a time-out after 5
            // seconds. A server that just stays silent therefore fails resetHasNoFinFirst() and
            // cannot pass as a reset.
            finished = !reset;
            return all;
        }
    }

    RawClient tcp;
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    bool connected = false;
    bool finished = false;
    bool reset = false;
};

// Limits low enough to be crossed within a second by a test, on an emulator without the TLS
// listener. Tests that need a different limit change the returned copy before building the
// emulator.
FaceEmulator::Options SmallLimits()
{
    FaceEmulator::Options options;
    options.https = false;
    options.maxBodyBytes = 1000;
    options.requestDeadlineMs = 600;
    options.hangMs = 300;
    options.maxRecords = 3;
    return options;
}

} // namespace

// A client that sends its headers a byte at a time, each byte well within the socket
// time-out, is cut off at the request deadline; meanwhile other clients are answered.
void tst_FaceEmulator::slowClientCutWhileOthersAreServed()
{
    FaceEmulator limited(SmallLimits());
    QVERIFY(limited.Start());
    RawClient slow(limited.HttpPort());
    QVERIFY(slow.connected);
    // No blank line follows, so the header block is unfinished and the emulator has to go on
    // waiting for more.
    QVERIFY(slow.Send("POST /face/compare HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    QElapsedTimer clock;
    clock.start();
    int answered = 0;
    // Generous: the deadline is 600 ms, looked at every 100 ms.
    while (!slow.closed && clock.elapsed() < 10000) {
        // Each pass sends one byte, waits up to 200 ms in Read() and then makes a full request
        // from another client. The slow client thus never falls silent for long, and just the
        // deadline on the whole request can end it.
        slow.Send("X");
        slow.Read();
        httplib::ClientImpl other("127.0.0.1", limited.HttpPort());
        other.set_read_timeout(5, 0);
        if (const auto result = other.Post("/face/compare", "{}", "application/json"))
            answered += result->status == 200;
    }
    QVERIFY2(slow.closed, "the slow client was never cut off");
    // The clock was started after the first bytes had gone out, so the measured time can fall
    // somewhat short of the 600 ms deadline. The lower bound leaves room for that.
    QVERIFY(clock.elapsed() >= 500);
    QVERIFY(answered > 0);
}

// Headers without end, sent as fast as the socket takes them, are cut off long before the
// request deadline, once a connection has sent more than a request may hold.
void tst_FaceEmulator::headerFloodCut()
{
#ifndef __linux__
    QSKIP("the received bytes of a socket are counted on Linux only");
#else
    FaceEmulator::Options options = SmallLimits();
    // Ten minutes, so that the deadline cannot be what ends the flood.
    options.requestDeadlineMs = 600000;
    options.maxHeaderBytes = 4096;
    FaceEmulator limited(options);
    QVERIFY(limited.Start());
    RawClient flood(limited.HttpPort());
    QVERIFY(flood.connected);
    // One line is 10 + 1000 + 2 = 1012 bytes and a block of 64 lines is 64768. The first block is
    // already far beyond the header limit of 4096 and the body limit of 1000 put together.
    const QByteArray line = "X-Filler: " + QByteArray(1000, 'f') + "\r\n";
    const QByteArray lines = line.repeated(64);
    QVERIFY(flood.Send("POST /face/compare HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    qint64 sent = 0;
    // Generous: without the limit this would run to the bound, some 256 MiB.
    while (sent < (qint64(256) << 20) && flood.Send(lines))
        sent += lines.size();
    QVERIFY2(sent < (qint64(256) << 20), "the flood was never cut off");
    // A new client must still get its reply, which shows that the cut hit the one connection and
    // left the listener running.
    httplib::ClientImpl other("127.0.0.1", limited.HttpPort());
    const auto answer = other.Post("/face/compare", "{}", "application/json");
    QVERIFY(answer && answer->status == 200);
#endif
}

// Each limit of SmallLimits() in force: a body past the limit is refused unread, a "hang"
// lets its connection go, records are kept as a ring of the newest.
void tst_FaceEmulator::limits_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("answerStart"); // empty: no answer, the connection closed
    QTest::addColumn<int>("records");

    const QByteArray head = "POST /face/compare HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    // One byte over the limit of 1000 is refused and leaves no record, while the next row sends
    // exactly 1000 bytes and is served. The body is not valid JSON in either row, which does not
    // matter for the status.
    QTest::newRow("body-over-limit") << head + "Content-Length: 1001\r\n\r\n" + QByteArray(1001, 'a')
                                     << QByteArray("HTTP/1.1 413") << 0;
    QTest::newRow("body-at-limit") << head + "Content-Length: 1000\r\n\r\n" + QByteArray(1000, 'a')
                                   << QByteArray("HTTP/1.1 200") << 1;
    // The last two rows leave the request empty because limits() builds it itself, after setting
    // the scenario or sending the requests that come first.
    QTest::newRow("hang-let-go") << QByteArray() << QByteArray() << 1;
    QTest::newRow("records-ring") << QByteArray() << QByteArray("HTTP/1.1 200") << 3;
}

void tst_FaceEmulator::limits()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answerStart);
    QFETCH(int, records);

    FaceEmulator limited(SmallLimits());
    QVERIFY(limited.Start());
    const QByteArray tag = QTest::currentDataTag();
    if (tag == "hang-let-go") {
        limited.SetScenario(QStringLiteral("hang"));
        request = "POST /face/compare HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}";
    } else if (tag == "records-ring") {
        // These four requests and the raw one below make five, against room for three records.
        for (int i = 0; i < 4; ++i) {
            httplib::ClientImpl client("127.0.0.1", limited.HttpPort());
            QVERIFY(client.Post("/face/compare", "{}", "application/json"));
        }
        request = "POST /face/compare HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}";
    }
    RawClient client(limited.HttpPort());
    QVERIFY(client.connected);
    QVERIFY(client.Send(request));
    QByteArray answer;
    QElapsedTimer clock;
    clock.start();
    // Stops at the blank line after the headers, since a served connection may stay open. Just the
    // row without an expected reply goes on to wait for the close.
    while (!client.closed && !answer.contains("\r\n\r\n") && clock.elapsed() < 10000)
        answer += client.Read();
    if (answerStart.isEmpty()) {
        while (!client.closed && clock.elapsed() < 10000)
            answer += client.Read();
        QVERIFY2(client.closed, "the connection was held past its limit");
        QCOMPARE(answer, QByteArray());
    } else {
        QVERIFY2(answer.startsWith(answerStart), answer.left(200).constData());
    }
    QVERIFY(limited.WaitForRequests(records, 5000));
    const QList<FaceEmulator::Record> kept = limited.Requests();
    QCOMPARE(kept.size(), records);
    // With ids counted from 1, the ring holds 3, 4 and 5 after five requests: last minus first is
    // 2, one less than the number of records. A gap or an old record left in the ring would change
    // that difference.
    if (records > 1)
        QCOMPARE(kept.last().id - kept.first().id, records - 1);
    if (tag == "records-ring")
        QCOMPARE(kept.last().id, 5);
}

namespace {

// The CA an emulator made at Start(), written into dir; empty when it cannot be written.
QString CaFileOf(const FaceEmulator& emulator, const QTemporaryDir& dir)
{
    const QString path = dir.filePath(QStringLiteral("ca.pem"));
    QFile file(path);
    const QByteArray pem = emulator.CaCertPem();
    return file.open(QIODevice::WriteOnly) && file.write(pem) == pem.size() ? path : QString();
}

// Writes a body in chunks with no declared length, so a reader learns the size just by adding the
// chunks up. Each chunk starts with its size in hexadecimal, 250 becoming "fa", and a chunk of
// size zero ends the body.
QByteArray ChunkedPost(const QByteArray& path, int chunks, int chunkBytes)
{
    QByteArray request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < chunks; ++i)
        request += QByteArray::number(chunkBytes, 16) + "\r\n" + QByteArray(chunkBytes, 'c') + "\r\n";
    return request + "0\r\n\r\n";
}

} // namespace

// A chunked body is held to the limit a declared length is: past it the request is answered
// 413 and its connection closed, and nothing of it is recorded.
void tst_FaceEmulator::chunkedBodyRefusedAtLimit_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("answerStart");
    QTest::addColumn<int>("records");

    // Four chunks of 250 bytes make exactly the 1000 allowed, and the fifth in the next row brings
    // it to 1250. The long row sends 4000 * 1000 bytes, and the last row shows that the limit
    // holds for a path that is not served.
    QTest::newRow("chunked-at-limit") << ChunkedPost("/face/compare", 4, 250) << QByteArray("HTTP/1.1 200") << 1;
    QTest::newRow("chunked-over-limit") << ChunkedPost("/face/compare", 5, 250) << QByteArray("HTTP/1.1 413") << 0;
    // The client keeps sending long after the limit: the answer comes at the limit all the same.
    QTest::newRow("chunked-far-over-limit") << ChunkedPost("/face/compare", 4000, 1000) << QByteArray("HTTP/1.1 413") << 0;
    QTest::newRow("chunked-over-limit-unserved-path") << ChunkedPost("/other", 5, 250) << QByteArray("HTTP/1.1 413") << 0;
}

void tst_FaceEmulator::chunkedBodyRefusedAtLimit()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answerStart);
    QFETCH(int, records);

    FaceEmulator limited(SmallLimits());
    QVERIFY(limited.Start());
    RawClient client(limited.HttpPort());
    QVERIFY(client.connected);
    // Sent from a thread of its own: the emulator stops reading at the limit.
    std::thread sender([&client, request] { client.Send(request); });
    QByteArray answer;
    QElapsedTimer clock;
    clock.start();
    // Reading while the sender thread runs is possible on one client because Send() merely reads
    // fd, while the flags are written by Read() in this thread.
    while (!client.closed && !answer.contains("\r\n\r\n") && clock.elapsed() < 10000)
        answer += client.Read();
    const bool refused = answerStart.endsWith("413");
    // A refusal must also close the connection, so the loop reads on until that happens or ten
    // seconds have passed.
    while (refused && !client.closed && clock.elapsed() < 10000)
        answer += client.Read();
    shutdown(client.fd, SHUT_RDWR); // ends a send still blocked on the full window
    sender.join();
    QVERIFY2(answer.startsWith(answerStart), answer.left(200).constData());
    if (refused)
        QVERIFY2(client.closed, "the connection was kept after a refused body");
    // A record that should not exist cannot be waited for, so this gives a late one 100 ms to turn
    // up before the count is taken.
    QTest::qWait(100);
    QCOMPARE(limited.RequestCount(), records);
    // Counts the 1000 bytes of content without the chunk sizes and line ends around them.
    if (records > 0)
        QCOMPARE(limited.Requests().first().bodyBytes, qint64(1000));
}

// Records are bounded in bytes as well as in number, and a request that was not accepted
// keeps only the head of its body.
void tst_FaceEmulator::recordsBoundedInBytes()
{
    FaceEmulator::Options options = SmallLimits();
    // Lets the body of 15000 bytes through, which SmallLimits() would refuse with 413. The record
    // count is raised as well, so that the byte limit alone can drop records.
    options.maxBodyBytes = 20000;
    options.maxRecords = 1000;
    options.maxRecordBytes = 3 * FaceEmulator::kRejectedBodyKept;
    FaceEmulator limited(options);
    QVERIFY(limited.Start());
    httplib::ClientImpl client("127.0.0.1", limited.HttpPort());
    const std::string unsignedBody(15000, 'u');
    for (int i = 0; i < 10; ++i)
        QVERIFY(client.Post("/face/compare", unsignedBody, "application/json"));
    const QList<FaceEmulator::Record> kept = limited.Requests();
    QVERIFY(!kept.isEmpty());
    // Three kept bodies would use up the byte limit exactly, and each record also has a target and
    // headers. So at most two records fit.
    QVERIFY2(kept.size() < 3, qPrintable(QString::number(kept.size())));
    QCOMPARE(kept.last().id, 10);
    qint64 bytes = 0;
    for (const FaceEmulator::Record& record : kept) {
        QVERIFY(!record.verdict.accepted);
        // The body is cut to the kept length, while bodyBytes still reports the full 15000 that
        // were received.
        QCOMPARE(record.request.body.size(), FaceEmulator::kRejectedBodyKept);
        QCOMPARE(record.bodyBytes, qint64(unsignedBody.size()));
        bytes += record.request.body.size() + record.request.target.size();
        for (const auto& header : record.request.headers)
            bytes += header.first.size() + header.second.size();
    }
    QVERIFY(bytes <= options.maxRecordBytes);
}

// "reset" and the end of a "hang" reset the connection at once: no FIN comes first, over
// plain HTTP and over TLS alike.
void tst_FaceEmulator::resetHasNoFinFirst_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("word");

    QTest::newRow("plain-legacy-reset") << false << QByteArray("/face/compare") << QStringLiteral("reset");
    QTest::newRow("plain-legacy-hang") << false << QByteArray("/face/compare") << QStringLiteral("hang");
    QTest::newRow("tls-cloud-reset") << true << QByteArray("/") << QStringLiteral("reset");
    QTest::newRow("tls-legacy-reset") << true << QByteArray("/face/compare") << QStringLiteral("reset");
    QTest::newRow("tls-cloud-hang") << true << QByteArray("/") << QStringLiteral("hang");
}

void tst_FaceEmulator::resetHasNoFinFirst()
{
#ifndef __linux__
    QSKIP("a reset without a FIN first needs Linux's descriptor replacement");
#endif
    QFETCH(bool, tls);
    QFETCH(QByteArray, path);
    QFETCH(QString, word);

    FaceEmulator::Options options;
    // Ends a "hang" after 200 ms, well inside the five-second bounds used below.
    options.hangMs = 200;
    FaceEmulator faults(options);
    QVERIFY(faults.Start());
    faults.SetScenario(word);
    const QByteArray request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    QElapsedTimer clock;
    clock.start();
    bool finished = false;
    bool reset = false;
    if (tls) {
        QTemporaryDir dir;
        RawTlsClient client(faults.HttpsPort(), CaFileOf(faults, dir));
        QVERIFY(client.connected);
        QVERIFY(client.Send(request));
        client.ReadToEnd();
        finished = client.finished;
        reset = client.reset;
    } else {
        RawClient client(faults.HttpPort());
        QVERIFY(client.connected);
        QVERIFY(client.Send(request));
        while (!client.closed && clock.elapsed() < 5000)
            client.Read();
        finished = client.finished;
        reset = client.reset;
    }
    QVERIFY2(reset && !finished, qPrintable(QStringLiteral("reset %1, orderly end %2").arg(reset).arg(finished)));
    // ReadToEnd() and the plain loop both give up after about 5 seconds. Staying under that shows
    // that the emulator ended the connection and not the client's own patience.
    QVERIFY(clock.elapsed() < 5000);
    QCOMPARE(faults.RequestCount(), 1);
    QCOMPARE(faults.Requests().first().outcome, word);
}

// The forms of the official SDKs, against the emulator's defaults: the parameter signature
// refused, TC3 over GET and POST, with urls or base64 images; the trace id comes back and
// messages follow X-TC-Language.
void tst_FaceEmulator::clientForms_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("action");
    QTest::addColumn<QByteArray>("payload"); // the JSON body of a POST, the query of a GET
    QTest::addColumn<QByteArray>("language");
    QTest::addColumn<QString>("code"); // empty: a success
    QTest::addColumn<double>("score"); // of a success; -1: any

    const QByteArray picture = QByteArray("\xff\xd8\xff\xe0 same face").toBase64();
    QTest::newRow("post-urls") << QByteArray("POST") << QByteArray("CompareFace")
                               << QByteArray(R"({"UrlA":"https://img.example/a.jpg","UrlB":"https://img.example/a.jpg"})") << QByteArray()
                               << QString() << 100.0;
    // Base64 uses no character that JSON would need escaped, so the strings can be joined by hand.
    // Both images are the same, hence the score of 100.
    QTest::newRow("post-images") << QByteArray("POST") << QByteArray("CompareFace")
                                 << "{\"ImageA\":\"" + picture + "\",\"ImageB\":\"" + picture + "\"}" << QByteArray() << QString() << 100.0;
    QTest::newRow("post-live-image") << QByteArray("POST") << QByteArray("DetectLiveFace") << "{\"Image\":\"" + picture + "\"}"
                                     << QByteArray() << QString() << -1.0;
    QTest::newRow("get-urls") << QByteArray("GET") << QByteArray("CompareFace")
                              << QByteArray("UrlA=https%3A%2F%2Fimg.example%2Fa.jpg&UrlB=https%3A%2F%2Fimg.example%2Fa.jpg") << QByteArray()
                              << QString() << 100.0;
    // Base64 may contain '+', '/' and '=', which have a meaning of their own in a query, so the
    // picture is percent-encoded here.
    QTest::newRow("get-live-image") << QByteArray("GET") << QByteArray("DetectLiveFace") << "Image=" + picture.toPercentEncoding()
                                    << QByteArray() << QString() << -1.0;
    QTest::newRow("get-noface-word") << QByteArray("GET") << QByteArray("DetectLiveFace")
                                     << QByteArray("Url=https%3A%2F%2Fimg.example%2Fnoface.jpg") << QByteArray()
                                     << QStringLiteral("InvalidParameterValue.NoFaceInPhoto") << 0.0;
    QTest::newRow("post-missing-in-chinese") << QByteArray("POST") << QByteArray("DetectLiveFace") << QByteArray("{}") << QByteArray("zh-CN")
                                             << QStringLiteral("MissingParameter") << 0.0;
    // "FORM" is not an HTTP method but a marker by which clientForms() sends a POST with the
    // parameter signature. The default options refuse that scheme, unlike the options set in
    // initTestCase().
    QTest::newRow("parameter-signature-refused") << QByteArray("FORM") << QByteArray("CompareFace") << QByteArray() << QByteArray()
                                                 << QStringLiteral("AuthFailure.InvalidAuthorization") << 0.0;
}

void tst_FaceEmulator::clientForms()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, action);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, language);
    QFETCH(QString, code);
    QFETCH(double, score);

    FaceEmulator strict; // the defaults, as `vaviradur emulator` starts
    QVERIFY(strict.Start());
    httplib::SSLClient client("127.0.0.1", strict.HttpsPort());
    client.enable_server_certificate_verification(true);
    client.set_read_timeout(10, 0);
    // Each emulator makes a CA of its own at Start(): trust this one's alone.
    QTemporaryDir dir;
    const QString ca = CaFileOf(strict, dir);
    QVERIFY(!ca.isEmpty());
    client.set_ca_cert_path(ca.toStdString());

    const qint64 now = QDateTime::currentSecsSinceEpoch();
    httplib::Result result(nullptr, httplib::Error::Unknown);
    if (method == "FORM") {
        const Params params = SignParameters(CompareParams(kDemo.secretId, kUrlA, kUrlB), QStringLiteral("127.0.0.1"), kDemo.secretKey, now);
        result = client.Post("/", FormEncode(params).toStdString(), "application/x-www-form-urlencoded");
    } else {
        const bool get = method == "GET";
        const QByteArray contentType = get ? "application/x-www-form-urlencoded" : "application/json";
        // A GET signs an empty body and passes the payload as the query; a POST does the reverse.
        // The signed query has to be the very string that is later put in the url.
        const Tc3Headers signature = SignTc3(get ? QByteArray() : payload, contentType, "127.0.0.1", kDemo.secretId, kDemo.secretKey, now,
                                             "127", method, get ? payload : QByteArray());
        httplib::Headers headers{{"X-TC-Action", action.toStdString()},
                                 {"X-TC-Version", "2018-03-01"},
                                 {"host", "127.0.0.1"},
                                 {"X-TC-TraceId", "trace-4711"},
                                 {"X-TC-Timestamp", signature.timestamp.toStdString()},
                                 {"authorization", signature.authorization.toStdString()}};
        if (!language.isEmpty())
            headers.emplace("X-TC-Language", language.toStdString());
        if (get) {
            // The content type is part of what was signed, so it must be sent although a GET has
            // no body. Post() takes it as an argument, but Get() does not.
            headers.emplace("content-type", contentType.toStdString());
            result = client.Get(("/?" + payload).toStdString(), headers);
        } else {
            result = client.Post("/", headers, payload.toStdString(), contentType.toStdString());
        }
        QVERIFY(result);
        // Checked inside this branch because the form request sends no trace id that could come
        // back.
        QCOMPARE(QByteArray::fromStdString(result->get_header_value("X-TC-TraceId")), QByteArray("trace-4711"));
    }
    QVERIFY(result);
    QCOMPARE(result->status, 200);
    const QJsonObject response = QJsonDocument::fromJson(QByteArray::fromStdString(result->body)).object().value("Response").toObject();
    QVERIFY(!response.value("RequestId").toString().isEmpty());
    const QJsonObject error = response.value("Error").toObject();
    QCOMPARE(error.value("Code").toString(), code);
    if (code.isEmpty()) {
        QVERIFY(response.contains("Score"));
        // The rows for live images expect -1, which means that a score must exist but its value is
        // not compared.
        if (score >= 0)
            QCOMPARE(response.value("Score").toDouble(), score);
    } else if (!language.isEmpty()) {
        QVERIFY2(error.value("Message").toString().contains(QString::fromUtf8("缺少参数")), qPrintable(error.value("Message").toString()));
    } else {
        QVERIFY(!error.value("Message").toString().isEmpty());
    }
    // The refusal has to name the scheme that would be accepted, so that a client learns what to
    // use.
    if (code == QLatin1String("AuthFailure.InvalidAuthorization"))
        QVERIFY(error.value("Message").toString().contains(QLatin1String("TC3-HMAC-SHA256")));
    QCOMPARE(strict.RequestCount(), 1);
}

// Any other method or path is answered in the shape of the listener's service, and recorded.
void tst_FaceEmulator::unservedAnsweredAndRecorded_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("cloudCode"); // empty: the legacy shape

    // On the TLS listener a wrong method on "/" gives UnsupportedProtocol and an unknown path
    // gives UnsupportedOperation. The legacy path keeps the legacy shape even over TLS, and on the
    // plain listener "/" is answered in the legacy shape too.
    QTest::newRow("tls-put-root") << true << QByteArray("PUT") << QByteArray("/") << QStringLiteral("UnsupportedProtocol");
    QTest::newRow("tls-delete-root") << true << QByteArray("DELETE") << QByteArray("/") << QStringLiteral("UnsupportedProtocol");
    QTest::newRow("tls-put-root-no-body") << true << QByteArray("PUT-EMPTY") << QByteArray("/") << QStringLiteral("UnsupportedProtocol");
    QTest::newRow("tls-get-other-path") << true << QByteArray("GET") << QByteArray("/v2/compare?x=1") << QStringLiteral("UnsupportedOperation");
    QTest::newRow("tls-post-other-path") << true << QByteArray("POST") << QByteArray("/other") << QStringLiteral("UnsupportedOperation");
    QTest::newRow("tls-get-legacy-path") << true << QByteArray("GET") << QByteArray("/face/compare") << QString();
    QTest::newRow("plain-get-legacy-path") << false << QByteArray("GET") << QByteArray("/face/compare") << QString();
    QTest::newRow("plain-post-root") << false << QByteArray("POST") << QByteArray("/") << QString();
    QTest::newRow("plain-options") << false << QByteArray("OPTIONS") << QByteArray("/face/compare") << QString();
}

void tst_FaceEmulator::unservedAnsweredAndRecorded()
{
    QFETCH(bool, tls);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QString, cloudCode);

    std::unique_ptr<httplib::ClientImpl> client;
    if (tls)
        client = TlsClient();
    else
        client = PlainClient();
    // A PUT without a length or chunks has no body: the answer must not wait for one.
    const bool empty = method == "PUT-EMPTY";
    if (empty)
        method = "PUT";
    // The request is built by hand because this way the method can be any string and a PUT can go
    // out with no body at all.
    httplib::Request request;
    request.method = method.toStdString();
    request.path = path.toStdString();
    request.headers.emplace("X-TC-TraceId", "t-1");
    if (!empty && (method == "POST" || method == "PUT")) {
        request.body = "{}";
        request.headers.emplace("Content-Type", "application/json");
    }
    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    QVERIFY(client->send(request, response, error));
    QCOMPARE(response.status, 200);
    QCOMPARE(QByteArray::fromStdString(response.get_header_value("X-TC-TraceId")), QByteArray("t-1"));
    const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(response.body)).object();
    if (cloudCode.isEmpty()) {
        // A missing code reads as 0 here, so the check fails both for a success and for a reply
        // without a code.
        QVERIFY(json.value("code").toInt() != 0);
        QVERIFY(!json.value("message").toString().isEmpty());
    } else {
        QCOMPARE(json.value("Response").toObject().value("Error").toObject().value("Code").toString(), cloudCode);
    }
    QCOMPARE(emulator->RequestCount(), 1);
    const FaceEmulator::Record record = emulator->Requests().first();
    QCOMPARE(record.request.method, method);
    // The target includes the query, so "/v2/compare?x=1" must come back whole.
    QCOMPARE(record.request.target, path);
    QCOMPARE(record.verdict.scheme, EmulatorScheme::Unknown);
    QVERIFY(!record.verdict.accepted);
}

// Provides a main() with a QCoreApplication and no GUI. The moc file is included below because a
// class with Q_OBJECT that is declared in a .cpp file needs its generated code in the same unit.
QTEST_GUILESS_MAIN(tst_FaceEmulator)
#include "tst_faceemulator.moc"

// Requests past the limit of their second are answered with the cloud's rate-limit error (or
// the legacy code 15) whatever their signature, and each second of the clock admits at most
// the limit, counted over both listeners together.
void tst_FaceEmulator::rateLimitPerSecondAcrossListeners()
{
    const int limit = 4;
    emulator->SetRateLimit(limit);
    // Lifts the limit even when a failed check returns early. init() does not reset it, so it
    // would otherwise spill into the tests that follow.
    const auto unlimit = qScopeGuard([this] { emulator->SetRateLimit(0); });
    QList<Answer> answers;
    for (int i = 0; i < 6; ++i) {
        // Replies and records are matched by index below, so the three requests must go out in the
        // order written; C++17 guarantees that for chained <<. The request with the wrong key is
        // there to show that refused signatures count towards the limit as well.
        answers << Send(Route::Form, kUrlA, kUrlB) << Send(Route::LegacyPlain, kUrlA, kUrlB)
                << Send(Route::Tc3, kUrlA, kUrlB, TestSecrets::WrongKey());
    }
    const QList<FaceEmulator::Record> records = emulator->Requests();
    QCOMPARE(records.size(), answers.size());
    QMap<qint64, int> admittedPerSecond;
    QMap<qint64, int> limitedPerSecond;
    for (int i = 0; i < records.size(); ++i) {
        const FaceEmulator::Record& record = records.at(i);
        const Answer& answer = answers.at(i);
        QVERIFY(answer.delivered);
        const bool legacy = record.request.target == "/face/compare";
        if (record.rateLimited) {
            // Whole seconds serve as the key: a request received at 12999 ms belongs to second 12
            // and one at 13000 ms to second 13.
            ++limitedPerSecond[record.receivedMs / 1000];
            QCOMPARE(record.outcome, QStringLiteral("ratelimit"));
            if (legacy)
                QCOMPARE(answer.LegacyCode(), 15);
            else
                QCOMPARE(answer.CloudCode(), QStringLiteral("RequestLimitExceeded"));
        } else {
            ++admittedPerSecond[record.receivedMs / 1000];
            QVERIFY(legacy ? answer.LegacyCode() == 0 : answer.HasScore() || answer.CloudCode().startsWith("AuthFailure"));
        }
    }
    // To escape the limit, 18 requests at no more than 4 a second would have to spread over at
    // least five seconds.
    QVERIFY2(!limitedPerSecond.isEmpty(), "18 requests in a few seconds never met a limit of 4");
    for (auto it = admittedPerSecond.cbegin(); it != admittedPerSecond.cend(); ++it)
        QVERIFY(it.value() <= limit);
    // A second that refused anything must have admitted exactly four. One with refusals and no
    // admissions has no entry in the other map, reads as 0 and fails too.
    for (auto it = limitedPerSecond.cbegin(); it != limitedPerSecond.cend(); ++it)
        QCOMPARE(admittedPerSecond.value(it.key()), limit); // nobody refused while the second had room
}

void tst_FaceEmulator::latencyDrawnPerRequest_data()
{
    QTest::addColumn<int>("minMs");
    QTest::addColumn<int>("maxMs");
    QTest::newRow("fixed") << 40 << 40;
    QTest::newRow("range") << 20 << 90;
}

// Each reply waits the latency drawn for it: the records show draws inside the range, and no
// answer comes back sooner than its draw.
void tst_FaceEmulator::latencyDrawnPerRequest()
{
    QFETCH(int, minMs);
    QFETCH(int, maxMs);
    emulator->SetLatency(minMs, maxMs);
    // Takes the delay away again on every way out of the function, as init() leaves the latency
    // alone.
    const auto noLatency = qScopeGuard([this] { emulator->SetLatency(0, 0); });
    QList<qint64> elapsed;
    for (int i = 0; i < 12; ++i) {
        QElapsedTimer clock;
        clock.start();
        QVERIFY(Send(i % 2 ? Route::Form : Route::LegacyPlain, kUrlA, kUrlB).delivered);
        elapsed << clock.elapsed();
    }
    const QList<FaceEmulator::Record> records = emulator->Requests();
    QCOMPARE(records.size(), elapsed.size());
    QSet<int> draws;
    for (int i = 0; i < records.size(); ++i) {
        QVERIFY(records.at(i).latencyMs >= minMs && records.at(i).latencyMs <= maxMs);
        // Just a lower bound, because the measured time also includes connecting, the TLS
        // handshake on odd passes and signing.
        QVERIFY2(elapsed.at(i) >= records.at(i).latencyMs, qPrintable(QString::number(elapsed.at(i))));
        draws.insert(records.at(i).latencyMs);
    }
    // With a range, twelve draws must show at least two different values; a fixed latency is
    // excused because it can give just one.
    QVERIFY(minMs == maxMs || draws.size() > 1);
}

// More clients than the old fixed pool of 32 serving threads hold a kept connection and a
// request each at the same time: every one of them is being answered at once.
void tst_FaceEmulator::servesManyKeptConnectionsAtOnce()
{
    const int clients = 80;
    emulator->ResetConnectionStats();
    emulator->SetScenario(QStringLiteral("hold"));
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int i = 0; i < clients; ++i) {
        // i is captured by value because the loop goes on changing it while the threads start. Odd
        // numbers use TLS and even ones plain HTTP, which makes 40 clients on each listener.
        threads.emplace_back([&, i] {
            std::unique_ptr<httplib::ClientImpl> client = i % 2 ? std::unique_ptr<httplib::ClientImpl>(TlsClient()) : PlainClient();
            client->set_keep_alive(true);
            if (Send(i % 2 ? Route::Form : Route::LegacyPlain, kUrlA, kUrlB, kDemo.secretKey, kDemo.secretId, client.get()).delivered)
                ++answered;
        });
    }
    // The result is stored and checked after the joins. A check that returned here would destroy
    // threads that are still joinable, and that ends the whole program.
    const bool allHeld = emulator->WaitForHeld(clients, 30000);
    // Cleared before the release, so that a request arriving late is answered directly and not
    // held with nobody left to release it.
    emulator->SetScenario(QString());
    emulator->ReleaseHeld();
    for (std::thread& thread : threads)
        thread.join();
    QVERIFY(allHeld);
    QCOMPARE(answered.load(), clients);
    // One connection per client: more would mean that a client had to reconnect, fewer that some
    // never got through.
    QCOMPARE(emulator->HttpsConnectionStats().connections + emulator->HttpConnectionStats().connections, clients);
}
