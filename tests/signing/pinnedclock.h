// SPDX-License-Identifier: MIT
#pragma once

#include "signing/signingclock.h"

#include <QByteArray>
#include <QtGlobal>

#include <ctime>

// Test fixtures around the signing clock: a pinned instant that counts how often it
// is read, a clock that moves one millisecond forward on every reading, a pinned
// Nonce and a scoped time zone. Each restores what it replaced when it goes out of scope.
class PinnedClock
{
public:
    explicit PinnedClock(qint64 ms, qint64 stepPerReading = 0)
    {
        now() = ms;
        step() = stepPerReading;
        readings() = 0;
        previous = SigningClock::SetNowMsForTesting(&Read);
    }
    ~PinnedClock() { SigningClock::SetNowMsForTesting(previous); }
    PinnedClock(const PinnedClock&) = delete;
    PinnedClock& operator=(const PinnedClock&) = delete;

    static int Readings() { return readings(); }

private:
    static qint64 Read()
    {
        ++readings();
        const qint64 value = now();
        now() += step();
        return value;
    }
    static qint64& now() { static qint64 value = 0; return value; }
    static qint64& step() { static qint64 value = 0; return value; }
    static int& readings() { static int value = 0; return value; }

    SigningClock::NowMsFunction previous = nullptr;
};

// Every Nonce drawn while it lives is the given value, so signatures can be compared
// with vectors computed elsewhere.
class PinnedNonce
{
public:
    explicit PinnedNonce(int nonce)
    {
        value() = nonce;
        previous = SigningClock::SetNonceForTesting(&Read);
    }
    ~PinnedNonce() { SigningClock::SetNonceForTesting(previous); }
    PinnedNonce(const PinnedNonce&) = delete;
    PinnedNonce& operator=(const PinnedNonce&) = delete;

private:
    static int Read(qint64) { return value(); }
    static int& value() { static int nonce = 0; return nonce; }

    SigningClock::NonceFunction previous = nullptr;
};

class ScopedTimeZone
{
public:
    explicit ScopedTimeZone(const QByteArray& tz)
        : hadValue(qEnvironmentVariableIsSet("TZ")), oldValue(qgetenv("TZ"))
    {
        qputenv("TZ", tz);
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (hadValue)
            qputenv("TZ", oldValue);
        else
            qunsetenv("TZ");
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool hadValue;
    QByteArray oldValue;
};
