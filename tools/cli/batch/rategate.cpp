// SPDX-License-Identifier: MIT
#include "rategate.h"

#include <algorithm>

namespace {

using Ms = std::chrono::duration<double, std::milli>;

} // namespace

RateGate::RateGate(double perSecond, Now now)
    : configured(perSecond > 0 ? perSecond : 0)
    , clockNow(std::move(now))
    , next(clockNow())
    , windowStart(next)
{
}

// Called with lock held. The lowered pace climbs back linearly; with no configured rate
// it climbs from where it was set and the gate opens again once answers have stopped.
double RateGate::RateLocked(Clock::time_point now) const
{
    if (!slowed)
        return configured;
    const double seconds = Ms(now - loweredAt).count() / 1000.0;
    if (configured > 0)
        return std::min(configured, lowered + kRecoveryPerSecond * configured * seconds);
    if (Ms(now - lastAnswer).count() >= kOpenAgainAfterMs)
        return 0;
    return lowered * (1 + kRecoveryPerSecond * seconds);
}

bool RateGate::Acquire(const std::atomic<bool>& abandon)
{
    std::unique_lock<std::mutex> guard(lock);
    const Clock::time_point now = clockNow();
    if (Ms(now - windowStart).count() >= kOpenRateWindowMs) {
        previousWindowCount = Ms(now - windowStart).count() < 2 * kOpenRateWindowMs ? windowCount : 0;
        windowStart = now;
        windowCount = 0;
    }
    ++windowCount;
    const double rate = RateLocked(now);
    if (rate <= 0)
        return !abandon;
    const Clock::time_point slot = std::max(now, next);
    next = slot + std::chrono::duration_cast<Clock::duration>(Ms(1000.0 / rate));
    while (!abandon && clockNow() < slot)
        wake.wait_until(guard, slot);
    return !abandon;
}

void RateGate::WakeAll()
{
    std::lock_guard<std::mutex> guard(lock);
    wake.notify_all();
}

void RateGate::NoteRateLimited()
{
    std::lock_guard<std::mutex> guard(lock);
    const Clock::time_point now = clockNow();
    const bool recent = slowed && Ms(now - loweredAt).count() < 1000;
    const double rateBefore = RateLocked(now);
    lastAnswer = now;
    if (recent)
        return; // one step per second: a burst of answers to requests sent together counts once
    double rate = rateBefore;
    if (rate <= 0) // open: start from what went out in the last full window
        rate = std::max(1, std::max(windowCount, previousWindowCount)) * 1000.0 / kOpenRateWindowMs;
    rate *= kSlowdown;
    if (configured > 0)
        rate = std::max(rate, kFloor * configured);
    lowered = std::max(rate, 0.1);
    loweredAt = now;
    slowed = true;
    const double paced = RateLocked(now); // a configured pace below the least lowered one stays in force
    lowest = lowest > 0 ? std::min(lowest, paced) : paced;
}

double RateGate::CurrentRate() const
{
    std::lock_guard<std::mutex> guard(lock);
    return RateLocked(clockNow());
}

double RateGate::LowestRate() const
{
    std::lock_guard<std::mutex> guard(lock);
    return lowest;
}
