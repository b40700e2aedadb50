// SPDX-License-Identifier: MIT
#pragma once

#include "faceemulator.h"

#include <QList>
#include <QString>
#include <QStringList>

// Every credential the tests hand to the library, the command and the emulator. Each
// secret key is a text no log line, reply or message would hold by chance, so the
// suite's closing scan looks for every one of them in everything the tests saw. A
// test takes its credentials from here and never writes a key of its own.
namespace TestSecrets {

struct Credential
{
    QString appId;
    QString secretId;
    QString secretKey;
};

enum class Set
{
    Alpha, // four plain sets, all different in every field and in length, so that
    Bravo, // a signature made from parts of two sets can never pass for either;
    Charlie, // the storm and the soak rotate through them
    Delta,
    Wide, // id and key outside ASCII: UTF-8 where a code page would garble them
    WideId, // id outside ASCII, key in ASCII
    Cli, // the vaviradur command's own tests
    Batch, // its batches
    EmulatorSecond, // a second set the emulator's verifiers accept
    EmulatorAdded, // added to a running emulator
    Count
};

inline const Credential& Of(Set set)
{
    static const Credential sets[] = {
        {QStringLiteral("1250011111"), QStringLiteral("AKIDstormAlpha0000000000000000000001"), QStringLiteral("sk-alpha-Xq93LmVz0pTe7Rk2")},
        {QStringLiteral("1250022222"), QStringLiteral("AKIDstormBravo02"), QStringLiteral("sk-bravo-7Jw2Ncq8Hs1UyBvA4dLf0Ge6Mo")},
        {QStringLiteral("1250033333"), QStringLiteral("AKIDstormCharlie0000000000000000000000000000003"), QStringLiteral("sk-charlie-Ye5T")},
        {QStringLiteral("1250044444"), QStringLiteral("AKIDstormDelta4"), QStringLiteral("sk-delta-Pb8Qs3Kx6Wn0Zr2Vc5Hj9Lu1Ft4Ei7Oa")},
        {QStringLiteral("1250055555"), QString::fromUtf8(u8"AKID标识-wide"), QString::fromUtf8(u8"密钥-wide-Tn3Lq8ZsVb")},
        {QStringLiteral("1250066666"), QString::fromUtf8(u8"AKID第六-Gm2"), QStringLiteral("sk-wideid-Wc7Pz1RyQ4")},
        {QStringLiteral("1300000001"), QStringLiteral("AKIDCLITEST00000000000000000000000001"), QStringLiteral("cli-test-key-Zq8vX2pLm4Wd")},
        {QStringLiteral("1300000002"), QStringLiteral("AKIDBATCHTEST0000000000000000000000001"), QStringLiteral("batch-test-key-Rk3nW7qZ")},
        {QStringLiteral("1250000001"), QStringLiteral("AKIDSECONDSET"), QStringLiteral("sk-second-Rb6Dn0WqEu")},
        {QStringLiteral("1250000002"), QStringLiteral("AKIDADDEDLATER"), QStringLiteral("sk-added-Jm5Xc2TvKo")},
    };
    static_assert(sizeof(sets) / sizeof(sets[0]) == size_t(Set::Count), "one row per set");
    return sets[int(set)];
}

// The four sets the storm and the soak rotate through.
inline QList<Credential> Rotation()
{
    return {Of(Set::Alpha), Of(Set::Bravo), Of(Set::Charlie), Of(Set::Delta)};
}

// A key no credential set holds, for requests that must fail their signature check.
inline QString WrongKey()
{
    return QStringLiteral("sk-wrong-Hq7Ue4NbZ1");
}

// Every key above and the emulator's own demo key: what the closing scan looks for.
inline QStringList AllKeys()
{
    QStringList keys;
    for (int i = 0; i < int(Set::Count); ++i)
        keys << Of(Set(i)).secretKey;
    keys << WrongKey() << FaceEmulator::DefaultCredential().secretKey;
    return keys;
}

} // namespace TestSecrets
