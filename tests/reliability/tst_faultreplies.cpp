// SPDX-License-Identifier: MIT
// Each kind of exported check against a real HTTPS server on loopback that misbehaves:
// silence, a trickle, a cut connection, HTTP errors, a huge or undecodable body. Every
// call must come back within its time limit with a defined outcome and one intake line.
// A connection closed before any answer is tst_faultconnections' part.
#include "vaviradur.h"

#include "faulthandlers.h"
#include "support/workerkinds.h"
#include "support/testtransport.h"
#include "support/loopbackserver.h"
#include "support/recordinglog.h"
#include "support/testsecrets.h"
#include "support/underwine.h"

#include <QElapsedTimer>
#include <QNetworkReply>
#include <QtTest>

#include <functional>

namespace {

constexpr int kLimitMs = 1500;
// Thread start, the handshake and the verdict after the limit: a correctness bound.
constexpr int kMarginMs = 1000;
// The reply cap: 16 MiB of decoded body.
constexpr qint64 kCapBytes = 16 * 1024 * 1024;

QString IntakeEnd(int networkError, int status)
{
    return QStringLiteral("人脸比对网络请求返回码%1,网络状态码：%2").arg(networkError).arg(status);
}

} // namespace

class tst_FaultReplies : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void faultyReply_data();
    void faultyReply();

private:
    LoopbackServer server{&TestCertificates::Trusted().server};
    RecordingLog log;
};

void tst_FaultReplies::initTestCase()
{
    TestTransport::Select();
    QVERIFY(server.Start());
    QCOMPARE(KX_ConfigureTencentFaceApp(server.HostPort(), server.HostPort(), false, kLimitMs), RSLT_OK);
    const TestSecrets::Credential& credential = TestSecrets::Of(TestSecrets::Set::Alpha);
    KX_InitTencentFaceApp(credential.appId, credential.secretId, credential.secretKey, false);
}

void tst_FaultReplies::init()
{
    server.SetReply(200, successReply);
}

void tst_FaultReplies::cleanup()
{
    server.Release();
    server.SetReply(200, successReply);
    server.ClearRecords();
    log.Clear();
}

void tst_FaultReplies::faultyReply_data()
{
    QTest::addColumn<WorkerKind>("kind");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("result");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<double>("score");
    QTest::addColumn<QString>("intake");
    QTest::addColumn<int>("logLines"); // every line of the call, the intake line included

    const QByteArray gatewayPage = "<html><body><h1>502 Bad Gateway</h1></body></html>";
    QByteArray huge = "{\"code\":0,\"data\":{\"similarity\":61},\"Response\":{\"Score\":61,\"RequestId\":\"big\",\"Pad\":\"";
    // Well past every buffer of both stacks, well within the cap, and read whole well within
    // kLimitMs also under Wine on two loaded cores (ten megabytes could take longer there,
    // and the row then met its time limit instead).
    huge += QByteArray(4 * 1024 * 1024, 'x');
    huge += "\"}}";
    // A GBK page and a JSON text whose string holds bytes that are not UTF-8.
    const QByteArray gbk = "\xb7\xfe\xce\xf1\xc6\xf7\xb7\xb1\xc3\xa6";
    const QByteArray badUtf8 = "{\"code\":0,\"message\":\"\xff\xfe\",\"data\":{\"similarity\":70},"
                               "\"Response\":{\"Score\":70,\"RequestId\":\"\xc3\x28\"}}";

    const int canceled = QNetworkReply::OperationCanceledError;
    const int closed = QNetworkReply::RemoteHostClosedError;
    const int http500 = QNetworkReply::InternalServerError;
    const int http502 = QNetworkReply::UnknownServerError;
    const int http503 = QNetworkReply::ServiceUnavailableError;

    for (const WorkerKind kind : ExportedKinds()) {
        const bool legacy = KindOf(kind).Legacy();
        const auto row = [kind](const char* fault) -> QTestData& {
            return QTest::newRow(qPrintable(NameOf(kind) + QLatin1Char('-') + QLatin1String(fault))) << kind << QString::fromLatin1(fault);
        };
        const QByteArray serviceError =
            legacy ? QByteArray("{\"code\":213,\"message\":\"internal\"}")
                   : QByteArray("{\"Response\":{\"Error\":{\"Code\":\"InternalError\",\"Message\":\"internal\"},\"RequestId\":\"e1\"}}");
        const QByteArray busyError =
            legacy ? QByteArray("{\"code\":-1506,\"message\":\"busy\"}")
                   : QByteArray("{\"Response\":{\"Error\":{\"Code\":\"ResourceUnavailable\",\"Message\":\"busy\"},\"RequestId\":\"e2\"}}");

        row("never-answers") << -1 << QByteArray() << 0.0 << IntakeEnd(canceled, 0) << 1;
        row("trickle-past-limit") << -1 << QByteArray() << 0.0 << IntakeEnd(canceled, 200) << 1;
        row("reset-mid-json") << -1 << QByteArray() << 0.0 << IntakeEnd(closed, 200) << 1;
        row("reset-after-whole-json") << -1 << QByteArray() << 0.0 << IntakeEnd(closed, 200) << 1;
        row("http500-empty") << -1 << QByteArray() << 0.0 << IntakeEnd(http500, 500) << 1;
        row("http502-page") << -1 << gatewayPage << 0.0 << IntakeEnd(http502, 502) << 1;
        row("http500-service-error") << (legacy ? -2 : -6) << serviceError << 0.0 << IntakeEnd(http500, 500) << 2;
        row("http503-service-error") << (legacy ? -3 : -6) << busyError << 0.0 << IntakeEnd(http503, 503) << 2;
        row("body-4mb") << 0 << huge << 61.0 << IntakeEnd(0, 200) << (legacy ? 3 : 2);
        row("body-gbk") << -1 << gbk << 0.0 << IntakeEnd(0, 200) << 1;
        row("json-not-utf8") << -1 << badUtf8 << 0.0 << IntakeEnd(0, 200) << 1;
        // A NUL byte inside a string of the verdict (Qt's JSON reader takes it): the
        // message is the whole body the verdict was read from.
        static const char nulText[] = "{\"code\":0,\"message\":\"a\0b\",\"data\":{\"similarity\":5},"
                                      "\"Response\":{\"Score\":5,\"RequestId\":\"n\0ul\"}}";
        const QByteArray withNul(nulText, int(sizeof nulText) - 1);
        row("body-with-nul") << 0 << withNul << 5.0 << IntakeEnd(0, 200) << (legacy ? 3 : 2);
        // A redirection carrying a success: no verdict, the body unread.
        row("redirect-302-success-body") << -1 << QByteArray() << 0.0 << IntakeEnd(0, 302) << 1;
        row("redirect-301-success-body") << -1 << QByteArray() << 0.0 << IntakeEnd(0, 301) << 1;
        for (const int status : {300, 303, 307, 308}) {
            const QByteArray name = "redirect-" + QByteArray::number(status) + "-success-body";
            row(name.constData()) << -1 << QByteArray() << 0.0 << IntakeEnd(0, status) << 1;
        }
        // Line breaks in the service's texts would forge whole log lines.
        const QByteArray forged =
            legacy ? QByteArray("{\"code\":213,\"message\":\"x\\nsrc/workers/qfacecompthread.cpp, line:82, "
                                "TCS_tencent人脸比对,scroe：99\\r\\u2028\"}")
                   : QByteArray("{\"Response\":{\"Error\":{\"Code\":\"InternalError\\n\",\"Message\":\"x\\n"
                                "TCS_tencentFaceComp,scroe：99,RequestId:f\\u0085\"},\"RequestId\":\"e\\r\\n3\"}}");
        // Past the 16 MiB cap on the decoded body, or in a coding that was not offered:
        // given up as it arrives, as a network failure.
        row("gzip-inflates-past-cap") << -1 << QByteArray() << 0.0 << IntakeEnd(canceled, 200) << 1;
        row("deflate-inflates-past-cap") << -1 << QByteArray() << 0.0 << IntakeEnd(canceled, 200) << 1;
        row("plain-1gib-streamed") << -1 << QByteArray() << 0.0 << IntakeEnd(canceled, 200) << 1;
        row("plain-declared-past-cap") << -1 << QByteArray() << 0.0 << IntakeEnd(canceled, 200) << 1;
        row("zstd-not-offered") << -1 << QByteArray() << 0.0 << IntakeEnd(canceled, 200) << 1;
        row("gzip-twice") << -1 << QByteArray() << 0.0 << IntakeEnd(canceled, 200) << 1;
        row("gzip-within-cap") << 0 << successReply << 88.0 << IntakeEnd(0, 200) << (legacy ? 3 : 2);
        row("service-text-with-line-breaks") << (legacy ? -2 : -1) << forged << 0.0 << IntakeEnd(0, 200) << 2;
    }
}

void tst_FaultReplies::faultyReply()
{
    QFETCH(WorkerKind, kind);
    QFETCH(QString, fault);
    QFETCH(int, result);
    QFETCH(QByteArray, message);
    QFETCH(double, score);
    QFETCH(QString, intake);
    QFETCH(int, logLines);

    // Every fault meets a connection kept from a call that succeeded.
    {
        QString warmMessage;
        double warmScore = 0;
        EN_VAVirAdur_RSLT warm = CheckOf(kind)(RequestOf(kind), warmMessage, warmScore);
        // Under Wine, Qt's own stack fails a request on a kept connection that the server
        // has just reset (UnknownNetworkError) instead of sending it again as on Windows
        // and Linux: the previous row's connections can meet that here on a loaded machine,
        // more than once after a row the client cut off mid-stream while the server was
        // still writing. The warm-up is no part of the row, so it tries a few times.
        for (int retry = 0; retry < 5 && warm != RSLT_OK && UnderWine() && !TestTransport::IsCurl(); ++retry) {
            QTest::qWait(200);
            warm = CheckOf(kind)(RequestOf(kind), warmMessage, warmScore);
        }
        QVERIFY2(warm == RSLT_OK, qPrintable(QStringLiteral("the warm-up call gave %1").arg(int(warm))));
        server.ClearRecords();
        log.Clear();
    }

    // 256 MiB of zeros in a few hundred KB, made once.
    const auto bomb = [](bool gzip) {
        static const QByteArray asGzip = FaultHandlers::Compressed(true, QByteArray(), Q_INT64_C(256) << 20);
        static const QByteArray asZlib = FaultHandlers::Compressed(false, QByteArray(), Q_INT64_C(256) << 20);
        return gzip ? asGzip : asZlib;
    };
    // A whole reply of which only the first part arrives; that part alone would parse.
    const QByteArray padded = successReply + QByteArray(4000, ' ');
    if (fault == QLatin1String("never-answers"))
        server.Hold();
    else if (fault == QLatin1String("trickle-past-limit"))
        server.SetHandler(FaultHandlers::Trickle(100, 3 * kLimitMs));
    else if (fault == QLatin1String("reset-mid-json"))
        server.SetHandler(FaultHandlers::CutMidBody(successReply, successReply.size() / 2));
    else if (fault == QLatin1String("reset-after-whole-json"))
        server.SetHandler(FaultHandlers::CutMidBody(padded, successReply.size() + 10));
    else if (fault == QLatin1String("gzip-inflates-past-cap"))
        server.SetHandler(FaultHandlers::Encoded(bomb(true), {"gzip"}));
    else if (fault == QLatin1String("deflate-inflates-past-cap"))
        server.SetHandler(FaultHandlers::Encoded(bomb(false), {"deflate"}));
    else if (fault == QLatin1String("plain-1gib-streamed"))
        server.SetHandler(FaultHandlers::Stream(Q_INT64_C(1) << 30, false));
    else if (fault == QLatin1String("plain-declared-past-cap"))
        server.SetHandler(FaultHandlers::Stream(kCapBytes + 1, true));
    else if (fault == QLatin1String("zstd-not-offered"))
        server.SetHandler(FaultHandlers::Encoded(successReply, {"zstd"}));
    else if (fault == QLatin1String("gzip-twice"))
        server.SetHandler(FaultHandlers::Encoded(FaultHandlers::Compressed(true, FaultHandlers::Compressed(true, successReply)),
                                                 {"gzip", "gzip"}));
    else if (fault == QLatin1String("gzip-within-cap"))
        server.SetHandler(FaultHandlers::Encoded(FaultHandlers::Compressed(true, successReply), {"gzip"}));
    else if (fault.startsWith(QLatin1String("redirect-")))
        server.SetReply(fault.midRef(9, 3).toInt(), successReply);
    else if (fault.startsWith(QLatin1String("http")))
        server.SetReply(fault.midRef(4, 3).toInt(), message, message.startsWith('<') ? "text/html" : "application/json");
    else
        server.SetReply(200, message, fault == QLatin1String("body-gbk") ? "text/html; charset=GBK" : "application/json");

    QString gotMessage = QStringLiteral("stale");
    double gotScore = -1;
    QElapsedTimer clock;
    clock.start();
    const EN_VAVirAdur_RSLT got = CheckOf(kind)(RequestOf(kind), gotMessage, gotScore);
    const qint64 elapsed = clock.elapsed();
    server.Release();

    QCOMPARE(int(got), result);
    QVERIFY2(gotMessage == QString::fromUtf8(message.constData(), message.size()),
             qPrintable(QStringLiteral("message of %1 characters: %2").arg(gotMessage.size()).arg(gotMessage.left(80))));
    QCOMPARE(gotScore, score);
    QVERIFY2(elapsed <= kLimitMs + kMarginMs, qPrintable(QStringLiteral("returned after %1 ms").arg(elapsed)));
    // The request went out once: nothing was sent again behind the caller's back.
    QCOMPARE(server.Requests().size(), 1);

    const auto lines = log.Lines();
    const auto intakeLines = log.Matching(QStringLiteral("人脸比对网络请求返回码"));
    QCOMPARE(intakeLines.size(), 1);
    QVERIFY2(intakeLines.first().first.endsWith(intake), qPrintable(intakeLines.first().first));
    QCOMPARE(intakeLines.first().second, 6);
    QVERIFY2(lines.size() == logLines, qPrintable(QStringLiteral("%1 lines, last: %2").arg(lines.size()).arg(lines.last().first)));
    // Whatever the service sent, every line stays one line.
    for (const auto& line : lines) {
        for (const QChar c : line.first)
            QVERIFY2(c.unicode() >= 0x20 && (c.unicode() < 0x7F || c.unicode() > 0x9F) && c.unicode() != 0x2028,
                     qPrintable(line.first));
    }
}

QTEST_GUILESS_MAIN(tst_FaultReplies)
#include "tst_faultreplies.moc"
