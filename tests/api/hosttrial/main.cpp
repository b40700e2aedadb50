// SPDX-License-Identifier: MIT
// A host as the README's "Windows host" section builds it: hosttrial HOST:PORT CA_FILE
// runs one check of each kind against the emulator there, with the emulator's default
// credentials, and writes the library's log lines to standard error through a sink of
// its own. Exits 0 when every check returned RSLT_OK.
#include <qkxlogfile.h>
#include <vaviradur.h>

#include <QCoreApplication>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <cstdio>

namespace {

class StderrSink : public QKXLogFile
{
public:
    int WriteLogCString(const QString& line, int level) override
    {
        std::fprintf(stderr, "log %d: %s\n", level, line.toUtf8().constData());
        return 0;
    }
};

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: hosttrial HOST:PORT CA_FILE\n");
        return 2;
    }
    StderrSink sink;
    QKXLogFile::Install(&sink);

    // The emulator's CA, trusted by Qt and so by the library.
    QFile caFile(args.at(2));
    if (!caFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", qPrintable(args.at(2)));
        return 2;
    }
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificates(QSslCertificate::fromData(caFile.readAll()));
    QSslConfiguration::setDefaultConfiguration(config);

    const QString host = args.at(1);
    if (KX_ConfigureTencentFaceApp(host, host, false, 10000) != RSLT_OK)
        return 1;
    KX_InitTencentFaceApp(QStringLiteral("1250000000"), QStringLiteral("AKIDEMULATOR0000000000000000000000000"),
                          QStringLiteral("emulator-secret-key"), true);

    const QString a = QStringLiteral("https://127.0.0.1/faces/carol.jpg");
    const QString b = QStringLiteral("https://127.0.0.1/faces/alice.jpg");
    const QString pair = QStringLiteral("{\"urlA\":\"%1\",\"urlB\":\"%2\"}").arg(a, b);
    int failed = 0;
    QString reply;
    double score = 0;
    const auto report = [&failed, &reply, &score](const char* name, EN_VAVirAdur_RSLT result) {
        std::printf("%s: %d score %.2f %s\n", name, int(result), score, reply.left(200).toUtf8().constData());
        if (result != RSLT_OK)
            ++failed;
    };
    report("compare", KX_TencentNewFaceComp(pair, reply, score));
    report("live", KX_TencentLiveCHK(a, reply, score));
    // The legacy body is the host's own text; the emulator reads the urls in it.
    const QString legacy = QStringLiteral("{\"appid\":\"1250000000\",\"urlA\":\"%1\",\"urlB\":\"%2\"}").arg(a, b);
    report("legacy", KX_TencentFaceComp(legacy, reply, score));
    QKXLogFile::Install(nullptr);
    return failed == 0 ? 0 : 1;
}
