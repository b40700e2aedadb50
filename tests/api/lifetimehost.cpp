// SPDX-License-Identifier: MIT
// A host as tst_hostlifetime starts it: one check of the given kind against the given
// server, either without any Qt application object ("no-app") or on another thread
// while the main thread destroys the application object ("app-destroyed"). Prints
// "result <code> message <characters> score <score>" and returns 0 once main ends.
// "app-renewed" goes on as "app-destroyed" and then makes a new application object and
// calls the same kind again, whose worker is still in the run that can never end:
// prints "again <code> message <characters> score <score>", or "again none" and exits 4
// when that call has not returned within five seconds.
//   lifetimehost <mode> <kind> <host:port> <ca.pem>
#include "vaviradur.h"

#include "qkxlogfile.h"
#include "support/workerkinds.h"
#include "support/testsecrets.h"
#include "support/testtransport.h"
#include "testpki.h"

#include <QCoreApplication>
#include <QFile>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 5)
        return 2;
    const QString mode = QString::fromLocal8Bit(argv[1]);
    bool known = false;
    const WorkerKind kind = KindNamed(QString::fromLocal8Bit(argv[2]), &known);
    if (!known || !CheckOf(kind))
        return 2;
    const QString hostPort = QString::fromLocal8Bit(argv[3]);
    QFile ca(QString::fromLocal8Bit(argv[4]));
    if (!ca.open(QIODevice::ReadOnly))
        return 2;
    TestPki::TrustInQt(ca.readAll());
    TestTransport::Select();
    QKXLogFile sink; // standard error
    QKXLogFile::Install(&sink);
    // A time limit far beyond the test's patience: only the library's own rule ends the check.
    if (KX_ConfigureTencentFaceApp(hostPort, hostPort, false, 600000) != RSLT_OK)
        return 3;
    const TestSecrets::Credential& credential = TestSecrets::Of(TestSecrets::Set::Alpha);
    KX_InitTencentFaceApp(credential.appId, credential.secretId, credential.secretKey, false);

    QString message = QStringLiteral("stale");
    double score = -1;
    EN_VAVirAdur_RSLT result = RSLT_OK;
    if (mode == QLatin1String("no-app")) {
        result = CheckOf(kind)(RequestOf(kind), message, score);
    } else {
        auto* app = new QCoreApplication(argc, argv);
        std::thread host([&] { result = CheckOf(kind)(RequestOf(kind), message, score); });
        // The test writes a line once its server holds the check's request (which it never
        // answers): the check is then waiting for its answer.
        char go[8];
        if (!std::fgets(go, sizeof go, stdin))
            go[0] = 0;
        delete app;
        host.join();
    }
    std::printf("result %d message %d score %g\n", int(result), int(message.size()), score);
    std::fflush(stdout);
    if (mode == QLatin1String("app-renewed")) {
        auto* again = new QCoreApplication(argc, argv);
        std::mutex lock;
        std::condition_variable returned;
        bool done = false;
        EN_VAVirAdur_RSLT second = RSLT_OK;
        QString secondMessage = QStringLiteral("stale");
        double secondScore = -1;
        std::thread caller([&] {
            const EN_VAVirAdur_RSLT r = CheckOf(kind)(RequestOf(kind), secondMessage, secondScore);
            std::lock_guard<std::mutex> guard(lock);
            second = r;
            done = true;
            returned.notify_all();
        });
        std::unique_lock<std::mutex> guard(lock);
        if (!returned.wait_for(guard, std::chrono::seconds(5), [&] { return done; })) {
            std::printf("again none\n");
            std::fflush(stdout);
            std::_Exit(4); // the caller still waits, on a thread that cannot be joined
        }
        guard.unlock();
        caller.join();
        std::printf("again %d message %d score %g\n", int(second), int(secondMessage.size()), secondScore);
        std::fflush(stdout);
        delete again;
    }
    QKXLogFile::Install(nullptr);
    return 0;
}
