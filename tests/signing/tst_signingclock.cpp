// SPDX-License-Identifier: MIT
#include "signing/signingclock.h"

#include "pinnedclock.h"

#include <QDateTime>
#include <QSet>
#include <QThread>
#include <QtTest>

#include <memory>
#include <vector>

// Tests the clock and the nonce source used for signing, through their test hooks and as they run
// without them. The hook tests install a function, read through it and put the default back,
// because a hook is shared by the whole process and a leftover would change the tests that follow.
// The generator tests own a NonceGenerator with a fixed seed, while the thread test draws through
// the shared functions from several threads at once.
class tst_SigningClock : public QObject
{
    Q_OBJECT

private slots:
    void hookReplacesAndRestoresTheClock();
    void oneSecondSpendsEveryNonceOnceThenBeginsAnew();
    void secondBeforeTheLatestKeepsItsDraws_data();
    void secondBeforeTheLatestKeepsItsDraws();
    void processGeneratorIsSeededFromTheSystem();
    void threadsShareOneSequence();
    void nonceHookPinsAndRestores();
};

namespace {
qint64 FixedInstant() { return 1551113065123; }
// The result follows from the argument, so a test can see that the hook received the instant it
// passed: 1700000000123 gives 123.
int FixedNonce(qint64 ms) { return int(ms % 1000); }
}

void tst_SigningClock::hookReplacesAndRestoresTheClock()
{
    const SigningClock::NowMsFunction system = SigningClock::SetNowMsForTesting(&FixedInstant);
    QCOMPARE(SigningClock::NowMs(), Q_INT64_C(1551113065123));
    // Null means the system clock again; the setter hands back the hook it replaces.
    QVERIFY(SigningClock::SetNowMsForTesting(nullptr) == &FixedInstant);

    // Back on the system clock: the reading lies between two readings of Qt's clock.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const qint64 now = SigningClock::NowMs();
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    QVERIFY(before <= now && now <= after);
    QVERIFY(SigningClock::SetNowMsForTesting(system) != &FixedInstant);
}

void tst_SigningClock::oneSecondSpendsEveryNonceOnceThenBeginsAnew()
{
    using SigningClock::NonceGenerator;
    auto generator = std::make_unique<NonceGenerator>(42);
    std::vector<bool> seen(NonceGenerator::Limit, false);
    // Limit - 1 draws from the values 1 to Limit - 1: with no repeat among them, each value must
    // have come up once.
    for (int i = 1; i < NonceGenerator::Limit; ++i) {
        const int nonce = generator->Next(1700000000);
        // The range check comes first because a failed QVERIFY2 leaves the test, so seen is not
        // indexed out of bounds.
        QVERIFY2(nonce >= 1 && nonce < NonceGenerator::Limit, qPrintable(QString::number(nonce)));
        QVERIFY2(!seen[size_t(nonce)], qPrintable(QStringLiteral("repeated %1 at draw %2").arg(nonce).arg(i)));
        seen[size_t(nonce)] = true;
    }
    // Every value spent: the second starts over rather than looping for ever.
    const int again = generator->Next(1700000000);
    // Only the range can be checked here, since whatever is drawn now has been seen before.
    QVERIFY(again >= 1 && again < NonceGenerator::Limit);
}

void tst_SigningClock::secondBeforeTheLatestKeepsItsDraws_data()
{
    QTest::addColumn<qint64>("laterSecond");
    QTest::addColumn<bool>("keepsDraws");

    // A signing that read the clock just before another thread's draws after it.
    QTest::newRow("next-second") << qint64(1001) << true;
    QTest::newRow("same-second") << qint64(1000) << true;
    // Two seconds on, the old second's draws are forgotten.
    QTest::newRow("two-seconds-later") << qint64(1002) << false;
}

void tst_SigningClock::secondBeforeTheLatestKeepsItsDraws()
{
    QFETCH(qint64, laterSecond);
    QFETCH(bool, keepsDraws);

    using SigningClock::NonceGenerator;
    auto generator = std::make_unique<NonceGenerator>(7);
    QSet<int> first;
    // All but 101 values of second 1000 spent, so a repeat among the next 100 draws
    // would be near certain.
    for (int i = 0; i < NonceGenerator::Limit - 102; ++i)
        first.insert(generator->Next(1000));
    // In the same-second row this draw takes one of the 101 values left, so exactly 100 remain for
    // the 100 draws below. In the other rows it moves the generator on to a later second.
    generator->Next(laterSecond);
    int repeats = 0;
    for (int i = 0; i < 100; ++i)
        repeats += first.contains(generator->Next(1000)) ? 1 : 0;
    // Forgotten draws give no fixed count of repeats, as some of the 100 new draws may hit values
    // that are not in first.
    if (keepsDraws)
        QCOMPARE(repeats, 0);
    else
        QVERIFY(repeats > 0);
}

void tst_SigningClock::processGeneratorIsSeededFromTheSystem()
{
    using SigningClock::NonceGenerator;
    QVERIFY(NonceGenerator::SystemSeed() != NonceGenerator::SystemSeed());
    // Two seeds, two sequences.
    NonceGenerator one(1);
    NonceGenerator two(2);
    QList<int> a, b;
    // Both generators draw for the same second, so only the seeds can make the lists differ.
    for (int i = 0; i < 8; ++i) {
        a << one.Next(5);
        b << two.Next(5);
    }
    QVERIFY(a != b);
}

// The legacy token's random field and the Nonce come from one sequence behind a lock:
// threads started alike do not draw alike (a per-thread rand() would).
void tst_SigningClock::threadsShareOneSequence()
{
    constexpr int threads = 4;
    constexpr int draws = 64;
    // Sized before the threads start: each thread appends only to its own list at t, and the outer
    // vectors do not change meanwhile.
    QVector<QList<int>> randoms(threads);
    QVector<QList<int>> nonces(threads);
    QList<QThread*> started;
    for (int t = 0; t < threads; ++t) {
        started << QThread::create([&randoms, &nonces, t] {
            for (int i = 0; i < draws; ++i) {
                randoms[t] << SigningClock::NextRandom15();
                nonces[t] << SigningClock::NextNonce(Q_INT64_C(1700000000500));
            }
        });
        started.last()->start();
    }
    for (QThread* thread : started) {
        // The lists are read only after their threads have ended, and a QThread must not be
        // deleted while it runs.
        QVERIFY(thread->wait(10000));
        delete thread;
    }
    QSet<int> distinctNonces;
    for (int t = 0; t < threads; ++t) {
        for (int value : randoms[t])
            QVERIFY(value >= 0 && value <= 32767);
        for (int value : nonces[t])
            distinctNonces.insert(value);
        if (t > 0)
            QVERIFY(randoms[t] != randoms[0]);
    }
    // All threads pass the same instant, so the set reaches 4 * 64 = 256 only if no nonce was
    // handed out twice.
    QCOMPARE(distinctNonces.size(), threads * draws);
}

void tst_SigningClock::nonceHookPinsAndRestores()
{
    // A null result shows that no earlier test left its hook installed.
    QVERIFY(SigningClock::SetNonceForTesting(&FixedNonce) == nullptr);
    QCOMPARE(SigningClock::NextNonce(Q_INT64_C(1700000000123)), 123);
    QVERIFY(SigningClock::SetNonceForTesting(nullptr) == &FixedNonce);
    const int drawn = SigningClock::NextNonce(Q_INT64_C(1700000000123));
    QVERIFY(drawn >= 1 && drawn < 100000);
    {
        // The inner scope ends the pin, so the null expected after it shows that the destructor
        // removed the hook.
        PinnedNonce pinned(4711);
        QCOMPARE(SigningClock::NextNonce(0), 4711);
    }
    QVERIFY(SigningClock::SetNonceForTesting(nullptr) == nullptr);
}

QTEST_GUILESS_MAIN(tst_SigningClock)
#include "tst_signingclock.moc"
