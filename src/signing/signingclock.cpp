// SPDX-License-Identifier: MIT
#include "signing/signingclock.h"

#include <QDateTime>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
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

// The C library's conversion: the time zone is read once (tzset) and its rules, daylight
// saving time included, applied to each instant. QDateTime re-reads the zone on every
// conversion, which costs more than the rest of a signing.
int SecondsOfLocalDay(qint64 msSinceEpoch)
{
    static std::once_flag zoneRead;
    std::call_once(zoneRead, [] {
#ifdef _WIN32
        _tzset();
#else
        tzset();
#endif
    });
    qint64 seconds = msSinceEpoch / 1000;
    if (msSinceEpoch % 1000 < 0)
        --seconds; // whole seconds before the instant, also before 1970
    const std::time_t instant = static_cast<std::time_t>(seconds);
    std::tm local{};
#ifdef _WIN32
    if (localtime_s(&local, &instant) != 0)
        return 0;
#else
    if (!localtime_r(&instant, &local))
        return 0;
#endif
    return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

int NonceForSecond(int secondsOfDay)
{
    // Signings within one second share a seed: the last value is kept, with its seed
    // in the upper half (offset by one, so an empty memo matches no seed).
    static std::atomic<std::uint64_t> last{0};
    const std::uint64_t key = std::uint64_t(std::uint32_t(secondsOfDay)) + 1;
    const std::uint64_t kept = last.load(std::memory_order_relaxed);
    if (kept >> 32 == key)
        return int(kept & 0xFFFFFFFFu);
    std::mt19937 generator(static_cast<std::mt19937::result_type>(secondsOfDay));
    const int nonce = static_cast<int>(generator() % 100000u);
    last.store(key << 32 | std::uint32_t(nonce), std::memory_order_relaxed);
    return nonce;
}

} // namespace SigningClock
