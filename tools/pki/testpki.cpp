// SPDX-License-Identifier: MIT
#include "testpki.h"

#include <QHostAddress>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace {

// Makes key pairs and X.509 certificates in memory and hands them around as PEM text. Each Make
// function creates a fresh key, fills in an unsigned certificate through NewCert, adds extensions
// and signs last; those that need an issuer first parse its PEM back into OpenSSL objects. A null
// or failed step that is checked on the way yields an empty KeyPair, so callers test for empty
// PEMs. Deleter takes the free function as a template argument, which lets the unique_ptr aliases
// release OpenSSL objects on every early return.
template <typename T, void (*Free)(T*)>
struct Deleter
{
    void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

PKey NewKey()
{
    return PKey(EVP_RSA_gen(2048));
}

// The BIO keeps ownership of the memory behind data; QByteArray copies it, so the result outlives
// the BIO.
QByteArray BioText(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? QByteArray(data, int(size)) : QByteArray();
}

QByteArray CertPem(X509* cert)
{
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
        return {};
    return BioText(bio.get());
}

// The null cipher leaves the key unencrypted, so ReadKey needs no passphrase to load it again.
QByteArray KeyPem(EVP_PKEY* key)
{
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    return BioText(bio.get());
}

Cert ReadCert(const QByteArray& pem)
{
    // The BIO reads straight from pem without copying, so pem must stay alive until parsing ends.
    Bio bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    return Cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

PKey ReadKey(const QByteArray& pem)
{
    Bio bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    return PKey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Builds an extension from OpenSSL's textual syntax and appends it to cert. The context tells
// "hash" which subject key to digest and "keyid" which issuer certificate to take the identifier
// from. No configuration database is attached, so value cannot refer to one. Returns false when
// the text does not parse.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores its own copy, so ext is freed whether or not adding succeeded.
    X509_EXTENSION_free(ext);
    return ok;
}

// An unsigned certificate for key with a random serial, issued by issuer (itself when null).
Cert NewCert(EVP_PKEY* key, const QString& commonName, X509* issuer, qint64 notBefore, qint64 notAfter)
{
    Cert cert(X509_new());
    if (!cert)
        return {};
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clears the top bit so the number fits 16 bytes in DER: a first byte of 0xFF becomes 0x7F,
    // whereas leaving it set would need an extra zero byte to stay positive.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    // Offsets are seconds from now; -3600 starts validity an hour ago, so a peer whose clock runs
    // slightly behind still accepts the certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), long(notBefore));
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), long(notAfter));
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    const QByteArray cn = commonName.toUtf8();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.constData()), -1, -1, 0);
    // Copies the name as it stands, so for a self-issued certificate the CN must already have been
    // added.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    return cert;
}

} // namespace

namespace TestPki {

KeyPair MakeCa(const QString& commonName)
{
    PKey key = NewKey();
    if (!key)
        return {};
    Cert cert = NewCert(key.get(), commonName, nullptr, -3600, 30LL * 24 * 3600);
    // The signature covers the extensions, so X509_sign comes last; it returns the signature
    // length, or 0 on failure. The subject key identifier added here is what "keyid:always" looks
    // up when this CA issues another certificate.
    if (!cert
        || !AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE")
        || !AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign")
        || !AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash")
        || X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        return {};
    return KeyPair{CertPem(cert.get()), KeyPem(key.get())};
}

KeyPair MakeIntermediateCa(const KeyPair& root, const QString& commonName)
{
    Cert rootCert = ReadCert(root.certPem);
    PKey rootKey = ReadKey(root.keyPem);
    PKey key = NewKey();
    if (!rootCert || !rootKey || !key)
        return {};
    Cert cert = NewCert(key.get(), commonName, rootCert.get(), -3600, 30LL * 24 * 3600);
    // Signed with root's key, while the new key goes into the certificate. "keyid:always" fails if
    // root has no subject key identifier, and the result is then an empty pair.
    if (!cert
        || !AddExtension(cert.get(), rootCert.get(), NID_basic_constraints, "critical,CA:TRUE")
        || !AddExtension(cert.get(), rootCert.get(), NID_key_usage, "critical,keyCertSign,cRLSign")
        || !AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash")
        || !AddExtension(cert.get(), rootCert.get(), NID_authority_key_identifier, "keyid:always")
        || X509_sign(cert.get(), rootKey.get(), EVP_sha256()) == 0)
        return {};
    return KeyPair{CertPem(cert.get()), KeyPem(key.get())};
}

// Returns the server certificate alone, without ca's; when ca is an intermediate, the server has
// to supply that certificate to clients separately.
KeyPair MakeServerCert(const KeyPair& ca, const ServerCertOptions& options)
{
    Cert caCert = ReadCert(ca.certPem);
    PKey caKey = ReadKey(ca.keyPem);
    PKey key = NewKey();
    if (!caCert || !caKey || !key)
        return {};
    const QString cn = options.names.isEmpty() ? QStringLiteral("server") : options.names.first();
    Cert cert = NewCert(key.get(), cn, caCert.get(), options.notBeforeOffset, options.notAfterOffset);
    QStringList alt;
    for (const QString& n : options.names) {
        QHostAddress ip;
        alt << (ip.setAddress(n) ? QStringLiteral("IP:") : QStringLiteral("DNS:")) + n;
    }
    const QByteArray san = alt.join(QLatin1Char(',')).toUtf8();
    // The null test must come first, as the later calls dereference cert. An empty name list skips
    // the alternative name extension, leaving just the "server" CN.
    if (!cert
        || !AddExtension(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE")
        || !AddExtension(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth")
        // Names the CA's key, so a verifier that trusts several CAs of the same name
        // (one emulator's after another's) picks the one that signed.
        || !AddExtension(cert.get(), caCert.get(), NID_authority_key_identifier, "keyid:always")
        || (!san.isEmpty() && !AddExtension(cert.get(), caCert.get(), NID_subject_alt_name, san.constData()))
        || X509_sign(cert.get(), caKey.get(), EVP_sha256()) == 0)
        return {};
    return KeyPair{CertPem(cert.get()), KeyPem(key.get())};
}

// Process-wide: it changes a copy of the default configuration and installs it, so call it before
// creating the connections that should trust the CA. Configurations already taken from the default
// keep their old list.
void TrustInQt(const QByteArray& caCertPem)
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificates(QSslCertificate::fromData(caCertPem, QSsl::Pem));
    QSslConfiguration::setDefaultConfiguration(config);
}

} // namespace TestPki
