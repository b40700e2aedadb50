// SPDX-License-Identifier: MIT
// Host request texts that are empty, not JSON, of the wrong shape, or hold URLs with
// the characters that break naive form and query code, or a megabyte of them. Each
// kind of exported check must still build, sign and send the request; the emulator,
// which checks every signature with its own code, decides the verdict. Its HTTP server
// refuses form bodies above 8 KiB with 413 before reading them, so the megabyte rows
// show the call taking that answer; the long rows show the signing of long values.
#include "vaviradur.h"

#include "faceemulator.h"
#include "support/workerkinds.h"
#include "support/recordinglog.h"
#include "testpki.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QtTest>

#include <functional>

namespace {

constexpr int kLimitMs = 5000;
constexpr int kMarginMs = 1000;

QString JsonText(const QString& text)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact).mid(1).chopped(1));
}

QString UrlPair(const QString& a, const QString& b)
{
    return QStringLiteral("{\"urlA\":%1,\"urlB\":%2}").arg(JsonText(a), JsonText(b));
}

// Raw string literals and non-ASCII text stay out of macros, where moc cannot read them.
QString Text(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

// Signature and credential failures: the request was not built or signed right.
bool SignedRight(const FaceEmulator::Record& record)
{
    const EmulatorVerdict& v = record.verdict;
    if (v.scheme == EmulatorScheme::Legacy)
        return !QList<int>{4, 5, 9, 10, 11, 12, 14}.contains(v.legacyCode);
    return v.scheme == EmulatorScheme::Tc3 && !v.errorCode.startsWith(QLatin1String("AuthFailure"))
           && v.errorCode != QLatin1String("InvalidParameter");
}

} // namespace

class tst_FaultRequests : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void hostRequestText_data();
    void hostRequestText();
    void requestTextPastTheLimit_data();
    void requestTextPastTheLimit();

private:
    FaceEmulator emulator;
    RecordingLog log;
};

void tst_FaultRequests::initTestCase()
{
    QVERIFY(emulator.Start());
    TestPki::TrustInQt(emulator.CaCertPem());
    QCOMPARE(KX_ConfigureTencentFaceApp(emulator.CloudHost(), emulator.LegacyHost(), true, kLimitMs), RSLT_OK);
    const EmulatorCredential c = FaceEmulator::DefaultCredential();
    KX_InitTencentFaceApp(c.appId, c.secretId, c.secretKey, false);
}

void tst_FaultRequests::cleanup()
{
    emulator.ClearRequests();
    log.Clear();
}

void tst_FaultRequests::hostRequestText_data()
{
    QTest::addColumn<WorkerKind>("kind");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QStringList>("urls"); // as the service must read them back
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("answer"); // a text the reply holds
    QTest::addColumn<int>("status");

    const QString awkward = Text("https://img.example/a b.jpg?x=1&y=2=3&z=%41%zz+");
    const QString foreign = Text("https://图片.example/脸 ñ.jpg?名=值");
    const QString control = Text("https://img.example/\x01\x7f\t\n\r.jpg");
    const QString plainB = QStringLiteral("https://img.example/b.jpg");
    const QString huge = QStringLiteral("https://img.example/") + QString(1024 * 1024, QLatin1Char('a')) + QStringLiteral(".jpg");
    const QString longUrl = QStringLiteral("https://img.example/") + QString(2000, QLatin1Char('l')) + QStringLiteral(".jpg");
    const QString missing = QStringLiteral("MissingParameter");

    // CompareFace reads two URLs from a JSON object; anything else sends them empty.
    const QStringList none{QString(), QString()};
    QTest::newRow("compare-empty") << WorkerKind::Compare << QString() << none << -1 << missing << 200;
    QTest::newRow("compare-not-json") << WorkerKind::Compare << Text("urlA=https://x&urlB=https://y") << none << -1 << missing << 200;
    QTest::newRow("compare-array") << WorkerKind::Compare << Text(R"(["https://x","https://y"])") << none << -1 << missing << 200;
    QTest::newRow("compare-numbers") << WorkerKind::Compare << Text(R"({"urlA":5,"urlB":{"u":"https://y"}})") << none << -1 << missing << 200;
    QTest::newRow("compare-awkward") << WorkerKind::Compare << UrlPair(awkward, plainB) << QStringList{awkward, plainB} << 0 << "Score" << 200;
    QTest::newRow("compare-non-ascii") << WorkerKind::Compare << UrlPair(foreign, plainB) << QStringList{foreign, plainB} << 0 << "Score" << 200;
    QTest::newRow("compare-control") << WorkerKind::Compare << UrlPair(control, plainB) << QStringList{control, plainB} << 0 << "Score" << 200;
    QTest::newRow("compare-1mb") << WorkerKind::Compare << UrlPair(huge, plainB) << QStringList{huge, plainB} << -1 << QString() << 413;
    QTest::newRow("compare-long") << WorkerKind::Compare << UrlPair(longUrl, plainB) << QStringList{longUrl, plainB} << 0 << "Score" << 200;
    QTest::newRow("compare-noface-word") << WorkerKind::Compare << UrlPair(awkward + QStringLiteral("&outcome=noface"), plainB)
                                         << QStringList{awkward + QStringLiteral("&outcome=noface"), plainB} << -5 << "NoFaceInPhoto"
                                         << 200;

    // Liveness sends the text itself as the URL, whatever it is.
    QTest::newRow("live-empty") << WorkerKind::Live << QString() << QStringList{QString()} << -1 << missing << 200;
    QTest::newRow("live-json-text") << WorkerKind::Live << UrlPair(awkward, plainB) << QStringList{UrlPair(awkward, plainB)} << 0 << "Score" << 200;
    QTest::newRow("live-awkward") << WorkerKind::Live << awkward << QStringList{awkward} << 0 << "Score" << 200;
    QTest::newRow("live-non-ascii") << WorkerKind::Live << foreign << QStringList{foreign} << 0 << "Score" << 200;
    QTest::newRow("live-control") << WorkerKind::Live << control << QStringList{control} << 0 << "Score" << 200;
    QTest::newRow("live-long") << WorkerKind::Live << longUrl << QStringList{longUrl} << 0 << "Score" << 200;
    QTest::newRow("live-1mb") << WorkerKind::Live << huge << QStringList{huge} << -1 << QString() << 413;

    // The legacy body goes out unchanged; the service finds no image in the first ones.
    QTest::newRow("legacy-empty") << WorkerKind::Legacy << QString() << QStringList() << -2 << "-1300" << 200;
    QTest::newRow("legacy-not-json") << WorkerKind::Legacy << Text("\x01\x02 not json") << QStringList() << -2 << "-1300" << 200;
    QTest::newRow("legacy-wrong-shape") << WorkerKind::Legacy << Text(R"({"image":{"a":1},"list":[1,2]})") << QStringList() << -2 << "-1300" << 200;
    QTest::newRow("legacy-awkward") << WorkerKind::Legacy << UrlPair(awkward, plainB) << QStringList{awkward, plainB} << 0 << "similarity" << 200;
    QTest::newRow("legacy-non-ascii") << WorkerKind::Legacy << UrlPair(foreign, plainB) << QStringList{foreign, plainB} << 0 << "similarity" << 200;
    QTest::newRow("legacy-control") << WorkerKind::Legacy << UrlPair(control, plainB) << QStringList{control, plainB} << 0 << "similarity" << 200;
    QTest::newRow("legacy-long") << WorkerKind::Legacy << UrlPair(longUrl, plainB) << QStringList{longUrl, plainB} << 0 << "similarity" << 200;
    QTest::newRow("legacy-1mb") << WorkerKind::Legacy << UrlPair(huge, plainB) << QStringList{huge, plainB} << -1 << QString() << 413;
}

void tst_FaultRequests::hostRequestText()
{
    QFETCH(WorkerKind, kind);
    QFETCH(QString, request);
    QFETCH(QStringList, urls);
    QFETCH(int, result);
    QFETCH(QString, answer);
    QFETCH(int, status);

    QString message;
    double score = -1;
    QElapsedTimer clock;
    clock.start();
    const EN_VAVirAdur_RSLT got = CheckOf(kind)(request, message, score);
    const qint64 elapsed = clock.elapsed();

    QVERIFY2(elapsed <= kLimitMs + kMarginMs, qPrintable(QStringLiteral("returned after %1 ms").arg(elapsed)));
    QCOMPARE(int(got), result);
    QVERIFY2(message.contains(answer), qPrintable(message.left(200)));
    const auto records = emulator.Requests();
    if (status != 200) {
        QCOMPARE(records.size(), 0);
        QCOMPARE(score, 0.0);
        QCOMPARE(log.Matching(QStringLiteral("人脸比对网络请求返回码%1,网络状态码：%2").arg(int(QNetworkReply::UnknownContentError)).arg(status)).size(), 1);
        return;
    }
    QCOMPARE(records.size(), 1);
    const FaceEmulator::Record& record = records.first();
    QVERIFY2(SignedRight(record), qPrintable(record.verdict.errorCode + QString::number(record.verdict.legacyCode)));
    if (KindOf(kind).Legacy()) {
        QCOMPARE(record.request.body, request.toUtf8());
        if (!urls.isEmpty())
            QVERIFY2(record.verdict.imageUrls == urls, qPrintable(record.verdict.imageUrls.join(QLatin1Char('|')).left(200)));
    } else {
        QStringList sent;
        const QStringList names = KindOf(kind).shape == RequestShape::Image
                                      ? QStringList{QStringLiteral("Url")}
                                      : QStringList{QStringLiteral("UrlA"), QStringLiteral("UrlB")};
        const QJsonObject body = QJsonDocument::fromJson(record.request.body).object();
        for (const QString& name : names)
            sent << body.value(name).toString();
        QVERIFY2(sent == urls, qPrintable(sent.join(QLatin1Char('|')).left(200)));
    }
    QCOMPARE(score, result == 0 ? record.score : 0.0);
    QCOMPARE(log.Matching(QStringLiteral("人脸比对网络请求返回码0,网络状态码：200")).size(), 1);
}

void tst_FaultRequests::requestTextPastTheLimit_data()
{
    QTest::addColumn<WorkerKind>("kind");
    QTest::addColumn<int>("extra"); // characters beyond the limit
    for (const WorkerKind kind : ExportedKinds()) {
        QTest::newRow(qPrintable(NameOf(kind) + QStringLiteral("-at-the-limit"))) << kind << 0;
        QTest::newRow(qPrintable(NameOf(kind) + QStringLiteral("-one-past"))) << kind << 1;
    }
}

// The limit is 8 Mi characters of request text; one more and nothing is sent.
void tst_FaultRequests::requestTextPastTheLimit()
{
    QFETCH(WorkerKind, kind);
    QFETCH(int, extra);

    // The kind's request around one long image URL, padded to the length asked for.
    const int limit = 8 * 1024 * 1024;
    const QString frame = KindOf(kind).Request(QStringLiteral("https://img.example/.jpg"), QStringLiteral("b"));
    const QString url = QStringLiteral("https://img.example/") + QString(limit + extra - frame.size(), QChar(0x4E2D))
                        + QStringLiteral(".jpg");
    const QString request = KindOf(kind).Request(url, QStringLiteral("b"));
    QCOMPARE(request.size(), limit + extra);

    QString message = QStringLiteral("stale");
    double score = -1;
    const EN_VAVirAdur_RSLT got = CheckOf(kind)(request, message, score);
    QCOMPARE(int(got), -1);
    QCOMPARE(score, 0.0);
    const auto intake = log.Matching(QStringLiteral("人脸比对网络请求返回码"));
    const auto refused = log.Matching(QStringLiteral("check refused: a request text of %1 characters exceeds the limit of %2")
                                          .arg(limit + extra)
                                          .arg(limit));
    if (extra > 0) {
        QCOMPARE(message, QString());
        QCOMPARE(intake.size(), 0);
        QCOMPARE(refused.size(), 1);
        QCOMPARE(log.Lines().size(), 1);
    } else {
        // Sent: the emulator's server refuses a body this large before reading it.
        QCOMPARE(intake.size(), 1);
        QCOMPARE(refused.size(), 0);
    }
    QCOMPARE(emulator.Requests().size(), 0);
}

QTEST_GUILESS_MAIN(tst_FaultRequests)
#include "tst_faultrequests.moc"
