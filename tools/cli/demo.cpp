// SPDX-License-Identifier: MIT
#include "demo.h"

#include "checkrunner.h"
#include "consoleoutput.h"
#include "emulatoroutcome.h"
#include "faceemulator.h"
#include "librarysession.h"
#include "resultformat.h"
#include "testpki.h"
#include "vaviradur.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>

#include <cmath>
#include <functional>

namespace {

// Image urls are only text to the emulator: it never fetches them. The words in them
// (noface, ratelimit, ...) choose the answer.
QString Image(const char* name)
{
    return QStringLiteral("https://127.0.0.1/faces/%1.jpg").arg(QLatin1String(name));
}

// The appid comes from the same default credential that RunDemo gives the library, so the body and
// the credentials agree.
QString LegacyBody(const QString& urlA, const QString& urlB)
{
    const QJsonObject body{{QStringLiteral("appid"), FaceEmulator::DefaultCredential().appId},
                           {QStringLiteral("urlA"), urlA},
                           {QStringLiteral("urlB"), urlB}};
    return QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact));
}

// A request together with its predicted outcome. Cases that should fail predict a score of 0, so a
// stray score counts as a mismatch too.
struct DemoCase
{
    QString label;
    CheckRequest request;
    int expectedCode;
    double expectedScore;
    qint64 clockOffset; // seconds the emulator's clock is moved for this case
};

// Has to stay well above the 200 ms of the slow case, which must succeed, and limits how long the
// case without an answer holds up the run.
constexpr int kDemoTimeoutMs = 1000;

// Predicted scores are computed with CompareScore and LivenessScore from the very urls in the
// request, so no score is written down here. A changed url has to be changed in both places of its
// row.
QList<DemoCase> DemoCases()
{
    const QString alice = Image("alice");
    const QString bob = Image("bob");
    const QString carol = Image("carol");
    const auto compare = [](const QString& a, const QString& b) { return CompareRequest(CheckKind::Compare, a, b); };
    const auto tc3 = [](const QString& a, const QString& b) { return CompareRequest(CheckKind::CompareTc3, a, b); };
    // The same outcome word can lead to different codes by kind: "ratelimit" gives
    // RSLT_SERVICE_ERROR for compare but RSLT_RETRY for legacy, and "internalerror" gives
    // RSLT_SERVICE_ERROR for TC3 but RSLT_REJECTED for legacy.
    return {
        {QStringLiteral("same image twice"), compare(alice, alice), RSLT_OK, CompareScore(alice, alice), 0},
        {QStringLiteral("two people"), compare(alice, bob), RSLT_OK, CompareScore(alice, bob), 0},
        {QStringLiteral("no face in image B"), compare(alice, Image("noface")), RSLT_NO_FACE, 0, 0},
        {QStringLiteral("image download error"), compare(alice, Image("downloaderror")), RSLT_RETRY, 0, 0},
        {QStringLiteral("rate limit"), compare(alice, Image("ratelimit")), RSLT_SERVICE_ERROR, 0, 0},
        {QStringLiteral("clock 10 min off: signature expired"), compare(alice, bob), RSLT_SERVICE_ERROR, 0, 600},
        {QStringLiteral("reply is not JSON"), compare(alice, Image("notjson")), RSLT_FAILED, 0, 0},
        {QStringLiteral("slow answer, 200 ms"), compare(alice, Image("bob-slow-200")), RSLT_OK,
         CompareScore(alice, Image("bob-slow-200")), 0},
        {QStringLiteral("same image twice"), tc3(bob, bob), RSLT_OK, CompareScore(bob, bob), 0},
        {QStringLiteral("face detection failed"), tc3(bob, Image("facedetectfail")), RSLT_FACE_DETECT_FAILED, 0, 0},
        {QStringLiteral("internal error"), tc3(bob, Image("internalerror")), RSLT_SERVICE_ERROR, 0, 0},
        {QStringLiteral("connection reset mid-answer"), tc3(bob, Image("reset")), RSLT_FAILED, 0, 0},
        {QStringLiteral("live face"), LiveRequest(carol), RSLT_OK, LivenessScore(carol), 0},
        {QStringLiteral("no face"), LiveRequest(Image("noface")), RSLT_NO_FACE, 0, 0},
        {QStringLiteral("back end timed out"), LiveRequest(Image("requesttimeout")), RSLT_RETRY, 0, 0},
        {QStringLiteral("HTTP 500"), LiveRequest(Image("http500")), RSLT_FAILED, 0, 0},
        {QStringLiteral("no answer within %1 ms").arg(kDemoTimeoutMs), LiveRequest(Image("hang")), RSLT_FAILED, 0, 0},
        {QStringLiteral("same image twice"), LegacyRequest(LegacyBody(carol, carol)), RSLT_OK, CompareScore(carol, carol), 0},
        {QStringLiteral("two people"), LegacyRequest(LegacyBody(carol, alice)), RSLT_OK, CompareScore(carol, alice), 0},
        {QStringLiteral("face detection failed"), LegacyRequest(LegacyBody(carol, Image("facedetectfail"))),
         RSLT_FACE_DETECT_FAILED, 0, 0},
        {QStringLiteral("rate limit"), LegacyRequest(LegacyBody(carol, Image("ratelimit"))), RSLT_RETRY, 0, 0},
        {QStringLiteral("internal error"), LegacyRequest(LegacyBody(carol, Image("internalerror"))), RSLT_REJECTED, 0, 0},
    };
}

// Pads but never cuts: a text longer than the width pushes the rest of its row to the right. The
// 35 characters of "clock 10 min off: signature expired" fit the 38 of their column.
QString Cell(const QString& text, int width)
{
    return text.leftJustified(width, QLatin1Char(' '));
}

} // namespace

// Starts an emulator with certificates made for this run, points the library at it and runs the
// cases one after another. Returns 0 when all match their prediction, 3 when some do not, 1 when
// the setup fails and 2 when the log cannot be installed.
int RunDemo(bool json, const QString& logPath)
{
    const TestPki::KeyPair ca = TestPki::MakeCa(QStringLiteral("vaviradur demo CA"));
    const TestPki::KeyPair server = TestPki::MakeServerCert(ca);
    // An empty certificate is the sign that making it failed; the demo stops here, before the
    // emulator is given one.
    if (ca.certPem.isEmpty() || server.certPem.isEmpty()) {
        PrintError(QStringLiteral("demo: cannot make the test certificates"));
        return 1;
    }
    FaceEmulator::Options options;
    options.host = QStringLiteral("127.0.0.1");
    options.certPem = server.certPem;
    options.keyPem = server.keyPem;
    options.http = false;
    // The checks follow one another within milliseconds. Stop() waits for the library's
    // idle kept connection to time out where closing the listener does not wake the
    // server (under Wine): a short keep-alive keeps that wait short.
    options.keepAliveSeconds = 1;
    FaceEmulator emulator(options);
    if (!emulator.Start()) {
        PrintError(QStringLiteral("demo: the emulator cannot listen on 127.0.0.1"));
        return 1;
    }
    // The CA is only moments old and nothing trusts it yet, so this has to come before the first
    // check.
    TestPki::TrustInQt(ca.certPem);
    // Whatever proxy the environment names, the demo talks to 127.0.0.1 directly.
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);

    // Declared after the emulator, so it is destroyed first on every return.
    LibrarySession session;
    QString error;
    // An empty path means no log was asked for, and the session is left without one.
    if (!logPath.isEmpty() && !session.InstallLog(logPath, &error)) {
        PrintError(error);
        return 2;
    }
    // Both services on the emulator's HTTPS port, so every check verifies the certificate.
    if (KX_ConfigureTencentFaceApp(emulator.CloudHost(), emulator.CloudHost(), false, kDemoTimeoutMs) != RSLT_OK) {
        PrintError(QStringLiteral("demo: the library refused the emulator's address"));
        return 1;
    }
    const EmulatorCredential credential = FaceEmulator::DefaultCredential();
    // The library signs with the emulator's own default credential, so the failures seen below
    // come from the cases and not from a wrong key.
    KX_InitTencentFaceApp(credential.appId, credential.secretId, credential.secretKey, true);

    // In JSON mode standard output carries result objects only, so a program can read it line by
    // line; the heading and the closing count are left out. The column widths here have to match
    // those of the rows below.
    if (!json) {
        WriteOut(QStringLiteral("Emulator on https://%1/ (CA made for this run)\n\n").arg(emulator.CloudHost()));
        WriteOut(Cell(QStringLiteral("check"), 13) + Cell(QStringLiteral("case"), 38) + Cell(QStringLiteral("result"), 25)
                 + Cell(QStringLiteral("score"), 8) + Cell(QStringLiteral("ms"), 7) + QStringLiteral("as predicted\n"));
        WriteOut(QString(100, QLatin1Char('-')) + QLatin1Char('\n'));
    }
    int mismatches = 0;
    const QList<DemoCase> cases = DemoCases();
    for (const DemoCase& demoCase : cases) {
        // Set anew for each case: 600 puts the clock ten minutes off, so that the signature counts
        // as expired, and the other cases set 0.
        emulator.SetClockOffset(demoCase.clockOffset);
        const CheckResult result = RunCheck(demoCase.request);
        emulator.SetClockOffset(0);
        // Code and score must both fit. The tolerance is half a hundredth: 87.654 against a
        // predicted 87.65 passes with a difference of 0.004, while 87.66 does not.
        const bool predicted =
            result.code == demoCase.expectedCode && std::abs(result.score - demoCase.expectedScore) < 0.005;
        if (!predicted)
            ++mismatches;
        if (json) {
            // Starts from the ordinary result object and adds what only the demo knows. The
            // expected score is not included, so a mismatch in the score alone shows as the
            // expected code with "predicted" false.
            QJsonObject object = ResultJson(result);
            object.insert(QStringLiteral("check"), CheckKindWord(demoCase.request.kind));
            object.insert(QStringLiteral("case"), demoCase.label);
            object.insert(QStringLiteral("expected"), ResultCodeName(demoCase.expectedCode));
            object.insert(QStringLiteral("predicted"), predicted);
            WriteOut(QString::fromUtf8(JsonLine(object)));
            continue;
        }
        // A mismatch names both the predicted code and the predicted score, since either can be
        // the cause while the row shows what really came back.
        const QString verdict = predicted ? QStringLiteral("yes")
                                          : QStringLiteral("NO: expected %1 score %2")
                                                .arg(ResultCodeName(demoCase.expectedCode), FormatScore(demoCase.expectedScore));
        WriteOut(Cell(CheckKindWord(demoCase.request.kind), 13) + Cell(demoCase.label, 38)
                 + Cell(ResultCodeName(result.code), 25) + Cell(FormatScore(result.score), 8)
                 + Cell(QString::number(result.ms), 7) + verdict + QLatin1Char('\n'));
    }
    if (!json) {
        // With 22 cases and one mismatch this reads "21 of 22 checks".
        WriteOut(QStringLiteral("\n%1 of %2 checks as the emulator's outcome table predicts.\n")
                     .arg(cases.size() - mismatches)
                     .arg(cases.size()));
    }
    emulator.Stop();
    // 3 is also the value of ExitStatus::OtherResult: the demo itself worked, but some answers
    // were not the predicted ones.
    return mismatches == 0 ? 0 : 3;
}
