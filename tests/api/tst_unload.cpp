// SPDX-License-Identifier: MIT
// Unloading the library while idle: it is loaded like a plug-in, runs one check of each
// kind (each keeping its connection), and is unloaded; every socket it opened must then
// be closed. Loaded a second time, it serves again.
#include "vaviradur.h"

#include "support/workerkinds.h"
#include "support/loopbackserver.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QSet>
#include <QThread>
#include <QtTest>

#ifdef __linux__
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace {

using Configure = EN_VAVirAdur_RSLT (*)(const QString&, const QString&, bool, int);
using Init = void (*)(const QString&, const QString&, const QString&, bool);
using CheckFunction = EN_VAVirAdur_RSLT (*)(QString, QString&, double&);

// The sockets this process holds, by inode.
QSet<QString> Sockets()
{
    QSet<QString> sockets;
#ifdef __linux__
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& fd : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = QFile::symLinkTarget(fds.filePath(fd));
        if (target.contains(QLatin1String("socket:[")))
            sockets.insert(target.mid(target.indexOf(QLatin1String("socket:["))));
    }
#endif
    return sockets;
}

} // namespace

class tst_Unload : public QObject
{
    Q_OBJECT
private slots:
    void unloadClosesKeptConnections();
};

void tst_Unload::unloadClosesKeptConnections()
{
#ifndef __linux__
    QSKIP("loads the library with dlopen and reads /proc/self/fd");
#else
    LoopbackServer server(&TestCertificates::Trusted().server);
    server.SetReply(200, successReply);
    QVERIFY(server.Start());

    for (int load = 0; load < 2; ++load) {
        const QSet<QString> before = Sockets();
        void* library = dlopen(VAV_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        QVERIFY2(library, dlerror());
        const auto configure = reinterpret_cast<Configure>(dlsym(library, "_Z26KX_ConfigureTencentFaceAppRK7QStringS1_bi"));
        const auto init = reinterpret_cast<Init>(dlsym(library, "_Z21KX_InitTencentFaceAppRK7QStringS1_S1_b"));
        // Each exported check by its decorated name: f(QString, QString&, double&).
        QList<QPair<WorkerKind, CheckFunction>> checks;
        for (const WorkerKind kind : ExportedKinds()) {
            const QByteArray name = KindOf(kind).exported;
            const QByteArray symbol = "_Z" + QByteArray::number(name.size()) + name + "7QStringRS_Rd";
            checks.append({kind, reinterpret_cast<CheckFunction>(dlsym(library, symbol.constData()))});
        }
        QVERIFY(configure && init);
        QCOMPARE(configure(server.HostPort(), server.HostPort(), false, 10000), RSLT_OK);
        init(QStringLiteral("1250000000"), QStringLiteral("AKIDunload"), QStringLiteral("unload-key"), false);
        for (const auto& check : checks) {
            QVERIFY(check.second);
            QString message;
            double score = 0;
            QCOMPARE(check.second(RequestOf(check.first), message, score), RSLT_OK);
            QCOMPARE(score, 88.0);
        }
        QVERIFY(!(Sockets() - before).isEmpty()); // the kept connections

        QCOMPARE(dlclose(library), 0);
        // The server's side closes once it reads the end of each connection; well within
        // its keep-alive time, after which it would close them itself.
        QDeadlineTimer deadline(3000);
        QSet<QString> left = Sockets() - before;
        while (!left.isEmpty() && !deadline.hasExpired()) {
            QThread::msleep(20);
            left = Sockets() - before;
        }
        QVERIFY2(left.isEmpty(), qPrintable(QStringLiteral("load %1: %2 sockets left open").arg(load).arg(left.size())));
    }
#endif
}

QTEST_GUILESS_MAIN(tst_Unload)
#include "tst_unload.moc"
