// SPDX-License-Identifier: MIT
// Each worker signs with the secret id and the key of one credential snapshot: the
// core's hook replaces the stored credentials after every read, so any second read in
// one signing would pair the id of one set with the key of the other. The emulator,
// which accepts both sets, checks each request with its own code.
#include "call/credentialstore.h"
#include "faceemulator.h"
#include "support/testsecrets.h"
#include "support/workerkinds.h"
#include "testpki.h"
#include "call/servicehosts.h"

#include <QtTest>

#include <atomic>
#include <memory>

namespace {

std::atomic<int> reads{0};

// Runs on the reading thread after each read: the store now holds the other set.
void StoreTheOtherSet()
{
    const int read = ++reads;
    const TestSecrets::Credential& next = TestSecrets::Of(read % 2 ? TestSecrets::Set::Bravo : TestSecrets::Set::Alpha);
    CredentialStore::Store(next.appId, next.secretId, next.secretKey, true);
}

} // namespace

class tst_CredentialSnapshot : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void idAndKeyFromOneSnapshot_data();
    void idAndKeyFromOneSnapshot();

private:
    std::unique_ptr<FaceEmulator> emulator;
};

void tst_CredentialSnapshot::initTestCase()
{
    FaceEmulator::Options options;
    for (const TestSecrets::Set set : {TestSecrets::Set::Alpha, TestSecrets::Set::Bravo}) {
        const TestSecrets::Credential& c = TestSecrets::Of(set);
        options.credentials.append({c.appId, c.secretId, c.secretKey});
    }
    emulator = std::make_unique<FaceEmulator>(options);
    QVERIFY(emulator->Start());
    TestPki::TrustInQt(emulator->CaCertPem());
    // The legacy endpoint over HTTPS on the same listener as the cloud actions.
    QCOMPARE(ServiceHosts::Configure(emulator->CloudHost(), emulator->CloudHost(), false, 10000), 0);
}

void tst_CredentialSnapshot::cleanup()
{
    CredentialStore::SetSnapshotHookForTesting(nullptr);
}

void tst_CredentialSnapshot::idAndKeyFromOneSnapshot_data()
{
    AddWorkerRows(AllKinds());
}

// Every call starts from another set than the one before it, and every request must
// pass the emulator's check, naming one of the two sets.
void tst_CredentialSnapshot::idAndKeyFromOneSnapshot()
{
    QFETCH(WorkerKind, kind);
    const TestSecrets::Credential& alpha = TestSecrets::Of(TestSecrets::Set::Alpha);
    const TestSecrets::Credential& bravo = TestSecrets::Of(TestSecrets::Set::Bravo);
    CredentialStore::Store(alpha.appId, alpha.secretId, alpha.secretKey, true);
    reads = 0;
    emulator->ClearRequests();
    CredentialStore::SetSnapshotHookForTesting(StoreTheOtherSet);

    for (int i = 0; i < 4; ++i) {
        const int readsBefore = reads.load();
        const int result = CallWorker(kind);
        QVERIFY2(reads.load() > readsBefore, "the signing read no credentials from the store");
        const QList<FaceEmulator::Record> records = emulator->Requests();
        QCOMPARE(records.size(), i + 1);
        const EmulatorVerdict& verdict = records.last().verdict;
        QVERIFY2(verdict.accepted, qPrintable(QStringLiteral("call %1: %2 %3 %4")
                                                  .arg(i)
                                                  .arg(verdict.errorCode)
                                                  .arg(verdict.legacyCode)
                                                  .arg(verdict.message)));
        QVERIFY(verdict.secretId == alpha.secretId || verdict.secretId == bravo.secretId);
        QCOMPARE(result, int(RSLT_OK));
    }
}

QTEST_GUILESS_MAIN(tst_CredentialSnapshot)
#include "tst_credentialsnapshot.moc"
