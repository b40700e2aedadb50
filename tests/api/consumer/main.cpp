// SPDX-License-Identifier: MIT
#include <vaviradur.h>

#include <cstdio>

int main()
{
    KX_InitTencentFaceApp(QStringLiteral("app"), QStringLiteral("id"), QStringLiteral("key"), false);
    // A malformed host is refused before any request is made.
    const EN_VAVirAdur_RSLT result = KX_ConfigureTencentFaceApp(QStringLiteral("bad/host"), QString(), false, 0);
    std::printf("%d\n", int(result));
    return result == RSLT_FAILED ? 0 : 1;
}
