// SPDX-License-Identifier: MIT
#pragma once

// What the worker tests check alike for every kind, written once: the verdict, outputs and
// log lines a reply gives, a reply that does not arrive in time, and the reply rows of the
// cloud reply rules that every cloud worker reads by.
#include "call/servicehosts.h"
#include "support/loopbackserver.h"
#include "support/recordinglog.h"
#include "support/timelimit.h"
#include "support/workerkinds.h"
#include "wirecheck.h"

#include <QElapsedTimer>
#include <QtTest>

#include <memory>

namespace WorkerCases {

// The columns of a reply row: the status and body the server answers, and the result,
// score and log lines the worker makes of them.
inline void AddReplyColumns()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("result");
    QTest::addColumn<double>("score");
    QTest::addColumn<LogLines>("lines");
}

// The current reply row, as one call of the kind's worker against the server: the result
// and score expected and the body handed back as message. With withLog, exactly the row's
// log lines, each naming a logging statement in the worker's own source; without, no log
// sink is installed and none is needed.
inline void Reply(LoopbackServer& server, WorkerKind kind, const QString& request, bool withLog)
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, result);
    QFETCH(double, score);
    QFETCH(LogLines, lines);
    const QString name = NameOf(kind);
    if (!withLog)
        QVERIFY(!QKXLogFile::GetInstance());
    server.SetReply(status, body);
    std::unique_ptr<RecordingLog> log(withLog ? new RecordingLog : nullptr);
    QString message;
    double gotScore = -1;
    const int got = CallWorker(kind, request, message, gotScore);
    QVERIFY2(got == result, qPrintable(QStringLiteral("%1: result %2").arg(name).arg(got)));
    QVERIFY2(gotScore == score, qPrintable(QStringLiteral("%1: score %2").arg(name).arg(gotScore)));
    QVERIFY2(message == QString::fromUtf8(body), qPrintable(QStringLiteral("%1: message %2").arg(name, message)));
    if (!withLog)
        return;

    QString problem;
    const LogLines gotLines = WireCheck::Unwrap(log->Lines(), KindOf(kind).Source(), &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QVERIFY2(gotLines == lines, qPrintable(QStringLiteral("%1: %2").arg(name, WireCheck::Describe(gotLines))));
}

// A reply that does not arrive within a short limit: logged once, and the call ends as -1
// with an empty message and score 0 after about that limit, one request sent.
inline void Timeout(LoopbackServer& server, WorkerKind kind, const QString& request)
{
    const int limitMs = 300;
    const bool legacyPlainHttp = ServiceHosts::Current().legacyPlainHttp;
    server.ClearRecords();
    server.Hold();
    QCOMPARE(ServiceHosts::Configure(QString(), QString(), legacyPlainHttp, limitMs), 0);
    RecordingLog log;
    QString message = QStringLiteral("left over");
    double score = -1;
    QElapsedTimer clock;
    clock.start();
    const int result = CallWorker(kind, request, message, score);
    const qint64 elapsedMs = clock.elapsed();
    server.Release();
    QCOMPARE(ServiceHosts::Configure(QString(), QString(), legacyPlainHttp, 30000), 0);

    QCOMPARE(result, -1);
    const QString outside = OutsideTimeLimit(elapsedMs, limitMs);
    QVERIFY2(outside.isEmpty(), qPrintable(outside));
    QCOMPARE(message, QString());
    QCOMPARE(score, 0.0);
    QCOMPARE(server.Requests().size(), 1);
    QString problem;
    const LogLines lines = WireCheck::Unwrap(log.Lines(), KindOf(kind).Source(), &problem);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(lines, LogLines({{6, QStringLiteral("人脸比对网络请求返回码5,网络状态码：0")}}));
}

// A kind column, the reply columns, and every cloud reply row for each kind given, tagged
// "<kind>/<case>". A CompareFace worker logs a service error at
// level 3 with its request id; the liveness worker at level 6 without it.
inline void AddCloudReplyRows(std::initializer_list<WorkerKind> kinds)
{
    QTest::addColumn<WorkerKind>("kind");
    AddReplyColumns();

    const QString intakeOk = QStringLiteral("人脸比对网络请求返回码0,网络状态码：200");
    struct Row
    {
        const char* tag;
        int status;
        QByteArray body;
        int result;
        double score;
        LogLines compareLines;
        LogLines livenessLines;
    };
    QList<Row> rows;
    const auto success = [&](const char* tag, const QByteArray& body, double score, const QString& logged,
                             const QString& requestId) {
        const LogLines lines{{6, intakeOk}, {6, QStringLiteral("TCS_tencentFaceComp,scroe：%1,RequestId:%2").arg(logged, requestId)}};
        rows.append({tag, 200, body, 0, score, lines, lines});
    };
    success("success", R"({"Response":{"Score":87.5,"RequestId":"r1"}})", 87.5, "87.5", "r1");
    success("score-six-significant-digits", R"({"Response":{"Score":99.1234567,"RequestId":"r2"}})", 99.1234567, "99.1235",
            "r2");
    success("score-zero", R"({"Response":{"Score":0,"RequestId":"r3"}})", 0.0, "0", "r3");
    success("score-as-text", R"({"Response":{"Score":"90","RequestId":"r4"}})", 0.0, "0", "r4");
    success("score-and-error", R"({"Response":{"Error":{"Code":"InternalError","Message":"m"},"Score":61,"RequestId":"r5"}})",
            61.0, "61", "r5");
    success("success-without-request-id", R"({"Response":{"Score":1e-7}})", 1e-7, "1e-07", "");

    // A service error: the intake line, then the error at the worker's level.
    const auto error = [&](const char* tag, int status, const QByteArray& body, int result, const QString& code,
                           const QString& text, const QString& requestId) {
        const QString intake = status == 200 ? intakeOk : QStringLiteral("人脸比对网络请求返回码302,网络状态码：%1").arg(status);
        rows.append({tag, status, body, result, 0.0,
                     LogLines{{6, intake}, {3, QStringLiteral("TCS_tencent人脸比对,code：%1, Msg:%2,reqID:%3.").arg(code, text, requestId)}},
                     LogLines{{6, intake}, {6, QStringLiteral("TCS_tencent人脸比对,code：%1, Msg:%2").arg(code, text)}}});
    };
    const struct
    {
        const char* tag;
        const char* code;
        int result;
    } codes[] = {
        {"image-download-error", "FailedOperation.ImageDownloadError", RSLT_RETRY},
        {"face-detect-failed", "FailedOperation.ImageFacedetectFailed", RSLT_FACE_DETECT_FAILED},
        {"request-timeout-lower-case", "failedoperation.requesttimeout", RSLT_RETRY},
        {"no-face", "InvalidParameterValue.NoFaceInPhoto", RSLT_NO_FACE},
        {"signature-expire-upper-case", "AUTHFAILURE.SIGNATUREEXPIRE", RSLT_SERVICE_ERROR},
        {"resource-unavailable", "ResourceUnavailable", RSLT_SERVICE_ERROR},
        {"request-limit-exceeded", "RequestLimitExceeded", RSLT_SERVICE_ERROR},
        {"extends-listed-code", "LimitExceeded.FaceCount", RSLT_FAILED},
        {"unknown-code", "AuthFailure.SecretIdNotFound", RSLT_FAILED},
    };
    for (const auto& row : codes) {
        const QString code = QString::fromLatin1(row.code);
        error(row.tag, 200, QString::fromUtf8(R"({"Response":{"Error":{"Code":"%1","Message":"说明"},"RequestId":"r6"}})").arg(code).toUtf8(),
              row.result, code, QStringLiteral("说明"), QStringLiteral("r6"));
    }
    error("score-null-then-error", 200,
          R"({"Response":{"Score":null,"Error":{"Code":"InternalError","Message":"m"},"RequestId":"r7"}})", RSLT_SERVICE_ERROR,
          QStringLiteral("InternalError"), QStringLiteral("m"), QStringLiteral("r7"));
    error("error-without-code", 200, R"({"Response":{"Error":{"Message":"m"},"RequestId":"r8"}})", RSLT_FAILED, QString(),
          QStringLiteral("m"), QStringLiteral("r8"));
    error("http-400-with-error-body", 400,
          R"({"Response":{"Error":{"Code":"AuthFailure.SignatureExpire","Message":"old"},"RequestId":"r9"}})", RSLT_SERVICE_ERROR,
          QStringLiteral("AuthFailure.SignatureExpire"), QStringLiteral("old"), QStringLiteral("r9"));

    // No verdict: the intake line alone.
    const auto none = [&](const char* tag, const QByteArray& body) {
        rows.append({tag, 200, body, RSLT_FAILED, 0.0, LogLines{{6, intakeOk}}, LogLines{{6, intakeOk}}});
    };
    none("score-null-alone", R"({"Response":{"Score":null,"RequestId":"r10"}})");
    none("neither-score-nor-error", R"({"Response":{"RequestId":"r11"}})");
    none("error-as-text", R"({"Response":{"Error":"InternalError"}})");
    none("array-at-top-level", R"([{"Response":{"Score":1}}])");
    none("not-json", "Service Unavailable");

    for (const WorkerKind kind : kinds) {
        const bool liveness = QLatin1String(KindOf(kind).action) == QLatin1String("DetectLiveFace");
        for (const Row& row : rows) {
            QTest::newRow(qPrintable(NameOf(kind) + QLatin1Char('/') + QLatin1String(row.tag)))
                << kind << row.status << row.body << row.result << row.score << (liveness ? row.livenessLines : row.compareLines);
        }
    }
}

} // namespace WorkerCases
