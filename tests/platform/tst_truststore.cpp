// SPDX-License-Identifier: MIT
// What an added CA means for trust, on Qt's stack and on the libcurl manager side by
// side, with a system store of the process's own: the test enters a private user and
// mount namespace before anything else runs and mounts a directory over the system
// certificate directory, holding one "public" test CA. It skips (saying why) where the
// system does not allow that.
#include "librarysession.h"
#include "support/loopbackserver.h"
#include "support/testtransport.h"
#include "testpki.h"
#include "transport/curltruststore.h"
#include "transport/qcurlnetworkmanager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QtTest>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#ifdef __linux__
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// The directory Qt, OpenSSL and Debian's libcurl all read the system's roots from.
constexpr const char* kSystemCertDir = "/etc/ssl/certs";

struct Store
{
    TestPki::KeyPair publicCa;
    TestPki::KeyPair privateCa;
    std::unique_ptr<QTemporaryDir> dir;
    QString problem; // why the private store could not be set up; empty when it was
};

Store& TheStore()
{
    static Store store;
    return store;
}

#ifdef __linux__
// The subject hash OpenSSL's directory lookup (and Qt's on-demand loading) looks for.
QString SubjectHashName(const QByteArray& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.constData(), pem.size());
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    const unsigned long hash = cert ? X509_subject_name_hash(cert) : 0;
    X509_free(cert);
    BIO_free(bio);
    return QStringLiteral("%1.0").arg(hash, 8, 16, QLatin1Char('0'));
}
#endif

bool WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

#ifdef __linux__
bool WriteProc(const char* path, const QByteArray& text)
{
    const int fd = ::open(path, O_WRONLY);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.constData(), size_t(text.size())) == text.size();
    ::close(fd);
    return ok;
}
#endif

// Runs before QCoreApplication and before any thread: a namespace can only be entered
// by a process with one thread.
void EnterPrivateSystemStore()
{
    Store& store = TheStore();
#ifdef __linux__
    store.publicCa = TestPki::MakeCa(QStringLiteral("Public Root For Tests"));
    store.privateCa = TestPki::MakeCa(QStringLiteral("Private Gateway CA"));
    store.dir = std::make_unique<QTemporaryDir>();
    if (store.publicCa.certPem.isEmpty() || store.privateCa.certPem.isEmpty() || !store.dir->isValid()) {
        store.problem = QStringLiteral("could not make the test CAs or a directory for them");
        return;
    }
    const QDir dir(store.dir->path());
    if (!WriteFile(dir.filePath(QStringLiteral("ca-certificates.crt")), store.publicCa.certPem)
        || !WriteFile(dir.filePath(QStringLiteral("public-root.pem")), store.publicCa.certPem)
        || !WriteFile(dir.filePath(SubjectHashName(store.publicCa.certPem)), store.publicCa.certPem)) {
        store.problem = QStringLiteral("could not write the private store");
        return;
    }
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        store.problem = QStringLiteral("no private user and mount namespace: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return;
    }
    if (!WriteProc("/proc/self/setgroups", "deny") || !WriteProc("/proc/self/uid_map", "0 " + QByteArray::number(uid) + " 1")
        || !WriteProc("/proc/self/gid_map", "0 " + QByteArray::number(gid) + " 1")) {
        store.problem = QStringLiteral("could not map the user into its namespace");
        return;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || mount(QFile::encodeName(dir.path()).constData(), kSystemCertDir, nullptr, MS_BIND, nullptr) != 0) {
        store.problem = QStringLiteral("could not mount the private store: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return;
    }
#else
    store.problem = QStringLiteral("a private system store needs Linux namespaces");
#endif
}

QNetworkReply::NetworkError Post(QNetworkAccessManager& manager, const LoopbackServer& server)
{
    return TestTransport::PostJson(manager, QNetworkRequest(QUrl(QStringLiteral("https://%1/").arg(server.HostPort()))));
}

} // namespace

class tst_TrustStore : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void addedCaOnBothStacks_data();
    void addedCaOnBothStacks();
    void intermediateCaOnBothStacks_data();
    void intermediateCaOnBothStacks();

private:
    QSslConfiguration original;
};

void tst_TrustStore::initTestCase()
{
    if (!TheStore().problem.isEmpty())
        QSKIP(qPrintable(TheStore().problem));
    original = QSslConfiguration::defaultConfiguration();
    // The store is the process's own: the public test root is in it, and so it is the
    // only system root.
    const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
    QCOMPARE(QSet<QSslCertificate>(system.begin(), system.end()).size(), 1);
    QCOMPARE(system.first(), QSslCertificate(TheStore().publicCa.certPem));
}

void tst_TrustStore::cleanup()
{
    QSslConfiguration::setDefaultConfiguration(original);
}

void tst_TrustStore::addedCaOnBothStacks_data()
{
    QTest::addColumn<QString>("trust");
    QTest::addColumn<bool>("publicTrusted");
    QTest::addColumn<bool>("privateTrusted");

    QTest::newRow("system-store-alone") << "none" << true << false;
    // Qt's own rule: a CA added to the default configuration replaces the system roots.
    QTest::newRow("added-private-ca-alone") << "add" << false << true;
    QTest::newRow("system-roots-plus-private-ca") << "system-plus" << true << true;
    // A list whose only entry cannot be read trusts nothing, not the system roots.
    QTest::newRow("unreadable-ca-alone") << "unreadable" << false << false;
    // vaviradur --ca-file: "also trust".
    QTest::newRow("cli-ca-file") << "cli" << true << true;
}

void tst_TrustStore::addedCaOnBothStacks()
{
    QFETCH(QString, trust);
    QFETCH(bool, publicTrusted);
    QFETCH(bool, privateTrusted);

    const Store& store = TheStore();
    const QList<QSslCertificate> privateCa = QSslCertificate::fromData(store.privateCa.certPem);
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    if (trust == QLatin1String("add")) {
        config.addCaCertificates(privateCa);
        QSslConfiguration::setDefaultConfiguration(config);
    } else if (trust == QLatin1String("system-plus")) {
        config.setCaCertificates(QSslConfiguration::systemCaCertificates() + privateCa);
        QSslConfiguration::setDefaultConfiguration(config);
    } else if (trust == QLatin1String("unreadable")) {
        config.setCaCertificates({QSslCertificate()});
        QSslConfiguration::setDefaultConfiguration(config);
    } else if (trust == QLatin1String("cli")) {
        const QString path = QDir(store.dir->path()).filePath(QStringLiteral("gateway-ca.pem"));
        QVERIFY(WriteFile(path, store.privateCa.certPem));
        QString error;
        QVERIFY2(TrustCaFile(path, &error), qPrintable(error));
    }

    const TestPki::KeyPair publicCert = TestPki::MakeServerCert(store.publicCa);
    const TestPki::KeyPair privateCert = TestPki::MakeServerCert(store.privateCa);
    LoopbackServer publicServer(&publicCert);
    LoopbackServer privateServer(&privateCert);
    QVERIFY(publicServer.Start());
    QVERIFY(privateServer.Start());

    const auto expected = [](bool trusted) {
        return trusted ? QNetworkReply::NoError : QNetworkReply::SslHandshakeFailedError;
    };
    // Fresh managers: no connection or session of an earlier row carries over.
    QNetworkAccessManager stock;
    QCurlNetworkManager curl;
    QCOMPARE(Post(stock, publicServer), expected(publicTrusted));
    QCOMPARE(Post(curl, publicServer), expected(publicTrusted));
    QCOMPARE(Post(stock, privateServer), expected(privateTrusted));
    QCOMPARE(Post(curl, privateServer), expected(privateTrusted));
}

void tst_TrustStore::intermediateCaOnBothStacks_data()
{
    QTest::addColumn<QString>("list"); // the CAs of the configuration
    QTest::addColumn<bool>("qtTrusted");
    QTest::addColumn<bool>("curlTrusted");

    // The server sends its certificate and the intermediate that signed it.
    QTest::newRow("root-alone") << "root" << true << true;
    // On libcurl an intermediate in the list is an anchor of its own, as in the stores
    // libcurl loads itself (partial chains); Qt's stack wants the chain to reach a root.
    QTest::newRow("intermediate-alone") << "intermediate" << false << true;
    QTest::newRow("root-and-intermediate") << "root,intermediate" << true << true;
    QTest::newRow("neither") << "other" << false << false;
}

// Root -> intermediate -> server certificate: which CA lists trust it, on Qt's stack and
// on the libcurl manager.
void tst_TrustStore::intermediateCaOnBothStacks()
{
    QFETCH(QString, list);
    QFETCH(bool, qtTrusted);
    QFETCH(bool, curlTrusted);

    static const TestPki::KeyPair root = TestPki::MakeCa(QStringLiteral("Chain Root For Tests"));
    static const TestPki::KeyPair intermediate = TestPki::MakeIntermediateCa(root);
    static const TestPki::KeyPair other = TestPki::MakeCa(QStringLiteral("Unrelated CA"));
    QVERIFY(!root.certPem.isEmpty() && !intermediate.certPem.isEmpty() && !other.certPem.isEmpty());
    TestPki::KeyPair served = TestPki::MakeServerCert(intermediate);
    QVERIFY(!served.certPem.isEmpty());
    served.certPem += intermediate.certPem;

    QList<QSslCertificate> cas;
    for (const QString& name : list.split(QLatin1Char(','))) {
        const TestPki::KeyPair& ca = name == QLatin1String("root") ? root
                                     : name == QLatin1String("intermediate") ? intermediate
                                                                              : other;
        cas += QSslCertificate::fromData(ca.certPem);
    }
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates(cas);
    QSslConfiguration::setDefaultConfiguration(config);

    LoopbackServer server(&served);
    QVERIFY(server.Start());
    const auto expected = [](bool trusted) {
        return trusted ? QNetworkReply::NoError : QNetworkReply::SslHandshakeFailedError;
    };
    QNetworkAccessManager stock;
    QCurlNetworkManager curl;
    QCOMPARE(Post(stock, server), expected(qtTrusted));
    QCOMPARE(Post(curl, server), expected(curlTrusted));
    // The store is the list's own and libcurl leaves it as made: partial chains come from it.
    const std::shared_ptr<const CurlTrustStore> store = CurlTrustStore::For(cas);
    QVERIFY(store);
    QVERIFY(X509_VERIFY_PARAM_get_flags(X509_STORE_get0_param(store->Store())) & X509_V_FLAG_PARTIAL_CHAIN);
}

int main(int argc, char** argv)
{
    EnterPrivateSystemStore();
    QCoreApplication app(argc, argv);
    tst_TrustStore test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_truststore.moc"
