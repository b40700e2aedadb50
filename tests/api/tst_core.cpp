// SPDX-License-Identifier: MIT
// The library's inner face: credential store, host settings, worker accessors and
// the meta-objects the host and the delivered platform library rely on.
#include "call/credentialstore.h"
#include "support/testsecrets.h"
#include "support/workerkinds.h"
#include "qnetthreadbase.h"
#include "call/servicehosts.h"

#include <QtTest>

#include <thread>
#include <vector>

// Checks the state that the library keeps for the whole process: the stored credentials, the two
// service hosts with their refused settings, the request time limit and the one worker of each
// kind. The tests of credentials and hosts put that state back through ResetForTesting before they
// begin, so a row does not depend on the rows before it. Host settings are fed in as text and read
// back as the URLs, host name and refused setting that result; no request is sent. The last two
// tests look at the workers, first as objects shared between threads, then through their static
// meta-objects. The metatype declared here lets a data column carry a meta-object pointer.
Q_DECLARE_METATYPE(const QMetaObject*)

class tst_Core : public QObject
{
    Q_OBJECT

private slots:
    void credentialStore_data();
    void credentialStore();
    void parseEndpoint_data();
    void parseEndpoint();
    void legacySchemeIsHttpsUnlessAsked();
    void refusedHostLiftedOnlyByValidHost_data();
    void refusedHostLiftedOnlyByValidHost();
    void builtInDefaultReadLikeConfiguredHost_data();
    void builtInDefaultReadLikeConfiguredHost();
    // Qt Test runs these slots in the order they are declared. No test above asks for a worker, so
    // the threads of this one compete for the real first creation.
    void concurrentFirstCallsMakeOneWorker_data();
    void concurrentFirstCallsMakeOneWorker();
    void workerMetaObjects_data();
    void workerMetaObjects();
};

// Both rows store Alpha and then Bravo; only the overwrite flag of the second store differs, and
// with it whose secret id must be left.
void tst_Core::credentialStore_data()
{
    QTest::addColumn<bool>("secondOverwrite");
    QTest::addColumn<QString>("expectedId");
    QTest::newRow("set-once-keeps-first") << false << TestSecrets::Of(TestSecrets::Set::Alpha).secretId;
    QTest::newRow("overwrite-replaces-all") << true << TestSecrets::Of(TestSecrets::Set::Bravo).secretId;
}

void tst_Core::credentialStore()
{
    QFETCH(bool, secondOverwrite);
    QFETCH(QString, expectedId);
    // The store outlives a row: without this reset the second row would start with the credentials
    // of the first, and IsSet would already be true.
    CredentialStore::ResetForTesting();
    QVERIFY(!CredentialStore::IsSet());
    QCOMPARE(CredentialStore::Snapshot().secretKey, QString());

    // The first store is taken even without overwrite; empty texts are stored as they are.
    const TestSecrets::Credential& first = TestSecrets::Of(TestSecrets::Set::Alpha);
    const TestSecrets::Credential& second = TestSecrets::Of(TestSecrets::Set::Bravo);
    // The key is left empty on purpose. It shows that IsSet does not depend on a filled key, and
    // that a later store without overwrite does not fill the gap with its own key.
    QVERIFY(CredentialStore::Store(first.appId, first.secretId, QString(), false));
    QVERIFY(CredentialStore::IsSet());
    // Store returns whether it took the values. The store is already set here, so the result
    // equals the overwrite flag: false for the first row, true for the second.
    QCOMPARE(CredentialStore::Store(second.appId, second.secretId, second.secretKey, secondOverwrite), secondOverwrite);
    // All three fields are compared, since a store that replaced only some of them would pair one
    // account's id with another's key.
    const Credentials c = CredentialStore::Snapshot();
    QCOMPARE(c.secretId, expectedId);
    QCOMPARE(c.appId, secondOverwrite ? second.appId : first.appId);
    QCOMPARE(c.secretKey, secondOverwrite ? second.secretKey : QString());
}

// A valid row gives the host as it must come out and the port, -1 where the text names none. The
// empty host and port 0 of the other rows are fillers that are not compared.
void tst_Core::parseEndpoint_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::newRow("name") << "iai.tencentcloudapi.com" << true << "iai.tencentcloudapi.com" << -1;
    QTest::newRow("name-port") << "gw.example.com:8443" << true << "gw.example.com" << 8443;
    // The host comes out in lower case, so two spellings of one name give the same host text.
    QTest::newRow("upper-case-name") << "GW.Example.com" << true << "gw.example.com" << -1;
    QTest::newRow("ipv4-port") << "127.0.0.1:9" << true << "127.0.0.1" << 9;
    // The brackets stay part of the host, as a URL needs them to tell the colons of the address
    // from the one before the port.
    QTest::newRow("ipv6-port") << "[::1]:443" << true << "[::1]" << 443;
    // The fuzz target's finding: Qt takes "[v1.x]" as an address and hands on "v1.x", a name.
    QTest::newRow("ipvfuture-literal") << "[v1.example.com]:443" << false << "" << 0;
    QTest::newRow("idn-label-stays-ascii") << "xn--fsqu00a.xn--0zwm56d.com:8443" << true << "xn--fsqu00a.xn--0zwm56d.com" << 8443;
    QTest::newRow("idn-label-qt-would-rewrite") << "xn--tencen4.example.com" << false << "" << 0;
    QTest::newRow("short-ipv4-form") << "127.1:9" << false << "" << 0;
    // This row and the next stand just outside the usable ports, 1 to 65535.
    QTest::newRow("port-zero") << "h:0" << false << "" << 0;
    QTest::newRow("port-past-range") << "h:65536" << false << "" << 0;
    // The fuzz target's finding: Qt wraps this number around to port 3.
    QTest::newRow("port-wrapping-around") << "h:8000000000000000000000000000000000000003" << false << "" << 0;
    // The setting is a host with an optional port. A path, query or user part is refused, not cut
    // off, so a mistaken URL does not pass as its host alone.
    QTest::newRow("path") << "h/x" << false << "" << 0;
    QTest::newRow("query") << "h?x" << false << "" << 0;
    QTest::newRow("userinfo") << "u:p@h" << false << "" << 0;
    QTest::newRow("trailing-dot") << "h." << false << "" << 0;
    // Empty text is no endpoint for the parser, although Configure accepts it as "leave this host
    // as it is".
    QTest::newRow("empty") << "" << false << "" << 0;
    QTest::newRow("colon-only") << ":443" << false << "" << 0;
}

void tst_Core::parseEndpoint()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    ServiceHosts::Endpoint e;
    QCOMPARE(ServiceHosts::ParseEndpoint(text, &e), valid);
    // The endpoint is read only after a successful parse; what a refused text leaves in it is not
    // part of the contract tested here.
    if (valid) {
        QFETCH(QString, host);
        QFETCH(int, port);
        QCOMPARE(e.host, host);
        QCOMPARE(e.port, port);
    }
}

void tst_Core::legacySchemeIsHttpsUnlessAsked()
{
    ServiceHosts::ResetForTesting();
    QCOMPARE(ServiceHosts::LegacyUrl().toString(), QStringLiteral("https://recognition.image.myqcloud.com/face/compare"));
    QCOMPARE(ServiceHosts::CloudUrl().toString(), QStringLiteral("https://iai.tencentcloudapi.com"));
    QCOMPARE(ServiceHosts::CloudServiceName(), QStringLiteral("iai"));
    // The third argument asks for plain http and acts on the legacy URL alone. The time limit of 0
    // means that the present one is kept.
    QCOMPARE(ServiceHosts::Configure(QStringLiteral("127.0.0.1:8443"), QStringLiteral("gw.local:8080"), true, 0), 0);
    QCOMPARE(ServiceHosts::LegacyUrl().toString(), QStringLiteral("http://gw.local:8080/face/compare"));
    QCOMPARE(ServiceHosts::CloudHostName(), QStringLiteral("127.0.0.1"));
    QCOMPARE(ServiceHosts::CloudServiceName(), QStringLiteral("127"));
    // Back to the built-in hosts, so that the second half does not inherit the plain scheme or the
    // gateway.
    ServiceHosts::ResetForTesting();
    QCOMPARE(ServiceHosts::Configure(QStringLiteral("[::1]:8443"), QString(), false, 0), 0);
    QCOMPARE(ServiceHosts::CloudUrl().toString(), QStringLiteral("https://[::1]:8443"));
    QCOMPARE(ServiceHosts::CloudHostName(), QStringLiteral("[::1]"));
    ServiceHosts::ResetForTesting();
}

// For example "a b|c/d||0=-1" calls Configure("a b", "c/d", false, 0) and expects -1. The results
// are 0 for a call that is taken, -1 for a malformed host and -2 for a host or scheme given after
// the freeze; a malformed host gives -1 even when frozen.
void tst_Core::refusedHostLiftedOnlyByValidHost_data()
{
    // Each step "cloudHost|legacyHost|plain|timeoutMs=result", or "freeze" for the first
    // check; then what stays refused and where the cloud and legacy checks would go.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("refused");
    QTest::addColumn<QString>("cloudUrl");
    QTest::addColumn<QString>("legacyUrl");
    const QString cloud = QStringLiteral("https://iai.tencentcloudapi.com");
    const QString legacy = QStringLiteral("https://recognition.image.myqcloud.com/face/compare");
    const QString gwCloud = QStringLiteral("https://gw.local:8443");
    const QString gwLegacy = QStringLiteral("https://gw.local:8080/face/compare");

    QTest::newRow("time-limit-only-keeps-closed") << QStringList{"127.0.0.1:44x3|||0=-1", "|||5000=0"}
                                                  << "cloudHost" << cloud << legacy;
    // The call is taken and changes the legacy scheme, yet cloudHost stays refused: success of a
    // call does not mean that the checks are open.
    QTest::newRow("scheme-only-keeps-closed") << QStringList{"a b|||0=-1", "||plain|0=0"} << "cloudHost" << cloud
                                              << "http://recognition.image.myqcloud.com/face/compare";
    QTest::newRow("other-host-keeps-closed") << QStringList{"a b|||0=-1", "|gw.local:8080||0=0"} << "cloudHost"
                                             << cloud << gwLegacy;
    QTest::newRow("valid-host-lifts") << QStringList{"a b|||0=-1", "gw.local:8443|||0=0"} << "" << gwCloud << legacy;
    QTest::newRow("both-refused-one-lifted") << QStringList{"a b|c/d||0=-1", "gw.local:8443|||0=0"} << "legacyHost"
                                             << gwCloud << legacy;
    QTest::newRow("both-refused-both-lifted") << QStringList{"a b|c/d||0=-1", "gw.local:8443|gw.local:8080||0=0"}
                                              << "" << gwCloud << gwLegacy;
    // The second call leaves the cloud host empty, which must not clear its earlier refusal. The
    // third then lifts cloudHost only, so legacyHost remains.
    QTest::newRow("refusals-accumulate") << QStringList{"a b|||0=-1", "|c/d||0=-1", "gw.local:8443|||0=0"}
                                         << "legacyHost" << gwCloud << legacy;
    // The valid cloud host is dropped together with the malformed legacy one: the cloud URL stays
    // at the default and the limit of 5000 is not applied.
    QTest::newRow("half-valid-call-changes-nothing") << QStringList{"gw.local:8443|c/d||5000=-1"} << "legacyHost"
                                                     << cloud << legacy;
    // A new refusal closes the checks again, while the URL still shows the last valid host.
    QTest::newRow("refused-again-after-lift") << QStringList{"a b|||0=-1", "gw.local:8443|||0=0", "x/y|||0=-1"}
                                              << "cloudHost" << gwCloud << legacy;
    // Once the hosts are frozen nothing can send elsewhere: a malformed host refuses that
    // call alone, any host or scheme is rejected (the one in use too), the time limit alone
    // still changes.
    QTest::newRow("frozen-malformed-leaves-checks") << QStringList{"gw.local:8443|||0=0", "freeze", "a b|||5000=-1"}
                                                    << "" << gwCloud << legacy;
    QTest::newRow("frozen-malformed-legacy") << QStringList{"freeze", "|gw..local||0=-1"} << "" << cloud << legacy;
    QTest::newRow("frozen-same-host-rejected") << QStringList{"gw.local:8443|||0=0", "freeze", "gw.local:8443|||5000=-2"}
                                               << "" << gwCloud << legacy;
    QTest::newRow("frozen-scheme-rejected") << QStringList{"freeze", "||plain|0=-2"} << "" << cloud << legacy;
    QTest::newRow("frozen-time-limit-only") << QStringList{"freeze", "|||5000=0"} << "" << cloud << legacy;
}

void tst_Core::refusedHostLiftedOnlyByValidHost()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, refused);
    QFETCH(QString, cloudUrl);
    QFETCH(QString, legacyUrl);
    // Also done at the start because a failed comparison returns from the function before it
    // reaches the resets at the end.
    ServiceHosts::ResetForTesting();
    QNetThreadBase::SetRequestTimeout(30000);
    for (const QString& step : steps) {
        if (step == QLatin1String("freeze")) {
            ServiceHosts::Freeze();
            continue;
        }
        // "|gw.local:8080||0=0" gives "", "gw.local:8080", "" and "0" before the equals sign.
        // split keeps empty parts, so a count other than 4 means a mistyped row.
        const QStringList call = step.section(QLatin1Char('='), 0, 0).split(QLatin1Char('|'));
        QCOMPARE(call.size(), 4);
        const int timeoutBefore = QNetThreadBase::RequestTimeout();
        const int result = ServiceHosts::Configure(call[0], call[1], call[2] == QLatin1String("plain"), call[3].toInt());
        // The step is printed on failure, since one row can hold several and the row name does not
        // tell them apart.
        QVERIFY2(result == step.section(QLatin1Char('='), 1).toInt(), qPrintable(step));
        // A call that is not taken changes nothing, its time limit included.
        const int timeoutAfter = result == 0 && call[3].toInt() > 0 ? call[3].toInt() : timeoutBefore;
        // From 30000, "|||5000=0" must lead to 5000, while "a b|||5000=-1" must stay at 30000. A
        // limit of 0 in a call that is taken also keeps the old one.
        QCOMPARE(QNetThreadBase::RequestTimeout(), timeoutAfter);
    }
    QCOMPARE(ServiceHosts::RefusedSetting(), refused);
    QCOMPARE(ServiceHosts::CloudUrl().toString(), cloudUrl);
    QCOMPARE(ServiceHosts::LegacyUrl().toString(), legacyUrl);
    ServiceHosts::ResetForTesting();
    QNetThreadBase::SetRequestTimeout(30000);
}

void tst_Core::builtInDefaultReadLikeConfiguredHost_data()
{
    QTest::addColumn<QString>("cloudDefault");
    QTest::addColumn<QString>("cloudUrl");
    QTest::addColumn<QString>("hostName");
    QTest::addColumn<QString>("refused");
    QTest::newRow("name") << "iai.tencentcloudapi.com" << "https://iai.tencentcloudapi.com" << "iai.tencentcloudapi.com" << "";
    QTest::newRow("ipv4-port") << "127.0.0.1:43001" << "https://127.0.0.1:43001" << "127.0.0.1" << "";
    QTest::newRow("ipv6-port") << "[::1]:8443" << "https://[::1]:8443" << "[::1]" << "";
    // No host at all: nothing can be sent there, and the checks are closed anyway.
    QTest::newRow("malformed") << "127.0.0.1:43x1" << "https:" << "" << "cloudHost";
    // As a built-in default an empty text counts as malformed, because there is nothing it could
    // leave in place.
    QTest::newRow("empty") << "" << "https:" << "" << "cloudHost";
}

// The build refuses a malformed default; one that still does not parse closes the checks
// until a valid host is configured in its place.
void tst_Core::builtInDefaultReadLikeConfiguredHost()
{
    QFETCH(QString, cloudDefault);
    QFETCH(QString, cloudUrl);
    QFETCH(QString, hostName);
    QFETCH(QString, refused);
    // The row's text takes the place of the built-in cloud host and goes through the same reading
    // as a configured one.
    ServiceHosts::ResetForTesting(cloudDefault);
    QCOMPARE(ServiceHosts::RefusedSetting(), refused);
    QCOMPARE(ServiceHosts::CloudUrl().toString(), cloudUrl);
    QCOMPARE(ServiceHosts::CloudHostName(), hostName);
    // An empty host succeeds but lifts nothing; only the valid one that follows reopens the
    // checks. This is the same rule as for a refused Configure call.
    if (!refused.isEmpty()) {
        QCOMPARE(ServiceHosts::Configure(QString(), QString(), false, 0), 0);
        QCOMPARE(ServiceHosts::RefusedSetting(), refused);
        QCOMPARE(ServiceHosts::Configure(QStringLiteral("127.0.0.1:43001"), QString(), false, 0), 0);
        QCOMPARE(ServiceHosts::RefusedSetting(), QString());
    }
    ServiceHosts::ResetForTesting();
}

void tst_Core::concurrentFirstCallsMakeOneWorker_data()
{
    AddWorkerRows(AllKinds());
}

// Sixteen threads ask for the same worker at once. If two of them each made one, the pointers
// would differ.
void tst_Core::concurrentFirstCallsMakeOneWorker()
{
    QFETCH(WorkerKind, kind);
    // The vector has its full size before the threads start and each writes only its own element,
    // so no lock is needed; the joins order those writes before the reads.
    std::vector<QObject*> seen(16, nullptr);
    std::vector<std::thread> callers;
    for (size_t i = 0; i < seen.size(); ++i)
        callers.emplace_back([&, i] { seen[i] = WorkerThread(kind); });
    for (auto& c : callers)
        c.join();
    for (QObject* w : seen)
        QCOMPARE(w, seen.front());
    // Sixteen null pointers would also be equal to each other, so equality alone proves nothing.
    QVERIFY(seen.front());
    QCOMPARE(seen.front(), static_cast<QObject*>(WorkerThread(kind)));
}

void tst_Core::workerMetaObjects_data()
{
    QTest::addColumn<const QMetaObject*>("meta");
    QTest::addColumn<QByteArray>("className");
    QTest::addColumn<QByteArray>("slot");
    for (const CheckKind& row : CheckKinds()) {
        // The tag carries only the worker's type, so the static meta-object is reached without
        // making a worker.
        const QMetaObject* meta = WithWorker(row.kind, [](auto tag) { return &decltype(tag)::type::staticMetaObject; });
        QTest::newRow(row.name) << meta << QByteArray(row.worker) << QByteArray(row.slot);
    }
}

void tst_Core::workerMetaObjects()
{
    QFETCH(const QMetaObject*, meta);
    QFETCH(QByteArray, className);
    QFETCH(QByteArray, slot);
    QCOMPARE(QByteArray(meta->className()), className);
    QCOMPARE(meta->superClass(), &QNetThreadBase::staticMetaObject);
    // methodCount includes inherited methods and methodOffset is the index of the first own one.
    // With 9 inherited, for example, the count must be 10 and the slot sits at index 9. A further
    // signal, slot or invokable method on a worker breaks this.
    QCOMPARE(meta->methodCount() - meta->methodOffset(), 1);
    const QMetaMethod own = meta->method(meta->methodOffset());
    QCOMPARE(own.methodSignature(), slot);
    QCOMPARE(own.methodType(), QMetaMethod::Slot);
    // A private slot can still be called by name through the meta-object, so its signature matters
    // to callers that C++ access would stop.
    QCOMPARE(own.access(), QMetaMethod::Private);
    // A count equal to the offset means that the worker adds no property of its own; the next line
    // says the same for enumerators.
    QCOMPARE(meta->propertyCount(), meta->propertyOffset());
    QCOMPARE(meta->enumeratorCount(), meta->enumeratorOffset());
}

QTEST_GUILESS_MAIN(tst_Core)
#include "tst_core.moc"
