// SPDX-License-Identifier: MIT
// The parameter signature chosen through the exported setting, before the first check:
// both cloud checks then sign their form with HmacSHA256 and pass against an emulator
// told to take it, and end as RSLT_FAILED with the service's refusal against one that,
// like the service, asks for TC3-HMAC-SHA256.
#include "support/emulatorsession.h"
#include "support/workerkinds.h"
#include "support/recordinglog.h"
#include "vaviradur.h"

#include <QtTest>

class tst_ExportedParameterSignature : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void check_data();
    void check();

private:
    FaceEmulator emulator;
};

void tst_ExportedParameterSignature::initTestCase()
{
    QCOMPARE(KX_SetTencentCloudSignature(QStringLiteral("HmacSHA256")), RSLT_OK);
    const QString failed = StartEmulatorSession(emulator, FaceEmulator::DefaultCredential());
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
}

void tst_ExportedParameterSignature::check_data()
{
    QTest::addColumn<WorkerKind>("kind");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("errorLevel"); // of the check's error line; 0: none

    QTest::newRow("compare-taken") << WorkerKind::Compare << true << int(RSLT_OK) << 0;
    QTest::newRow("live-taken") << WorkerKind::Live << true << int(RSLT_OK) << 0;
    QTest::newRow("compare-refused") << WorkerKind::Compare << false << int(RSLT_FAILED) << 3;
    QTest::newRow("live-refused") << WorkerKind::Live << false << int(RSLT_FAILED) << 6;
}

void tst_ExportedParameterSignature::check()
{
    QFETCH(WorkerKind, kind);
    QFETCH(bool, accept);
    QFETCH(int, result);
    QFETCH(int, errorLevel);

    emulator.SetAcceptParameterSignature(accept);
    emulator.ClearRequests();
    RecordingLog log;
    QString message;
    double score = -1;
    QCOMPARE(int(CheckOf(kind)(RequestOf(kind), message, score)), result);
    // The setting is fixed once a cloud check has run.
    QCOMPARE(KX_SetTencentCloudSignature(QStringLiteral("TC3-HMAC-SHA256")), RSLT_REJECTED);

    QCOMPARE(emulator.RequestCount(), 1);
    const FaceEmulator::Record record = emulator.Requests().first();
    QCOMPARE(record.verdict.scheme, EmulatorScheme::Parameter);
    QCOMPARE(record.verdict.accepted, accept);
    QCOMPARE(record.request.HeaderCount("authorization"), 0);
    if (accept) {
        QVERIFY(score > 0);
        return;
    }
    QCOMPARE(score, 0.0);
    QVERIFY2(message.contains(QLatin1String("AuthFailure.InvalidAuthorization")) && message.contains(QLatin1String("TC3-HMAC-SHA256")),
             qPrintable(message));
    const auto lines = log.Matching(QStringLiteral("code：AuthFailure.InvalidAuthorization"));
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines.first().second, errorLevel);
}

QTEST_GUILESS_MAIN(tst_ExportedParameterSignature)
#include "tst_exportedparametersignature.moc"
