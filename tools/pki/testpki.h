// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// A throw-away certificate authority and server certificates for loopback
// servers (tests, the demo, the emulator). Everything is made in memory with
// OpenSSL; nothing touches the system trust store.
namespace TestPki {

struct KeyPair
{
    QByteArray certPem;
    QByteArray keyPem;
};

struct ServerCertOptions
{
    // Subject alternative names; entries that parse as an IP address become IP entries.
    QStringList names{QStringLiteral("127.0.0.1"), QStringLiteral("::1"), QStringLiteral("localhost")};
    // Validity relative to now, in seconds; a negative notAfter makes an expired certificate.
    qint64 notBeforeOffset = -3600;
    qint64 notAfterOffset = 7 * 24 * 3600;
};

// A new self-signed CA (RSA 2048, SHA-256). Empty pems when OpenSSL fails.
KeyPair MakeCa(const QString& commonName = QStringLiteral("VAViradur Test CA"));

// A CA certificate signed by root (an intermediate): CA:TRUE, naming root's key.
KeyPair MakeIntermediateCa(const KeyPair& root, const QString& commonName = QStringLiteral("VAViradur Test Intermediate CA"));

// A server certificate signed by ca.
KeyPair MakeServerCert(const KeyPair& ca, const ServerCertOptions& options = {});

// Adds the CA certificate to Qt's default SSL configuration, so QNetworkAccessManager trusts it.
void TrustInQt(const QByteArray& caCertPem);

} // namespace TestPki
