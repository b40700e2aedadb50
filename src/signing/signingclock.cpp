// SPDX-License-Identifier: MIT
#include "signing/signingclock.h"

#include <QDateTime>
#include <QTime>

#include <atomic>
#include <random>

namespace {

qint64 SystemNowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

std::atomic<SigningClock::NowMsFunction> nowHook{&SystemNowMs};

} // namespace

namespace SigningClock {

qint64 NowMs()
{
    return nowHook.load(std::memory_order_acquire)();
}

NowMsFunction SetNowMsForTesting(NowMsFunction hook)
{
    return nowHook.exchange(hook ? hook : &SystemNowMs, std::memory_order_acq_rel);
}

int SecondsOfLocalDay(qint64 msSinceEpoch)
{
    const QTime local = QDateTime::fromMSecsSinceEpoch(msSinceEpoch, Qt::LocalTime).time();
    return local.msecsSinceStartOfDay() / 1000;
}

int NonceForSecond(int secondsOfDay)
{
    std::mt19937 generator(static_cast<std::mt19937::result_type>(secondsOfDay));
    return static_cast<int>(generator() % 100000u);
}

} // namespace SigningClock
