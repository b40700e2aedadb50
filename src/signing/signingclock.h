// SPDX-License-Identifier: MIT
#pragma once

#include <QtGlobal>

// The one clock every signer reads, and the Nonce derived from it. A signer reads
// NowMs() once per signing and derives everything else from that instant, so tests
// pin the instant by replacing the hook instead of touching the system clock.
namespace SigningClock {

// Milliseconds since 1970-01-01 00:00 UTC.
using NowMsFunction = qint64 (*)();

// Reads the current hook; the system clock unless a test replaced it. Any thread.
qint64 NowMs();

// Replaces the hook and returns the previous one; nullptr restores the system clock.
// Tests only; the hook is swapped atomically, but callers should not race signings.
NowMsFunction SetNowMsForTesting(NowMsFunction hook);

// Whole seconds from local midnight to the instant msSinceEpoch, in the process's
// current time zone (milliseconds dropped): 0..86399 on ordinary days.
int SecondsOfLocalDay(qint64 msSinceEpoch);

// The Nonce for a second of the local day: the first value of a Mersenne Twister
// (std::mt19937) seeded with that second, mod 100000. The generator is local to the
// call, so other threads cannot disturb it, and every platform gives the same value.
int NonceForSecond(int secondsOfDay);

} // namespace SigningClock
