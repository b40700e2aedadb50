// SPDX-License-Identifier: MIT
// The cloud reply rules as a pure function, driven straight from JSON text.
#include "vaviradur.h"
#include "workers/cloudreply.h"

#include <QJsonDocument>
#include <QtTest>

class tst_CloudReply : public QObject
{
    Q_OBJECT
private slots:
    void serviceErrorList();
    void mapErrorCode_data();
    void mapErrorCode();
    void readReply_data();
    void readReply();
};

void tst_CloudReply::serviceErrorList()
{
    // QStringList equality covers order as well as content, so moving a code within the default
    // list fails here just as adding or removing one does.
    QCOMPARE(DefaultServiceErrorCodes(),
             QStringList({"LimitExceeded", "AuthFailure.SignatureExpire", "InternalError", "RequestLimitExceeded",
                          "ResourceInUse", "ResourceInsufficient", "ResourceNotFound", "ResourceUnavailable"}));
}

void tst_CloudReply::mapErrorCode_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<int>("result");

    QTest::newRow("image-download-error") << "FailedOperation.ImageDownloadError" << int(RSLT_RETRY);
    QTest::newRow("face-detect-failed") << "FailedOperation.ImageFacedetectFailed" << int(RSLT_FACE_DETECT_FAILED);
    QTest::newRow("request-timeout") << "FailedOperation.RequestTimeout" << int(RSLT_RETRY);
    QTest::newRow("no-face") << "InvalidParameterValue.NoFaceInPhoto" << int(RSLT_NO_FACE);
    // The rows come from the list itself, so a code added to the defaults is checked without a new
    // row. That also means a code dropped from the list would go unnoticed here; serviceErrorList
    // pins the content.
    for (const QString& code : DefaultServiceErrorCodes())
        QTest::newRow(qPrintable(QStringLiteral("service-error/") + code)) << code << int(RSLT_SERVICE_ERROR);

    // Codes match without regard to case: the next three rows must give the same results as their
    // listed spellings.
    QTest::newRow("request-timeout-lower-case") << "failedoperation.requesttimeout" << int(RSLT_RETRY);
    QTest::newRow("signature-expire-upper-case") << "AUTHFAILURE.SIGNATUREEXPIRE" << int(RSLT_SERVICE_ERROR);
    QTest::newRow("no-face-mixed-case") << "invalidParameterValue.NOFACEinphoto" << int(RSLT_NO_FACE);
    // A code must match as a whole. "LimitExceeded.TooManyFaces" starts with the listed
    // "LimitExceeded" and "Resource" is the start of four listed codes, yet each is a plain
    // failure, so neither a prefix test nor a search within the text would do.
    QTest::newRow("extends-listed-service-code") << "LimitExceeded.TooManyFaces" << int(RSLT_FAILED);
    QTest::newRow("extends-listed-retry-code") << "FailedOperation.RequestTimeout.Upstream" << int(RSLT_FAILED);
    QTest::newRow("prefix-of-listed-code") << "Resource" << int(RSLT_FAILED);
    // The code is not trimmed: one leading blank is enough to make a listed code unknown.
    QTest::newRow("blank-around-listed-code") << " InternalError" << int(RSLT_FAILED);
    QTest::newRow("empty-code") << "" << int(RSLT_FAILED);
    // Sharing the "AuthFailure" family with the listed "AuthFailure.SignatureExpire" does not make
    // a code a service error.
    QTest::newRow("unknown-code") << "AuthFailure.SecretIdNotFound" << int(RSLT_FAILED);
}

void tst_CloudReply::mapErrorCode()
{
    QFETCH(QString, code);
    QFETCH(int, result);
    // The service codes are passed in, while the retry, no-face and face-detect codes are not in
    // that list, so the mapping has to know those by itself.
    QCOMPARE(MapCloudErrorCode(code, DefaultServiceErrorCodes()), result);
}

void tst_CloudReply::readReply_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("success");
    // True only when an Error object decided the outcome, so it stays false both for a success and
    // for a failure that has no such object.
    QTest::addColumn<bool>("errorObject");
    QTest::addColumn<double>("score");
    QTest::addColumn<QString>("requestId");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("errorText");

    QTest::newRow("score-and-request-id")
        << QByteArray(R"({"Response":{"Score":87.5,"RequestId":"r1"}})") << 0 << true << false << 87.5 << "r1" << ""
        << "";
    // The presence of a Score makes the success, not its value; a test for a score above zero
    // would turn this reply into a failure.
    QTest::newRow("score-zero-is-success")
        << QByteArray(R"({"Response":{"Score":0,"RequestId":"r2"}})") << 0 << true << false << 0.0 << "r2" << "" << "";
    // Text is not converted: "90" still counts as a Score that is present, so the reply succeeds,
    // but the score reported is 0 and not 90. The object in the next row behaves alike.
    QTest::newRow("score-as-text-is-success-with-zero")
        << QByteArray(R"({"Response":{"Score":"90","RequestId":"r3"}})") << 0 << true << false << 0.0 << "r3" << ""
        << "";
    QTest::newRow("score-as-object-is-success-with-zero")
        << QByteArray(R"({"Response":{"Score":{},"RequestId":"r3"}})") << 0 << true << false << 0.0 << "r3" << ""
        << "";
    // Score outranks Error. With both present the error is not reported at all: errorObject is
    // false, and code and text stay empty although the reply carries "InternalError".
    QTest::newRow("score-and-error-is-success")
        << QByteArray(R"({"Response":{"Score":55.25,"Error":{"Code":"InternalError","Message":"x"},"RequestId":"r4"}})")
        << 0 << true << false << 55.25 << "r4" << "" << "";
    // A null Score counts as absent, so the Error beside it decides: "InternalError" is a listed
    // code and gives the service error.
    QTest::newRow("score-null-then-error")
        << QByteArray(R"({"Response":{"Score":null,"Error":{"Code":"InternalError","Message":"busy"},"RequestId":"r5"}})")
        << int(RSLT_SERVICE_ERROR) << false << true << 0.0 << "r5" << "InternalError" << "busy";
    // With neither a usable Score nor an Error the reply fails, but the request id is still read,
    // so the failure can be traced.
    QTest::newRow("score-null-alone")
        << QByteArray(R"({"Response":{"Score":null,"RequestId":"r6"}})") << -1 << false << false << 0.0 << "r6" << ""
        << "";
    QTest::newRow("no-face")
        << QByteArray(R"({"Response":{"Error":{"Code":"InvalidParameterValue.NoFaceInPhoto","Message":"m"},"RequestId":"r7"}})")
        << int(RSLT_NO_FACE) << false << true << 0.0 << "r7" << "InvalidParameterValue.NoFaceInPhoto" << "m";
    // The case is ignored for the lookup only; the code is reported as the service spelled it.
    QTest::newRow("lower-case-timeout-code")
        << QByteArray(R"({"Response":{"Error":{"Code":"failedoperation.requesttimeout","Message":"m"}}})")
        << int(RSLT_RETRY) << false << true << 0.0 << "" << "failedoperation.requesttimeout" << "m";
    QTest::newRow("extended-service-code")
        << QByteArray(R"({"Response":{"Error":{"Code":"LimitExceeded.Faces","Message":"m"}}})") << -1 << false << true
        << 0.0 << "" << "LimitExceeded.Faces" << "m";
    // An Error object without a Code is still an error object, and its message is kept for the
    // caller.
    QTest::newRow("error-without-code")
        << QByteArray(R"({"Response":{"Error":{"Message":"no code"},"RequestId":"r8"}})") << -1 << false << true << 0.0
        << "r8" << "" << "no code";
    // Numbers are not turned into text: 13 and 7 both come out empty, and the empty code maps to a
    // failure.
    QTest::newRow("code-not-text")
        << QByteArray(R"({"Response":{"Error":{"Code":13,"Message":7}}})") << -1 << false << true << 0.0 << "" << ""
        << "";
    // Only an object is read as an Error. The text "InternalError" is a listed code, but here it
    // is not taken as one, so the result is not the service error.
    QTest::newRow("error-as-text")
        << QByteArray(R"({"Response":{"Error":"InternalError","RequestId":"r9"}})") << -1 << false << false << 0.0
        << "r9" << "" << "";
    QTest::newRow("neither-score-nor-error")
        << QByteArray(R"({"Response":{"RequestId":"r10"}})") << -1 << false << false << 0.0 << "r10" << "" << "";
    QTest::newRow("request-id-not-text")
        << QByteArray(R"({"Response":{"Score":1,"RequestId":42}})") << 0 << true << false << 1.0 << "" << "" << "";
    // The array is not searched: the Score of 1 inside it is not found, and the reply fails with
    // every field empty. The same holds for members placed outside Response and for an array at
    // the top level.
    QTest::newRow("response-not-object")
        << QByteArray(R"({"Response":[{"Score":1}]})") << -1 << false << false << 0.0 << "" << "" << "";
    QTest::newRow("score-outside-response")
        << QByteArray(R"({"Score":1,"Error":{"Code":"InternalError"}})") << -1 << false << false << 0.0 << "" << ""
        << "";
    QTest::newRow("array-at-top-level")
        << QByteArray(R"([{"Response":{"Score":99}}])") << -1 << false << false << 0.0 << "" << "" << "";
    // Unlike error codes, member names must match in case.
    QTest::newRow("member-names-are-case-sensitive")
        << QByteArray(R"({"response":{"score":99}})") << -1 << false << false << 0.0 << "" << "" << "";
    // The message must survive as UTF-8 from the body to the outcome.
    QTest::newRow("non-ascii-message")
        << QByteArray(R"({"Response":{"Error":{"Code":"ResourceInUse","Message":"图片下载失败"},"RequestId":"r11"}})")
        << int(RSLT_SERVICE_ERROR) << false << true << 0.0 << "r11" << "ResourceInUse" << QString::fromUtf8("图片下载失败");
}

void tst_CloudReply::readReply()
{
    QFETCH(QByteArray, body);
    QFETCH(int, result);
    QFETCH(bool, success);
    QFETCH(bool, errorObject);
    QFETCH(double, score);
    QFETCH(QString, requestId);
    QFETCH(QString, code);
    QFETCH(QString, errorText);

    QJsonParseError parse;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parse);
    // Without this check a typing slip in a row would give an empty document, which the reply
    // rules read as a reply without a Response, and some of the failure rows would still pass.
    QCOMPARE(parse.error, QJsonParseError::NoError);

    const CloudReplyOutcome outcome = ReadCloudReply(document, DefaultServiceErrorCodes());
    QCOMPARE(outcome.resultCode, result);
    QCOMPARE(outcome.success, success);
    QCOMPARE(outcome.errorObject, errorObject);
    QCOMPARE(outcome.score, score);
    QCOMPARE(outcome.requestId, requestId);
    QCOMPARE(outcome.code, code);
    QCOMPARE(outcome.errorText, errorText);
}

QTEST_GUILESS_MAIN(tst_CloudReply)
#include "tst_cloudreply.moc"
