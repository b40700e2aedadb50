// SPDX-License-Identifier: MIT
#pragma once

#include <QList>
#include <QString>

// Credentials the tests hand to the library, the command and the emulator. Each
// secret key is a text no log line, reply or message would hold by chance, so the
// suite's closing scan can look for every one of them in everything the tests saw.
namespace TestSecrets {

struct Pair
{
    const char* appId;
    const char* secretId;
    const char* secretKey;
};

// Four complete sets, all different in every field and in length, so that a
// signature made from parts of two sets can never pass for either.
inline const QList<Pair>& Pairs()
{
    static const QList<Pair> pairs{
        {"1250011111", "AKIDstormAlpha0000000000000000000001", "sk-alpha-Xq93LmVz0pTe7Rk2"},
        {"1250022222", "AKIDstormBravo02", "sk-bravo-7Jw2Ncq8Hs1UyBvA4dLf0Ge6Mo"},
        {"1250033333", "AKIDstormCharlie0000000000000000000000000000003", "sk-charlie-Ye5T"},
        {"1250044444", "AKIDstormDelta4", "sk-delta-Pb8Qs3Kx6Wn0Zr2Vc5Hj9Lu1Ft4Ei7Oa"},
    };
    return pairs;
}

// Every secret key the suite uses where the library, the command or the emulator
// could log or print it: the sets above, the emulator's demo key and the keys of the
// end-to-end tests that keep their own.
inline QStringList AllKeys()
{
    QStringList keys;
    for (const Pair& pair : Pairs())
        keys << QString::fromUtf8(pair.secretKey);
    keys << QStringLiteral("emulator-secret-key") // FaceEmulator::DefaultCredential()
         << QStringLiteral("cli-test-key-Zq8vX2pLm4Wd") // tests/cli
         << QStringLiteral("key-exported"); // tests/workers, exported checks
    return keys;
}

} // namespace TestSecrets
