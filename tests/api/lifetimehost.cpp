// SPDX-License-Identifier: MIT
// A host as tst_hostlifetime starts it: one check of the given kind against the given
// server, either without any Qt application object ("no-app") or on another thread
// while the main thread destroys the application object ("app-destroyed"). Prints
// "result <code> message <characters> score <score>" and returns 0 once main ends.
//   lifetimehost <mode> <kind> <host:port> <ca.pem>
#include "vaviradur.h"

#include "qkxlogfile.h"
#include "support/exportedchecks.h"
#include "support/testsecrets.h"
#include "support/testtransport.h"
#include "testpki.h"

#include <QCoreApplication>
#include <QFile>

#include <chrono>
#include <cstdio>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 5)
        return 2;
    const QString mode = QString::fromLocal8Bit(argv[1]);
    const QString kind = QString::fromLocal8Bit(argv[2]);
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
        // The server holds every request; by now the check waits for its answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        delete app;
        host.join();
    }
    std::printf("result %d message %d score %g\n", int(result), int(message.size()), score);
    std::fflush(stdout);
    QKXLogFile::Install(nullptr);
    return 0;
}
