// SPDX-License-Identifier: MIT
#include "signing/signingclock.h"

#include "pinnedclock.h"

#include <QDateTime>
#include <QtTest>

class tst_SigningClock : public QObject
{
    Q_OBJECT

private slots:
    void hookReplacesAndRestoresTheClock();
    void secondsOfLocalDay_data();
    void secondsOfLocalDay();
    void nonceForSecond_data();
    void nonceForSecond();
    void nonceStaysBelow100000OverTheWholeDay();
};

namespace {
qint64 FixedInstant() { return 1551113065123; }
}

void tst_SigningClock::hookReplacesAndRestoresTheClock()
{
    const SigningClock::NowMsFunction system = SigningClock::SetNowMsForTesting(&FixedInstant);
    QCOMPARE(SigningClock::NowMs(), Q_INT64_C(1551113065123));
    QVERIFY(SigningClock::SetNowMsForTesting(nullptr) == &FixedInstant);

    // Back on the system clock: the reading lies between two readings of Qt's clock.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const qint64 now = SigningClock::NowMs();
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    QVERIFY(before <= now && now <= after);
    QVERIFY(SigningClock::SetNowMsForTesting(system) != &FixedInstant);
}

void tst_SigningClock::secondsOfLocalDay_data()
{
    QTest::addColumn<QByteArray>("tz");
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<int>("expected");

    // 2019-02-25T23:59:59.999Z
    QTest::newRow("utc-last-millisecond-of-day") << QByteArray("UTC0") << Q_INT64_C(1551139199999) << 86399;
    QTest::newRow("utc-midnight") << QByteArray("UTC0") << Q_INT64_C(1551139200000) << 0;
    // 2019-02-25T23:30:00Z is 07:30 on the 26th at UTC+8.
    QTest::newRow("utc-plus-8-morning") << QByteArray("CST-8") << Q_INT64_C(1551137400000) << 27000;
    // 2019-02-25T16:44:25Z is 00:44:25 at UTC+8: the local day has just begun.
    QTest::newRow("utc-plus-8-just-after-midnight") << QByteArray("CST-8") << Q_INT64_C(1551113065000) << 2665;
    QTest::newRow("utc-minus-5-evening") << QByteArray("EST5") << Q_INT64_C(1551139199999) << 68399;
    QTest::newRow("before-the-epoch") << QByteArray("UTC0") << Q_INT64_C(-1) << 86399;
}

void tst_SigningClock::secondsOfLocalDay()
{
    QFETCH(QByteArray, tz);
    QFETCH(qint64, ms);
    QFETCH(int, expected);

    ScopedTimeZone zone(tz);
    QCOMPARE(SigningClock::SecondsOfLocalDay(ms), expected);
}

void tst_SigningClock::nonceForSecond_data()
{
    QTest::addColumn<int>("second");
    QTest::addColumn<int>("expected");

    // First outputs of MT19937 (init_genrand) mod 100000, computed outside this code base.
    QTest::newRow("midnight") << 0 << 36044;
    QTest::newRow("one-second-past") << 1 << 95845;
    QTest::newRow("last-second-of-day") << 86399 << 28549;
    QTest::newRow("seven-thirty") << 27000 << 75594;
    QTest::newRow("above-32767") << 47534 << 88969;
}

void tst_SigningClock::nonceForSecond()
{
    QFETCH(int, second);
    QFETCH(int, expected);

    QCOMPARE(SigningClock::NonceForSecond(second), expected);
    QCOMPARE(SigningClock::NonceForSecond(second), expected);  // same seed, same value
}

void tst_SigningClock::nonceStaysBelow100000OverTheWholeDay()
{
    int above32767 = 0;
    for (int second = 0; second < 86400; ++second) {
        const int nonce = SigningClock::NonceForSecond(second);
        QVERIFY2(nonce >= 0 && nonce < 100000, qPrintable(QString::number(second)));
        if (nonce > 32767)
            ++above32767;
    }
    // The generator's range is not capped at 32767, so the upper Nonce values occur.
    QVERIFY(above32767 > 0);
}

QTEST_GUILESS_MAIN(tst_SigningClock)
#include "tst_signingclock.moc"
