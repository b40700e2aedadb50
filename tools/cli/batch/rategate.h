// SPDX-License-Identifier: MIT
#pragma once

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

// The one pace of a whole batch: every attempt of every lane takes a slot here first.
// Slots are handed out no closer than 1/rate apart (a token bucket holding one token), so
// a burst never goes past the rate. A rate-limit answer from the service lowers the pace
// for a while; it comes back step by step once the answers stop. Thread-safe.
class RateGate
{
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // perSecond 0: no pace of its own; it paces only after a rate-limit answer. now: the
    // clock the pace is reckoned by (a test gives its own; Acquire still waits in real time).
    explicit RateGate(double perSecond, Now now = &Clock::now);

    // Blocks until the caller's slot; false, at once, when abandon is or becomes set.
    bool Acquire(const std::atomic<bool>& abandon);
    // Wakes every caller of Acquire, so that they look at their abandon flag.
    void WakeAll();

    // A rate-limit answer: at most once a second, the pace drops to kSlowdown of what it was.
    void NoteRateLimited();

    // The pace now, in slots per second; 0 when open.
    double CurrentRate() const;
    // The lowest pace a rate-limit answer set, in slots per second; 0 when none came.
    double LowestRate() const;

    static constexpr double kSlowdown = 0.8;
    static constexpr double kFloor = 0.25; // never below this share of the configured rate
    static constexpr double kRecoveryPerSecond = 0.05; // share of the configured rate regained per second
    static constexpr int kOpenRateWindowMs = 1000; // with no rate set, the pace starts from this window's count
    static constexpr int kOpenAgainAfterMs = 10000; // with no rate set, open again this long after the last answer

private:
    double RateLocked(Clock::time_point now) const;

    const double configured;
    const Now clockNow;
    mutable std::mutex lock;
    std::condition_variable wake;
    Clock::time_point next;
    // Lowered pace: the rate it was set to, when, and the last rate-limit answer.
    double lowered = 0;
    Clock::time_point loweredAt;
    Clock::time_point lastAnswer;
    bool slowed = false;
    double lowest = 0;
    // With no rate set: slots handed out in the current window, to start a pace from.
    Clock::time_point windowStart;
    int windowCount = 0;
    int previousWindowCount = 0;
};
