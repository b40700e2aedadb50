// SPDX-License-Identifier: MIT
#pragma once

#include <QtGlobal>

#include <bitset>
#include <cstdint>
#include <random>

// The one clock every signer reads, and the random numbers a signing carries. A signer
// reads NowMs() once per signing and derives everything else from that instant, so tests
// pin the instant by replacing the hook instead of touching the system clock.
namespace SigningClock {

// Milliseconds since 1970-01-01 00:00 UTC.
using NowMsFunction = qint64 (*)();

// Reads the current hook; the system clock unless a test replaced it. Any thread.
qint64 NowMs();

// Replaces the hook and returns the previous one; nullptr restores the system clock.
// Tests only; the hook is swapped atomically, but callers should not race signings.
NowMsFunction SetNowMsForTesting(NowMsFunction hook);

// The Nonce of a signing made at msSinceEpoch: 1..99999, from the process's one
// generator, distinct from every other Nonce drawn for the same second (of the epoch)
// in this process. Any thread.
int NextNonce(qint64 msSinceEpoch);

// 0..32767 from the same generator: the random field of the legacy token. Any thread.
int NextRandom15();

// Replaces what NextNonce returns (the hook receives msSinceEpoch) and returns the
// previous hook; nullptr restores the generator. Tests only, as SetNowMsForTesting.
using NonceFunction = int (*)(qint64 msSinceEpoch);
NonceFunction SetNonceForTesting(NonceFunction hook);

// The generator behind NextNonce and NextRandom15, one per process, seeded once from
// the system's random source. Not thread-safe by itself: the process's instance sits
// behind a lock.
class NonceGenerator
{
public:
    static constexpr int Limit = 100000; // every Nonce lies in 1..Limit - 1

    explicit NonceGenerator(std::uint64_t seed);

    // A Nonce not yet drawn for this second (whole seconds since the epoch). The draws
    // of the latest second and the one before are remembered, so a signing that read the
    // clock just before another thread's still gets a Nonce of its own; a second older
    // than those counts as the one before. Once all Limit - 1 values of a second are
    // spent, that second's draws begin anew.
    int Next(qint64 second);
    int Random15();

    // 64 bits from OpenSSL's generator, or from std::random_device if that fails.
    static std::uint64_t SystemSeed();

private:
    std::mt19937_64 engine;
    struct Drawn
    {
        std::bitset<Limit> values;
        int count = 0;
        void Clear() { values.reset(); count = 0; }
    };
    Drawn latest;
    Drawn before;
    qint64 latestSecond = 0;
    bool anySecond = false;
};

} // namespace SigningClock
