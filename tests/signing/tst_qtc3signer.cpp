// SPDX-License-Identifier: MIT
#include "signing/qtc3signer.h"

#include "call/credentialstore.h"
#include "signing/hashes.h"
#include "pinnedclock.h"
#include "support/underwine.h"

#include <QProcess>
#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

using HeaderMap = QMap<QString, QString>;
// Needed to use the map as a test data column. The alias matters: the comma in QMap<QString,
// QString> would split the macro's argument in two.
Q_DECLARE_METATYPE(HeaderMap)

class tst_QTc3Signer : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void publishedExampleEveryStage();
    void canonicalRequest_data();
    void canonicalRequest();
    void stringToSign_data();
    void stringToSign();
    void oneClockReadingAtDayBoundary();
    void authorization_data();
    void authorization();
    void changedCredentialsBetweenSignings();
    void firstSigningsOnManyThreads();
};

namespace {

// SHA-256 of zero bytes, the last line of a canonical request with an empty payload.
const QString EmptyHash = QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
// SHA-256 of the two bytes "{}", the payload in several rows below.
const QString BracesHash = QStringLiteral("44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");

// The names are already lower-case and trimmed, and the map sorts them, so the signer has nothing
// to normalise here.
HeaderMap WorkerHeaders()
{
    return {{"content-type", "application/json"}, {"host", "iai.tencentcloudapi.com"}};
}

// The defaults fit most tests here: the service "iai", which shows up in the credential scope, and
// no query.
Tc3Request MakeRequest(const HeaderMap& headers, const QString& payload, const QString& service = "iai",
                       const QString& query = QString())
{
    Tc3Request request;
    request.canonicalQuery = query;
    request.headers = headers;
    request.payload = payload;
    request.service = service;
    return request;
}

} // namespace

// BuildAuthorization reads id and key from the store, so each test and row has to start without
// those of the one before.
void tst_QTc3Signer::cleanup()
{
    CredentialStore::ResetForTesting();
}

// The worked example of the cloud's TC3-HMAC-SHA256 documentation, stage by stage.
void tst_QTc3Signer::publishedExampleEveryStage()
{
    CredentialStore::Store(QString(), QStringLiteral("AKADt6imxuD5gKDLQwt95QMblEGy1*******"),
                           QStringLiteral("Gu5t9xGARNpq86cd98joQYCN3*******"), true);
    // This second is 16:44:25 UTC on 2019-02-25, the day expected in the scope below.
    PinnedClock clock(Q_INT64_C(1551113065000));
    const Tc3Request request = MakeRequest(
        {{"content-type", "application/json; charset=utf-8"}, {"host", "cvm.tencentcloudapi.com"}},
        QStringLiteral(R"({"Limit": 1, "Filters": [{"Values": ["\u672a\u547d\u540d"], "Name": "instance-name"}]})"),
        QStringLiteral("cvm"));
    const QString payloadHash = QStringLiteral("35e9c5b0e3ae67532d3c9f17ead6c90222632e5b1ff7f6e89887f1398934f064");
    const QString canonicalRequestHash =
        QStringLiteral("5ffe6a04c0664d6b969fab9a13bdab201d63ee709638e2749d62a09ca18d7031");
    const QString signature = QStringLiteral("2230eefd229f582d8b1b891af7107b91597240707d778ab3738f756258d7652c");

    // Checked before the signer is used, so a wrong payload or hash function shows up here and not
    // as a wrong signature.
    QCOMPARE(QString::fromLatin1(Sha256Digest(request.payload.toUtf8()).toHex()), payloadHash);

    // The stages run in the order they depend on each other: the canonical request goes into the
    // string to sign, and that into the signature. Along the way they fill the signer's fields,
    // which are checked after the stage that sets them.
    QTc3Signer stages;
    stages = request;
    const QString canonicalRequest = stages.BuildCanonicalRequest();
    // Each header line ends in its own line break and one more follows the last, hence the blank
    // line before the list of signed names. The empty third line is the query.
    QCOMPARE(canonicalRequest,
             "POST\n/\n\ncontent-type:application/json; charset=utf-8\nhost:cvm.tencentcloudapi.com\n\n"
             "content-type;host\n" + payloadHash);
    QCOMPARE(stages.signedHeaders, QStringLiteral("content-type;host"));
    QCOMPARE(QString::fromLatin1(Sha256Digest(canonicalRequest.toUtf8()).toHex()), canonicalRequestHash);

    const QString stringToSign = stages.BuildStringToSign(canonicalRequest);
    QCOMPARE(stringToSign, "TC3-HMAC-SHA256\n1551113065\n2019-02-25/cvm/tc3_request\n" + canonicalRequestHash);
    QCOMPARE(stages.date, QStringLiteral("2019-02-25"));
    QCOMPARE(stages.timestamp, QStringLiteral("1551113065"));
    QCOMPARE(stages.credentialScope, QStringLiteral("2019-02-25/cvm/tc3_request"));
    QCOMPARE(stages.BuildSignature(stringToSign), signature);
    // The separate stages leave this field alone; the whole run below fills it.
    QVERIFY(stages.authorization.isEmpty());

    // The stages above have already read this clock, so the count is taken as a difference.
    const int readingsBefore = PinnedClock::Readings();
    // A fresh signer, so nothing the stages left behind can help BuildAuthorization.
    QTc3Signer signer;
    signer = request;
    signer.BuildAuthorization();
    QCOMPARE(PinnedClock::Readings() - readingsBefore, 1);
    QCOMPARE(signer.timestamp, QStringLiteral("1551113065"));
    QCOMPARE(signer.authorization,
             "TC3-HMAC-SHA256 Credential=AKADt6imxuD5gKDLQwt95QMblEGy1*******/2019-02-25/cvm/tc3_request, "
             "SignedHeaders=content-type;host, Signature=" + signature);
}

void tst_QTc3Signer::canonicalRequest_data()
{
    QTest::addColumn<HeaderMap>("headers");
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("signedHeaders");

    QTest::newRow("worker-headers-eight-lines") << WorkerHeaders() << "{}" << ""
        << "POST\n/\n\ncontent-type:application/json\nhost:iai.tencentcloudapi.com\n\ncontent-type;host\n" + BracesHash
        << "content-type;host";
    // Spaces and the tab are removed at both ends, and the values are lower-cased as well as the
    // names.
    QTest::newRow("names-and-values-lower-cased-and-trimmed")
        << HeaderMap{{" Content-Type\t", "  Application/JSON "}, {"Host", " IAI.TencentCloudAPI.com"}} << "{}" << ""
        << "POST\n/\n\ncontent-type:application/json\nhost:iai.tencentcloudapi.com\n\ncontent-type;host\n" + BracesHash
        << "content-type;host";
    // Order follows the names as stored: "Host" (0x48) sorts before "content-type" (0x63).
    QTest::newRow("order-of-stored-names")
        << HeaderMap{{"content-type", "c"}, {"Host", "h"}} << "{}" << ""
        << "POST\n/\n\nhost:h\ncontent-type:c\n\nhost;content-type\n" + BracesHash << "host;content-type";
    // The six lines are POST, the path, the empty query, the blank line after the headers, the
    // empty list of names and the hash.
    QTest::newRow("empty-header-map-six-lines") << HeaderMap{} << "{}" << ""
        << "POST\n/\n\n\n\n" + BracesHash << "";
    // An empty payload still gets a hash line; the line is neither left out nor left blank.
    QTest::newRow("empty-payload-hashes-zero-bytes") << WorkerHeaders() << "" << ""
        << "POST\n/\n\ncontent-type:application/json\nhost:iai.tencentcloudapi.com\n\ncontent-type;host\n" + EmptyHash
        << "content-type;host";
    QTest::newRow("non-ascii-payload-hashed-as-utf8") << HeaderMap{{"host", "h"}} << QString::fromUtf8(u8"名字") << ""
        << "POST\n/\n\nhost:h\n\nhost\n6773310492a96fcf96035a33dc957b7f552d26dd6630bc2c14189d2e6aa723ee" << "host";
    // The "b" pair stays ahead of "a": the signer does not sort the query, so its order is up to
    // whoever fills the request.
    QTest::newRow("query-used-unchanged") << HeaderMap{{"host", "h"}} << "" << "b=2&a=1"
        << "POST\n/\nb=2&a=1\nhost:h\n\nhost\n" + EmptyHash << "host";
}

void tst_QTc3Signer::canonicalRequest()
{
    QFETCH(HeaderMap, headers);
    QFETCH(QString, payload);
    QFETCH(QString, query);
    QFETCH(QString, expected);
    QFETCH(QString, signedHeaders);

    QTc3Signer signer;
    signer = MakeRequest(headers, payload, QStringLiteral("iai"), query);
    // This call also sets signedHeaders, so it has to come before the comparison below.
    QCOMPARE(signer.BuildCanonicalRequest(), expected);
    QCOMPARE(signer.signedHeaders, signedHeaders);
}

void tst_QTc3Signer::stringToSign_data()
{
    // POSIX zone strings count hours west of UTC, so the sign is the reverse of the usual one:
    // "CST-8" is eight hours ahead and "EST5" five hours behind.
    QTest::addColumn<QByteArray>("tz");
    QTest::addColumn<qint64>("nowMs");
    QTest::addColumn<QString>("date");
    QTest::addColumn<QString>("timestamp");

    QTest::newRow("published-timestamp") << QByteArray("UTC0") << Q_INT64_C(1551113065000) << "2019-02-25" << "1551113065";
    // One millisecond before midnight UTC: rounding the time up would move both the date and the
    // timestamp on.
    QTest::newRow("last-millisecond-of-utc-day") << QByteArray("UTC0") << Q_INT64_C(1551139199999) << "2019-02-25" << "1551139199";
    // 07:30 on the 26th at UTC+8 is still the 25th in UTC.
    QTest::newRow("utc-plus-8-morning-takes-utc-date") << QByteArray("CST-8") << Q_INT64_C(1551137400000) << "2019-02-25" << "1551137400";
    // 19:00 on the 25th at UTC-5 is already the 26th in UTC.
    QTest::newRow("utc-minus-5-evening-takes-utc-date") << QByteArray("EST5") << Q_INT64_C(1551139200000) << "2019-02-26" << "1551139200";
    // Month and day keep their leading zeros, while the timestamp is a bare "0".
    QTest::newRow("epoch-zero-padded") << QByteArray("UTC0") << Q_INT64_C(0) << "1970-01-01" << "0";
}

void tst_QTc3Signer::stringToSign()
{
    QFETCH(QByteArray, tz);
    QFETCH(qint64, nowMs);
    QFETCH(QString, date);
    QFETCH(QString, timestamp);

    // Set before anything asks for the time, so a date taken in local time would come out wrong in
    // the two rows with an offset.
    ScopedTimeZone zone(tz);
    PinnedClock clock(nowMs);
    QTc3Signer signer;
    signer = MakeRequest(WorkerHeaders(), QString(), QStringLiteral("iai"));

    // The text passed in stands for the canonical request. It is the same in every row, so the
    // hash on the last line of the expected string is too; only date and timestamp vary.
    const QString text = signer.BuildStringToSign(QStringLiteral("POST"));
    QCOMPARE(PinnedClock::Readings(), 1);
    QCOMPARE(signer.date, date);
    QCOMPARE(signer.timestamp, timestamp);
    QCOMPARE(signer.credentialScope, date + "/iai/tc3_request");
    QCOMPARE(text, "TC3-HMAC-SHA256\n" + timestamp + "\n" + date
                       + "/iai/tc3_request\n9aee6b1bcdf617d8e39bb1f2b624c68ea33deb9d48e0364aeaded836d3d00293");
}

// A clock that moves on at every reading: a second reading would give the next day.
void tst_QTc3Signer::oneClockReadingAtDayBoundary()
{
    // The first reading is the last millisecond of the 25th. With a step of 1 the second would be
    // 1551139200000, midnight on the 26th, and the scope's date could then disagree with the
    // timestamp.
    PinnedClock clock(Q_INT64_C(1551139199999), 1);
    QTc3Signer signer;
    signer = MakeRequest(WorkerHeaders(), QStringLiteral("{}"));
    signer.BuildAuthorization();

    QCOMPARE(PinnedClock::Readings(), 1);
    QCOMPARE(signer.timestamp, QStringLiteral("1551139199"));
    QCOMPARE(signer.date, QStringLiteral("2019-02-25"));
    QVERIFY(signer.authorization.contains(QStringLiteral("/2019-02-25/iai/tc3_request, ")));
}

void tst_QTc3Signer::authorization_data()
{
    QTest::addColumn<qint64>("nowMs");
    QTest::addColumn<HeaderMap>("headers");
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QString>("secretId");
    QTest::addColumn<QString>("secretKey");
    QTest::addColumn<QString>("expected");

    // Expected values computed with an independent TC3-HMAC-SHA256 implementation.
    QTest::newRow("non-ascii-credentials-and-body")
        << Q_INT64_C(1551113065000) << WorkerHeaders()
        << QString::fromUtf8(u8"{\n    \"urlA\": \"http://例え.jp/a\",\n    \"urlB\": \"\"\n}\n")
        << QString::fromUtf8(u8"AKID标识") << QString::fromUtf8(u8"密钥ключ")
        << QString::fromUtf8(u8"TC3-HMAC-SHA256 Credential=AKID标识/2019-02-25/iai/tc3_request, "
                             "SignedHeaders=content-type;host, "
                             "Signature=54d63040b4c1cbd16f5c1183febe2df698a6a9d29a7ffa7c70beb806e14df9e8");
    // Empty parts leave their labels in place: nothing stands between "Credential=" and the slash,
    // or between "SignedHeaders=" and the comma.
    QTest::newRow("empty-credentials-headers-and-payload")
        << Q_INT64_C(1551139199999) << HeaderMap{} << "" << "" << ""
        << "TC3-HMAC-SHA256 Credential=/2019-02-25/iai/tc3_request, SignedHeaders=, "
           "Signature=c7f7def4fe3324310df7dc3c993f8ee36367f348de14872cb31482e6f4cee762";
}

void tst_QTc3Signer::authorization()
{
    QFETCH(qint64, nowMs);
    QFETCH(HeaderMap, headers);
    QFETCH(QString, payload);
    QFETCH(QString, secretId);
    QFETCH(QString, secretKey);
    QFETCH(QString, expected);

    // The store has to be filled before BuildAuthorization, since the request itself carries no
    // credentials.
    CredentialStore::Store(QStringLiteral("app"), secretId, secretKey, true);
    PinnedClock clock(nowMs);
    QTc3Signer signer;
    signer = MakeRequest(headers, payload);
    signer.BuildAuthorization();
    QCOMPARE(signer.authorization, expected);
}

void tst_QTc3Signer::changedCredentialsBetweenSignings()
{
    // Date, service and request are the same for both signings. A signing key kept from the first
    // and looked up by date and service alone would give the second a wrong signature.
    PinnedClock clock(Q_INT64_C(1551113065000));

    CredentialStore::Store(QStringLiteral("app"), QStringLiteral("id-one"), QStringLiteral("key-one"), true);
    QTc3Signer first;
    first = MakeRequest(WorkerHeaders(), QStringLiteral("{}"));
    first.BuildAuthorization();

    CredentialStore::Store(QStringLiteral("app"), QStringLiteral("id-two"), QStringLiteral("key-two"), true);
    QTc3Signer second;
    second = MakeRequest(WorkerHeaders(), QStringLiteral("{}"));
    second.BuildAuthorization();

    // Compared after both signings, so this also shows that the second left the first signer's
    // result alone.
    QCOMPARE(first.authorization,
             QStringLiteral("TC3-HMAC-SHA256 Credential=id-one/2019-02-25/iai/tc3_request, SignedHeaders=content-type;host, "
                            "Signature=980ffbf048a4e9df627ee18751a50f558202941b5d5f8748f8c286ff258e9fe4"));
    QCOMPARE(second.authorization,
             QStringLiteral("TC3-HMAC-SHA256 Credential=id-two/2019-02-25/iai/tc3_request, SignedHeaders=content-type;host, "
                            "Signature=c5ee7bd54917fd41e320a8d4737232e39a6b676746cd34d17fc0f36372300a23"));
}

// Several threads make the first signings of a new process at once (a host's first checks
// of two kinds from two threads): each must name the signing day in its scope. Run in
// child processes, since only a process's first dates can show it.
void tst_QTc3Signer::firstSigningsOnManyThreads()
{
    // Each child signs on eight threads, so this makes 320 first signings, or 64 under Wine.
    const int processes = UnderWine() ? 8 : 40;
    int bad = 0;
    for (int i = 0; i < processes; ++i) {
        QProcess child;
        // Starts this same executable again; main sees the argument and runs the child's work
        // instead of the tests.
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--first-signings")});
        QVERIFY(child.waitForFinished(30000));
        // Has to come before the exit code is used, which means nothing after a crash.
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        // A child returns between 0 and 8, so the sum is the number of bad signings over all
        // children.
        bad += child.exitCode();
    }
    QCOMPARE(bad, 0);
}

namespace {

// The child of firstSigningsOnManyThreads: the number of signings whose scope lacks the
// day, as its exit status.
int FirstSigningsAtOnce(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Stored once before any thread exists, so the threads only have to read the credentials.
    CredentialStore::Store(QStringLiteral("app"), QStringLiteral("id"), QStringLiteral("key"), true);
    const QDate today = QDateTime::currentDateTimeUtc().date();
    // Padded to the form the signer's date must have, such as 2019-02-05 for the fifth of
    // February.
    const QString day = QString::asprintf("%04d-%02d-%02d", today.year(), today.month(), today.day());
    // Holds the threads back until all of them exist. Without it the first could finish signing
    // before the last was created, and the signings would not overlap.
    std::atomic<bool> go{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // Capturing by reference works because the locals outlive the threads, which are joined
        // before the function returns.
        threads.emplace_back([&] {
            while (!go.load())
                std::this_thread::yield();
            QTc3Signer signer;
            signer = MakeRequest(WorkerHeaders(), QStringLiteral("{}"));
            signer.BuildAuthorization();
            // Either fault counts the signing once, so eight threads add at most 8.
            if (signer.date != day || !signer.authorization.contains(QStringLiteral("/%1/iai/").arg(day)))
                ++bad;
        });
    }
    go = true;
    // All threads must have ended before the count is read; destroying a std::thread that is still
    // joinable would end the process.
    for (std::thread& thread : threads)
        thread.join();
    return bad.load();
}

} // namespace

// Written by hand because the child mode must branch off before qExec, which would try to read
// "--first-signings" as an argument of its own. Each branch creates its own QCoreApplication, so a
// process has just one.
int main(int argc, char** argv)
{
    if (argc == 2 && qstrcmp(argv[1], "--first-signings") == 0)
        return FirstSigningsAtOnce(argc, argv);
    QCoreApplication app(argc, argv);
    tst_QTc3Signer test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_qtc3signer.moc"
