// SPDX-License-Identifier: MIT
#pragma once

#include "faceemulator.h"
#include "testpki.h"
#include "vaviradur.h"

#include <QString>

// The set-up of a process that drives the exported checks against an emulator on
// loopback (the soak and storm tests, the call benchmark): start the emulator, trust its
// test CA in Qt's default SSL configuration, point the library's hosts at it (the legacy
// endpoint over HTTPS on the cloud listener unless plain HTTP is asked for) and store
// one credential set. Header-only: the caller links the exported functions itself.
// Returns what failed, or an empty text.
inline QString StartEmulatorSession(FaceEmulator& emulator, const EmulatorCredential& credential,
                                    bool legacyPlainHttp = false, int timeoutMs = 30000)
{
    if (!emulator.Start())
        return QStringLiteral("the emulator did not start");
    TestPki::TrustInQt(emulator.CaCertPem());
    const QString legacyHost = legacyPlainHttp ? emulator.LegacyHost() : emulator.CloudHost();
    if (KX_ConfigureTencentFaceApp(emulator.CloudHost(), legacyHost, legacyPlainHttp, timeoutMs) != RSLT_OK)
        return QStringLiteral("the hosts were not accepted");
    KX_InitTencentFaceApp(credential.appId, credential.secretId, credential.secretKey, true);
    return QString();
}
