// SPDX-License-Identifier: MIT
// Windows: an openssl.cnf planted in every folder OpenSSL has compiled in (its
// configuration, engines and modules folders) is not read by the library's checks on
// either transport, nor by Qt's or the test server's OpenSSL set-up in the same process.
// The planted file turns on the "fips=yes" default property, which shows in the process's
// library context once a configuration is loaded; loaded on purpose into a context of
// its own, it does.
#include "support/loopbackserver.h"
#include "support/workerkinds.h"
#include "call/servicehosts.h"

#include <QDir>
#include <QFile>
#include <QSslSocket>
#include <QtTest>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace {

const char plantedConfig[] = "openssl_conf = vav_planted\n"
                             "[vav_planted]\n"
                             "alg_section = vav_evp\n"
                             "[vav_evp]\n"
                             "default_properties = fips=yes\n";

QStringList CompiledInFolders()
{
    return {QString::fromUtf8(OPENSSL_info(OPENSSL_INFO_CONFIG_DIR)),
            QString::fromUtf8(OPENSSL_info(OPENSSL_INFO_ENGINES_DIR)),
            QString::fromUtf8(OPENSSL_info(OPENSSL_INFO_MODULES_DIR))};
}

} // namespace

class tst_OpensslConfig : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void foldersNeedAdministrator();
    void plantedConfigIsNotRead_data();
    void plantedConfigIsNotRead();
    void plantedConfigWouldTakeEffect();

private:
    QStringList planted;
    std::unique_ptr<LoopbackServer> server;
};

// Planted before anything in the process sets OpenSSL up, the test server included.
void tst_OpensslConfig::initTestCase()
{
    for (const QString& folder : CompiledInFolders()) {
        QVERIFY2(QDir().mkpath(folder), qPrintable(folder));
        const QString path = folder + QStringLiteral("/openssl.cnf");
        QFile file(path);
        QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
        QVERIFY(file.write(plantedConfig) == qint64(sizeof(plantedConfig) - 1));
        planted << path;
    }
    server = std::make_unique<LoopbackServer>(&TestCertificates::Trusted().server);
    server->SetReply(200, successReply);
    QVERIFY(server->Start());
    QCOMPARE(ServiceHosts::Configure(server->HostPort(), server->HostPort(), false, 10000), 0);
}

void tst_OpensslConfig::cleanupTestCase()
{
    for (const QString& path : planted)
        QFile::remove(path);
    server.reset();
}

// Under the system's program files folder, which an ordinary user cannot write to; never
// a folder of the build machine.
void tst_OpensslConfig::foldersNeedAdministrator()
{
    for (const QString& folder : CompiledInFolders())
        QVERIFY2(folder.startsWith(QLatin1String("C:/Program Files/"), Qt::CaseInsensitive), qPrintable(folder));
}

void tst_OpensslConfig::plantedConfigIsNotRead_data()
{
    AddWorkerRows(AllKinds());
}

void tst_OpensslConfig::plantedConfigIsNotRead()
{
    QFETCH(WorkerKind, kind);
    QCOMPARE(CallWorker(kind), int(RSLT_OK));
    QVERIFY(QSslSocket::supportsSsl()); // Qt's own OpenSSL set-up
    QCOMPARE(EVP_default_properties_is_fips_enabled(nullptr), 0);
}

void tst_OpensslConfig::plantedConfigWouldTakeEffect()
{
    for (const QString& path : planted) {
        OSSL_LIB_CTX* const context = OSSL_LIB_CTX_new();
        QVERIFY(context);
        const QByteArray file = QDir::toNativeSeparators(path).toLocal8Bit();
        const int loaded = OSSL_LIB_CTX_load_config(context, file.constData());
        const int fips = EVP_default_properties_is_fips_enabled(context);
        OSSL_LIB_CTX_free(context);
        QVERIFY2(loaded == 1, file.constData());
        QCOMPARE(fips, 1);
    }
    QCOMPARE(EVP_default_properties_is_fips_enabled(nullptr), 0);
}

QTEST_GUILESS_MAIN(tst_OpensslConfig)
#include "tst_opensslconfig.moc"
