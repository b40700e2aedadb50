// SPDX-License-Identifier: MIT
// The legacy "code" table as a pure function, driven straight from JSON text.
#include "vaviradur.h"
#include "workers/legacyreply.h"

#include <QJsonDocument>
#include <QtTest>

#include <cstdint>

// Feeds JSON texts to ReadLegacyReply() and compares the outcome it returns: result, numeric code,
// message, score and the code's text for the log. Each row of readReply_data() is one reply, which
// readReply() parses first, because the function takes a parsed document. The rows fix which codes
// mean success, retry, a failed face detection or rejection, and which forms of a code give no
// verdict. Nothing is shared between rows, so they can be added or reordered freely.
class tst_LegacyReply : public QObject
{
    Q_OBJECT
private slots:
    void readReply_data();
    void readReply();
};

// A result of 0 is success and -1 is no verdict. With -1 the code column stays 0, so the code
// alone cannot tell the two apart. The score is expected to be other than 0 only on success. Plain
// literals stream as QString, which suits the message column, while the body has to be wrapped in
// QByteArray.
void tst_LegacyReply::readReply_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<double>("score");

    QTest::newRow("success") << QByteArray(R"({"code":0,"message":"OK","data":{"similarity":87.5}})") << 0 << 0 << "OK"
                             << 87.5;
    QTest::newRow("no-code-is-success") << QByteArray(R"({"data":{"similarity":12.25}})") << 0 << 0 << "" << 12.25;
    // A text that is a 32-bit integer reads as that integer, null as no code; anything
    // else that is no 32-bit integer is no verdict, least of all success.
    QTest::newRow("code-text-0-is-success") << QByteArray(R"({"code":"0","data":{"similarity":3}})") << 0 << 0 << ""
                                            << 3.0;
    QTest::newRow("code-text-5-rejected") << QByteArray(R"({"code":"5","data":{"similarity":3}})")
                                          << int(RSLT_REJECTED) << 5 << "" << 0.0;
    // A code given as text goes through the same table as a number, and the similarity of 3 is
    // dropped because the verdict is not success.
    QTest::newRow("code-text-negative") << QByteArray(R"({"code":"-1101","data":{"similarity":3}})")
                                        << int(RSLT_FACE_DETECT_FAILED) << -1101 << "" << 0.0;
    QTest::newRow("code-text-retry-13") << QByteArray(R"({"code":"13"})") << int(RSLT_RETRY) << 13 << "" << 0.0;
    // The lowest 32-bit value is still a code, while 2147483648, one above the highest, is not.
    QTest::newRow("code-text-int32-min") << QByteArray(R"({"code":"-2147483648"})") << int(RSLT_REJECTED)
                                         << int(INT32_MIN) << "" << 0.0;
    QTest::newRow("code-null-is-success") << QByteArray(R"({"code":null,"data":{"similarity":3}})") << 0 << 0 << ""
                                          << 3.0;
    QTest::newRow("code-text-out-of-range-fails") << QByteArray(R"({"code":"2147483648","data":{"similarity":3}})")
                                                  << -1 << 0 << "" << 0.0;
    // This exceeds 64 bits too, so the conversion has to notice overflow at any width.
    QTest::newRow("code-text-huge-fails") << QByteArray(R"({"code":"99999999999999999999999"})") << -1 << 0 << ""
                                          << 0.0;
    QTest::newRow("code-text-fraction-fails") << QByteArray(R"({"code":"0.5","data":{"similarity":3}})") << -1 << 0
                                              << "" << 0.0;
    QTest::newRow("code-text-word-fails") << QByteArray(R"({"code":"OK","data":{"similarity":3}})") << -1 << 0 << ""
                                          << 0.0;
    QTest::newRow("code-text-empty-fails") << QByteArray(R"({"code":"","data":{"similarity":3}})") << -1 << 0 << ""
                                           << 0.0;
    // Blanks and a plus sign are refused although many number parsers would accept them and read
    // 0, which is success.
    QTest::newRow("code-text-spaces-fail") << QByteArray(R"({"code":" 0 ","data":{"similarity":3}})") << -1 << 0
                                           << "" << 0.0;
    QTest::newRow("code-text-plus-fails") << QByteArray(R"({"code":"+0","data":{"similarity":3}})") << -1 << 0 << ""
                                          << 0.0;
    QTest::newRow("code-text-minus-alone-fails") << QByteArray(R"({"code":"-"})") << -1 << 0 << "" << 0.0;
    QTest::newRow("code-text-hex-fails") << QByteArray(R"({"code":"0x0","data":{"similarity":3}})") << -1 << 0 << ""
                                         << 0.0;
    // Cut to 32 bits, 4294967296 would become 0 and turn this reply into a success with score 3.
    QTest::newRow("code-2^32-fails") << QByteArray(R"({"code":4294967296,"data":{"similarity":3}})") << -1 << 0
                                     << "" << 0.0;
    QTest::newRow("code-int32-max-plus-one-fails") << QByteArray(R"({"code":2147483648})") << -1 << 0 << "" << 0.0;
    // Cutting off the fraction would give -1101, the failed face detection.
    QTest::newRow("code-fraction-fails") << QByteArray(R"({"code":-1101.5,"data":{"similarity":3}})") << -1 << 0
                                         << "" << 0.0;
    // A code of the wrong JSON type must not fall back to a default of 0, since that would read as
    // success.
    QTest::newRow("code-true-fails") << QByteArray(R"({"code":true,"data":{"similarity":3}})") << -1 << 0 << ""
                                     << 0.0;
    QTest::newRow("code-false-fails") << QByteArray(R"({"code":false,"data":{"similarity":3}})") << -1 << 0 << ""
                                      << 0.0;
    // The message is still read when the code is unusable.
    QTest::newRow("code-object-fails") << QByteArray(R"({"code":{},"message":"m"})") << -1 << 0 << "m" << 0.0;
    QTest::newRow("code-array-fails") << QByteArray(R"({"code":[0],"data":{"similarity":3}})") << -1 << 0 << ""
                                      << 0.0;
    QTest::newRow("code-int32-min-rejected") << QByteArray(R"({"code":-2147483648})") << int(RSLT_REJECTED)
                                             << int(INT32_MIN) << "" << 0.0;
    // The value counts, not its spelling: -1.101e3 is -1101, and readReply() expects the code text
    // "-1101" for it.
    QTest::newRow("code-exponent-is-integer") << QByteArray(R"({"code":-1.101e3})") << int(RSLT_FACE_DETECT_FAILED)
                                              << -1101 << "" << 0.0;
    // Negative zero equals 0, and its code text has to be "0" without a sign.
    QTest::newRow("code-minus-zero-is-success") << QByteArray(R"({"code":-0.0,"data":{"similarity":4}})") << 0 << 0
                                                << "" << 4.0;
    // The array is not searched, so the -1101 inside it has no effect: a document without a
    // top-level object has no code and counts as success with score 0.
    QTest::newRow("array-at-top-level") << QByteArray(R"([{"code":-1101}])") << 0 << 0 << "" << 0.0;
    QTest::newRow("no-data") << QByteArray(R"({"code":0})") << 0 << 0 << "" << 0.0;
    // Unlike the code, a similarity given as text is not converted. The result stays success and
    // the score is 0.
    QTest::newRow("similarity-not-number") << QByteArray(R"({"code":0,"data":{"similarity":"90"}})") << 0 << 0 << ""
                                           << 0.0;
    QTest::newRow("data-not-object") << QByteArray(R"({"code":0,"data":[87.5]})") << 0 << 0 << "" << 0.0;
    QTest::newRow("face-detect-failed") << QByteArray(R"({"code":-1101,"message":"no face"})")
                                        << int(RSLT_FACE_DETECT_FAILED) << -1101 << "no face" << 0.0;
    // The retry codes are single values, not a range: 13 and 15 ask for a retry, but 14 between
    // them is a rejection.
    QTest::newRow("retry--1506") << QByteArray(R"({"code":-1506})") << int(RSLT_RETRY) << -1506 << "" << 0.0;
    QTest::newRow("retry--1403") << QByteArray(R"({"code":-1403})") << int(RSLT_RETRY) << -1403 << "" << 0.0;
    QTest::newRow("retry--1308") << QByteArray(R"({"code":-1308})") << int(RSLT_RETRY) << -1308 << "" << 0.0;
    QTest::newRow("retry-13") << QByteArray(R"({"code":13})") << int(RSLT_RETRY) << 13 << "" << 0.0;
    QTest::newRow("retry-15") << QByteArray(R"({"code":15})") << int(RSLT_RETRY) << 15 << "" << 0.0;
    QTest::newRow("rejected-14") << QByteArray(R"({"code":14})") << int(RSLT_REJECTED) << 14 << "" << 0.0;
    QTest::newRow("rejected--1102") << QByteArray(R"({"code":-1102})") << int(RSLT_REJECTED) << -1102 << "" << 0.0;
    QTest::newRow("rejected-ignores-similarity")
        << QByteArray(R"({"code":9,"message":"bad","data":{"similarity":50}})") << int(RSLT_REJECTED) << 9 << "bad"
        << 0.0;
    // A message that is not text reads as empty and leaves the verdict alone.
    QTest::newRow("message-not-text") << QByteArray(R"({"code":14,"message":5})") << int(RSLT_REJECTED) << 14 << ""
                                      << 0.0;
}

void tst_LegacyReply::readReply()
{
    QFETCH(QByteArray, body);
    QFETCH(int, result);
    QFETCH(int, code);
    QFETCH(QString, message);
    QFETCH(double, score);

    QJsonParseError parse;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parse);
    // A row with malformed JSON would stop here and never reach the function under test.
    QCOMPARE(parse.error, QJsonParseError::NoError);

    const LegacyReplyOutcome outcome = ReadLegacyReply(document);
    QCOMPARE(outcome.resultCode, result);
    QCOMPARE(outcome.code, code);
    QCOMPARE(outcome.message, message);
    QCOMPARE(outcome.score, score);
    // With a verdict the code text is the number in decimal, "0" also where the code is missing or
    // null.
    if (result != -1)
        QCOMPARE(outcome.codeText, QString::number(code));
    else
        QVERIFY(!outcome.codeText.isEmpty()); // the JSON text of what came, for the log
}

QTEST_GUILESS_MAIN(tst_LegacyReply)
#include "tst_legacyreply.moc"
