// SPDX-License-Identifier: MIT
// Which answers a batch tries again, read from the reply as the library hands it over, and
// the waits between attempts.
#include "batchretry.h"
#include "vaviradur.h"

#include <QtTest>

// Lets Reason travel through the data tables: QFETCH reads each cell back from a QVariant-style
// store by its registered type, so the custom enum needs a metatype before addColumn and QFETCH
// can use it.
Q_DECLARE_METATYPE(BatchRetry::Reason)

class tst_BatchRetry : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs slots by name: a slot ending in _data fills the table, then its partner runs
    // once per row, so renaming one without the other breaks the link.
    void reasonOf_data();
    void reasonOf();
    void delayMs_data();
    void delayMs();
};

void tst_BatchRetry::reasonOf_data()
{
    using R = BatchRetry::Reason;
    // Column names and types must match the QFETCH calls in reasonOf(), and each row must stream
    // its values in this order.
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("message");
    QTest::addColumn<R>("reason");
    QTest::addColumn<bool>("busy");

    // Builds the nested Response.Error.Code reply. Message and RequestId stay constant, so rows
    // made with it differ only in the error code and the result code beside it.
    const auto cloud = [](const char* code) {
        return QStringLiteral("{\"Response\":{\"Error\":{\"Code\":\"%1\",\"Message\":\"m\"},\"RequestId\":\"r\"}}").arg(QLatin1String(code));
    };
    QTest::newRow("request-limit") << int(RSLT_SERVICE_ERROR) << cloud("RequestLimitExceeded") << R::RateLimit << false;
    QTest::newRow("request-limit-sub-code") << int(RSLT_SERVICE_ERROR) << cloud("RequestLimitExceeded.UinLimitExceeded") << R::RateLimit << false;
    QTest::newRow("limit-exceeded") << int(RSLT_SERVICE_ERROR) << cloud("LimitExceeded") << R::RateLimit << false;
    QTest::newRow("limit-exceeded-sub-code") << int(RSLT_SERVICE_ERROR) << cloud("LimitExceeded.Qps") << R::RateLimit << false;
    // A sub-code counts only after a dot: LimitExceeded.Qps is a rate limit, while a longer word
    // with the same beginning is not.
    QTest::newRow("name-only-begins-alike") << int(RSLT_SERVICE_ERROR) << cloud("LimitExceededSoon") << R::None << false;
    QTest::newRow("other-service-error") << int(RSLT_SERVICE_ERROR) << cloud("InternalError") << R::None << false;
    QTest::newRow("service-error-not-json") << int(RSLT_SERVICE_ERROR) << QStringLiteral("<html>") << R::None << false;
    QTest::newRow("cloud-retry") << int(RSLT_RETRY) << cloud("FailedOperation.ImageDownloadError") << R::Retry << false;
    QTest::newRow("legacy-frequency-limit") << int(RSLT_RETRY) << QStringLiteral("{\"code\":15,\"message\":\"m\"}") << R::RateLimit << false;
    QTest::newRow("legacy-other-retry") << int(RSLT_RETRY) << QStringLiteral("{\"code\":-1308,\"message\":\"m\"}") << R::Retry << false;
    // The library reads a code written as a decimal text as that number.
    QTest::newRow("legacy-15-as-text") << int(RSLT_RETRY) << QStringLiteral("{\"code\":\"15\"}") << R::RateLimit << false;
    QTest::newRow("legacy-15-not-an-integer") << int(RSLT_RETRY) << QStringLiteral("{\"code\":\"15.0\"}") << R::Retry << false;
    // Same reply text as the first row, yet None is expected: the result code decides before the
    // message is considered.
    QTest::newRow("ok-never") << int(RSLT_OK) << cloud("RequestLimitExceeded") << R::None << false;
    QTest::newRow("no-face") << int(RSLT_NO_FACE) << cloud("InvalidParameterValue.NoFaceInPhoto") << R::None << false;
    QTest::newRow("failed") << int(RSLT_FAILED) << QString() << R::None << false;
    // The busy flag turns a result that carries the retry code into None.
    QTest::newRow("busy-worker-is-ours") << int(RSLT_RETRY) << QString() << R::None << true;
}

void tst_BatchRetry::reasonOf()
{
    QFETCH(int, code);
    QFETCH(QString, message);
    QFETCH(BatchRetry::Reason, reason);
    QFETCH(bool, busy);
    CheckResult result;
    result.code = code;
    result.message = message;
    result.failure.busy = busy;
    QCOMPARE(BatchRetry::ReasonOf(result), reason);
}

void tst_BatchRetry::delayMs_data()
{
    QTest::addColumn<int>("attempt");
    QTest::addColumn<double>("unit");
    QTest::addColumn<qint64>("expected");
    // The expected values fit a wait of 500 ms doubled per further attempt and capped at 30000, of
    // which half is fixed and unit scales the other half: attempt 1 gives 250 + 0 * 250 = 250.
    QTest::newRow("first-least") << 1 << 0.0 << qint64(250);
    // 250 + 0.999999 * 250 = 499.99975, so the fraction is dropped, not rounded up to 500.
    QTest::newRow("first-most") << 1 << 0.999999 << qint64(499);
    QTest::newRow("third-doubled-twice") << 3 << 0.0 << qint64(1000);
    // 500 * 2^7 = 64000 is cut to 30000 before the split, giving 15000 + 14999.985.
    QTest::newRow("capped") << 8 << 0.999999 << qint64(29999);
    // Doubling 999 times would overflow any integer type, so the cap has to hold without computing
    // that power in one.
    QTest::newRow("far-past-the-cap") << 1000 << 0.0 << qint64(15000);
}

void tst_BatchRetry::delayMs()
{
    QFETCH(int, attempt);
    QFETCH(double, unit);
    QFETCH(qint64, expected);
    // unit is passed in rather than drawn at random, which makes the expected waits exact.
    QCOMPARE(BatchRetry::DelayMs(attempt, 500, 30000, unit), expected);
}

// Runs under QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(tst_BatchRetry)
#include "tst_batchretry.moc"
