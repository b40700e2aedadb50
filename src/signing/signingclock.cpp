// SPDX-License-Identifier: MIT
#include "signing/signingclock.h"

#include <QDateTime>

#include <openssl/rand.h>

#include <atomic>
#include <mutex>
#include <utility>

namespace {

qint64 SystemNowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

std::atomic<SigningClock::NowMsFunction> nowHook{&SystemNowMs};
std::atomic<SigningClock::NonceFunction> nonceHook{nullptr};

// The process's generator, made on first use. The Windows C library keeps rand()'s
// state per thread, so a generator of our own under one lock is the only way every
// thread draws from one sequence.
struct SharedGenerator
{
    std::mutex lock;
    SigningClock::NonceGenerator generator{SigningClock::NonceGenerator::SystemSeed()};
};

SharedGenerator& Shared()
{
    static SharedGenerator shared;
    return shared;
}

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

int NextNonce(qint64 msSinceEpoch)
{
    if (const NonceFunction hook = nonceHook.load(std::memory_order_acquire))
        return hook(msSinceEpoch);
    qint64 second = msSinceEpoch / 1000;
    if (msSinceEpoch % 1000 < 0)
        --second; // whole seconds before the instant, also before 1970
    SharedGenerator& shared = Shared();
    std::lock_guard<std::mutex> guard(shared.lock);
    return shared.generator.Next(second);
}

int NextRandom15()
{
    SharedGenerator& shared = Shared();
    std::lock_guard<std::mutex> guard(shared.lock);
    return shared.generator.Random15();
}

NonceFunction SetNonceForTesting(NonceFunction hook)
{
    return nonceHook.exchange(hook, std::memory_order_acq_rel);
}

NonceGenerator::NonceGenerator(std::uint64_t seed)
    : engine(seed)
{
}

int NonceGenerator::Next(qint64 second)
{
    if (!anySecond || second > latestSecond) {
        if (anySecond && second == latestSecond + 1)
            std::swap(before, latest);
        else
            before.Clear();
        latest.Clear();
        latestSecond = second;
        anySecond = true;
    }
    Drawn& set = second == latestSecond ? latest : before;
    if (set.count >= Limit - 1)
        set.Clear();
    // Draws again on a value already given out this second; even when all but one are
    // spent that takes Limit draws on average, well under a millisecond.
    std::uniform_int_distribution<int> range(1, Limit - 1);
    int nonce = range(engine);
    while (set.values.test(size_t(nonce)))
        nonce = range(engine);
    set.values.set(size_t(nonce));
    ++set.count;
    return nonce;
}

int NonceGenerator::Random15()
{
    return int(engine() & 0x7FFFu);
}

std::uint64_t NonceGenerator::SystemSeed()
{
    unsigned char bytes[8] = {};
    std::uint64_t seed = 0;
    if (RAND_bytes(bytes, int(sizeof bytes)) == 1) {
        for (unsigned char byte : bytes)
            seed = seed << 8 | byte;
        return seed;
    }
    std::random_device device;
    seed = std::uint64_t(device()) << 32 | device();
    return seed;
}

} // namespace SigningClock
