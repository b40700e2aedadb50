// SPDX-License-Identifier: MIT
#include <qkxlogfile.h>
#include <vaviradur.h>

#include <QSslConfiguration>

#include <cstdio>

int main()
{
    // A sink of the host's own, from the installed header; lines go to standard error.
    QKXLogFile sink;
    QKXLogFile::Install(&sink);
    // The README's CA recipe compiles and links against Qt5::Network.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates(QSslConfiguration::systemCaCertificates());
    QSslConfiguration::setDefaultConfiguration(config);

    KX_InitTencentFaceApp(QStringLiteral("app"), QStringLiteral("id"), QStringLiteral("key"), false);
    // A malformed host is refused before any request is made.
    const EN_VAVirAdur_RSLT result = KX_ConfigureTencentFaceApp(QStringLiteral("bad/host"), QString(), false, 0);
    std::printf("%d\n", int(result));
    QKXLogFile::Install(nullptr);
    return result == RSLT_FAILED ? 0 : 1;
}
