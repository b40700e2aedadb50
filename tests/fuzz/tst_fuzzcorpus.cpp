// SPDX-License-Identifier: MIT
// Every file of fuzz/corpus/<target>/ through the entry point of that fuzz target: the
// seeds, and the input of each finding once it was mended, so none comes back unseen.
// A file named "accepted-..." must be accepted (replies: result 0), which keeps the
// seeds deep enough to lead the fuzzer past the checks they were written for. Every
// other file must be rejected, for the reason listed for it below.
#include "fuzzentries.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QtTest>

namespace {

// "<target>/<file>" -> the rejection the input is meant to reach.
const QMap<QString, QString>& Rejections()
{
    static const QMap<QString, QString> rejections{
        {QStringLiteral("fuzz_cloudreply/duplicate-error-object"), QStringLiteral("result -6")},
        {QStringLiteral("fuzz_cloudreply/error-not-object"), QStringLiteral("result -1")},
        {QStringLiteral("fuzz_cloudreply/no-face"), QStringLiteral("result -5")},
        {QStringLiteral("fuzz_cloudreply/not-utf8"), QStringLiteral("result -1")},
        {QStringLiteral("fuzz_cloudreply/score-null-and-error"), QStringLiteral("result -3")},
        {QStringLiteral("fuzz_cloudreply/service-error"), QStringLiteral("result -6")},
        // The text "14" reads as the integer 14.
        {QStringLiteral("fuzz_legacyreply/code-as-text"), QStringLiteral("result -2")},
        {QStringLiteral("fuzz_legacyreply/code-beyond-int32"), QStringLiteral("result -1")},
        {QStringLiteral("fuzz_legacyreply/code-fraction"), QStringLiteral("result -1")},
        {QStringLiteral("fuzz_legacyreply/face-detect-failed"), QStringLiteral("result -4")},
        {QStringLiteral("fuzz_legacyreply/not-json"), QStringLiteral("result -1")},
        {QStringLiteral("fuzz_legacyreply/retry-code"), QStringLiteral("result -3")},
        // Signed again correctly, the token still names an app the body contradicts.
        {QStringLiteral("fuzz_emulator_authorization/app-mismatch"), QStringLiteral("code 6")},
        {QStringLiteral("fuzz_emulator_authorization/expired-token-form-body"), QStringLiteral("code 9")},
        {QStringLiteral("fuzz_emulator_authorization/twice"), QStringLiteral("code 5")},
        {QStringLiteral("fuzz_endpoint/empty-label"), QStringLiteral("refused")},
        {QStringLiteral("fuzz_endpoint/empty-port"), QStringLiteral("refused")},
        // Qt reads "[v1.x]" as an IPvFuture address and hands on the name "v1.x".
        {QStringLiteral("fuzz_endpoint/ipvfuture-literal"), QStringLiteral("refused")},
        {QStringLiteral("fuzz_endpoint/ipvfuture-with-colon"), QStringLiteral("refused")},
        // Qt decodes the label and encodes it again as another one.
        {QStringLiteral("fuzz_endpoint/noncanonical-idn-label"), QStringLiteral("refused")},
        {QStringLiteral("fuzz_endpoint/port-out-of-range"), QStringLiteral("refused")},
        // Qt reads the long number as port 3.
        {QStringLiteral("fuzz_endpoint/port-wrapping-around"), QStringLiteral("refused")},
        {QStringLiteral("fuzz_endpoint/userinfo"), QStringLiteral("refused")},
        {QStringLiteral("fuzz_sign_form/missing-urla"), QStringLiteral("MissingParameter")},
        {QStringLiteral("fuzz_sign_tc3/no-urlb"), QStringLiteral("MissingParameter")},
        {QStringLiteral("fuzz_sign_legacy/no-url"), QStringLiteral("code -1300")},
        {QStringLiteral("fuzz_sign_legacy/other-appid"), QStringLiteral("code 6")},
        {QStringLiteral("fuzz_batchlines/bad-lines"), QStringLiteral("no check")},
        {QStringLiteral("fuzz_batchlines/many-empty-lines"), QStringLiteral("no check")},
        {QStringLiteral("fuzz_resumelog/foreign-code-past-int"), QStringLiteral("refused")},
        {QStringLiteral("fuzz_resumelog/foreign-cut-last-line"), QStringLiteral("refused")},
        {QStringLiteral("fuzz_resumelog/foreign-lines"), QStringLiteral("refused")},
        {QStringLiteral("fuzz_resumelog/no-results"), QStringLiteral("no result")},
        {QStringLiteral("fuzz_keyfile/empty-first-line"), QStringLiteral("refused")},
        {QStringLiteral("fuzz_keyfile/line-past-limit"), QStringLiteral("refused")},
        {QStringLiteral("fuzz_profile/missing-credentials"), QStringLiteral("refused")},
        {QStringLiteral("fuzz_profile/secret-key-in-config"), QStringLiteral("refused")},
        {QStringLiteral("fuzz_profile/unknown-key"), QStringLiteral("refused")},
        {QStringLiteral("fuzz_emulator_form/duplicates-and-plus"), QStringLiteral("InvalidParameter")},
        {QStringLiteral("fuzz_emulator_form/expired"), QStringLiteral("AuthFailure.SignatureExpire")},
        // The credential scope names the day after the timestamp's.
        {QStringLiteral("fuzz_emulator_tc3/date-not-of-timestamp"), QStringLiteral("AuthFailure.SignatureFailure")},
        // Body members are read by their exact names: urlA is no UrlA.
        {QStringLiteral("fuzz_emulator_tc3/lower-case-members"), QStringLiteral("MissingParameter")},
        {QStringLiteral("fuzz_emulator_tc3/unsigned-detectlive"), QStringLiteral("AuthFailure.InvalidAuthorization")},
        {QStringLiteral("fuzz_logtext/controls"), QStringLiteral("escaped")},
        {QStringLiteral("fuzz_logtext/forged-line"), QStringLiteral("escaped")},
        {QStringLiteral("fuzz_headerintake/gzip-transfer-coding"), QStringLiteral("refused")},
        // A header line that begins with HTTP/ opens no block: both codings count.
        {QStringLiteral("fuzz_headerintake/gzip-twice-around-status-like-header"), QStringLiteral("refused")},
        {QStringLiteral("fuzz_headerintake/names-past-limit"), QStringLiteral("refused")},
        {QStringLiteral("fuzz_headerintake/no-status-line"), QStringLiteral("no status")},
        {QStringLiteral("fuzz_headerintake/reason-past-limit"), QStringLiteral("refused")},
        // Found by the fuzzer: a status of 600 is an error as any from 400 on (the target's check was wrong).
        {QStringLiteral("fuzz_headerintake/status-600-and-codings"), QStringLiteral("refused")},
        {QStringLiteral("fuzz_headerintake/two-lengths"), QStringLiteral("refused")},
        {QStringLiteral("fuzz_qtreplylimits/gzip-transfer-coding"), QStringLiteral("reply with a malformed length or transfer coding")},
        {QStringLiteral("fuzz_qtreplylimits/identity-then-gzip"), QStringLiteral("reply in a content coding that was not offered")},
        {QStringLiteral("fuzz_qtreplylimits/past-cap"), QStringLiteral("reply too large (more than 16 MiB)")},
        {QStringLiteral("fuzz_qtreplylimits/reason-past-limit"), QStringLiteral("reply headers past the limits")},
        {QStringLiteral("fuzz_qtreplylimits/two-lengths"), QStringLiteral("reply with a malformed length or transfer coding")},
        {QStringLiteral("fuzz_replylimits/declared-past-cap"), QStringLiteral("refused")},
        {QStringLiteral("fuzz_replylimits/gzip-twice"), QStringLiteral("refused")},
        {QStringLiteral("fuzz_replylimits/past-cap"), QStringLiteral("refused")},
        {QStringLiteral("fuzz_replylimits/zstd-not-offered"), QStringLiteral("refused")},
    };
    return rejections;
}

} // namespace

class tst_FuzzCorpus : public QObject
{
    Q_OBJECT
private slots:
    void replay_data();
    void replay();
    void everyListedRejectionIsInTheCorpus();
};

void tst_FuzzCorpus::replay_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("path");

    const QDir corpus(QStringLiteral(VAV_FUZZ_CORPUS_DIR));
    QVERIFY2(corpus.exists(), VAV_FUZZ_CORPUS_DIR);
    for (const QString& target : corpus.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QDir dir(corpus.filePath(target));
        for (const QString& file : dir.entryList(QDir::Files, QDir::Name))
            QTest::newRow(qPrintable(target + QLatin1Char('/') + file)) << target << dir.filePath(file);
    }
}

void tst_FuzzCorpus::replay()
{
    QFETCH(QString, target);
    QFETCH(QString, path);

    const FuzzEntry::Entry entry = FuzzEntry::ByName(target);
    QVERIFY2(entry, qPrintable(QStringLiteral("no fuzz target is called ") + target));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const FuzzEntry::Outcome outcome = entry(file.readAll());
    const QString name = QFileInfo(path).fileName();
    if (name.startsWith(QLatin1String("accepted-"))) {
        QVERIFY2(outcome.accepted, qPrintable(outcome.rejection));
        return;
    }
    const QString key = target + QLatin1Char('/') + name;
    QVERIFY2(Rejections().contains(key),
             qPrintable(key + QStringLiteral(": list the rejection this input is meant to reach, or name it accepted-")));
    QVERIFY2(!outcome.accepted, qPrintable(key + QStringLiteral(" was accepted")));
    QCOMPARE(outcome.rejection, Rejections().value(key));
}

// A listed input that went missing would leave its check unguarded without a failure.
void tst_FuzzCorpus::everyListedRejectionIsInTheCorpus()
{
    const QDir corpus(QStringLiteral(VAV_FUZZ_CORPUS_DIR));
    for (const QString& key : Rejections().keys())
        QVERIFY2(QFile::exists(corpus.filePath(key)), qPrintable(key));
}

QTEST_GUILESS_MAIN(tst_FuzzCorpus)
#include "tst_fuzzcorpus.moc"
