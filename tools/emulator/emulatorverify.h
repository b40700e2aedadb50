// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// The emulator's signature checks as pure functions: a raw request and the accepted
// credentials in, a verdict out. No server, no clock and no shared state are involved,
// so tests and fuzz targets can call them directly. Safe to call from any thread.

// One set of credentials the emulator accepts.
struct EmulatorCredential
{
    QString appId;
    QString secretId;
    QString secretKey;
};

// A request as it came off the wire.
struct EmulatorRequest
{
    QByteArray method;
    QByteArray target; // path and query as sent, e.g. "/" or "/face/compare"
    QList<QPair<QByteArray, QByteArray>> headers; // names as sent; from the server grouped by name
    QByteArray body;

    // The first value of a header, found without regard to letter case; empty when absent.
    QByteArray HeaderValue(const QByteArray& name) const;
    int HeaderCount(const QByteArray& name) const;
    QByteArray Path() const;
    QByteArray Query() const;
};

enum class EmulatorScheme
{
    Unknown, // not recognised as any of the three schemes
    Parameter, // form body signed with HmacSHA256 (or HmacSHA1) parameters
    Tc3, // JSON body signed with TC3-HMAC-SHA256 headers
    Legacy // legacy "authorization" token on /face/compare
};

struct EmulatorVerdict
{
    EmulatorScheme scheme = EmulatorScheme::Unknown;
    bool accepted = false;
    QString errorCode; // cloud error code ("AuthFailure.SignatureFailure"); empty when accepted or legacy
    int legacyCode = 0; // legacy "code"; 0 when accepted or cloud
    QString message; // the service-style explanation that goes into the reply
    QString action; // "CompareFace" or "DetectLiveFace" (cloud)
    QString secretId; // as the request named it
    QString appId; // legacy only
    QStringList imageUrls; // UrlA, UrlB / Url / the legacy body's urls
    // What the emulator signed, for tests that want to see why a signature failed.
    // These never hold key material.
    QByteArray canonicalRequest; // TC3 only
    QByteArray stringToSign; // parameter and TC3 schemes; the legacy plain text
};

// The largest distance, in seconds, between a cloud request's timestamp and the clock.
constexpr qint64 kEmulatorMaxClockSkew = 300;

// What the cloud checks accept beyond what the service documents today.
struct EmulatorCloudRules
{
    // The service asks for TC3-HMAC-SHA256 on CompareFace and DetectLiveFace and refuses
    // the parameter signature ("AuthFailure.InvalidAuthorization"). When true, it is
    // checked and taken, with the host signed bare or as the Host header carries it.
    bool acceptParameterSignature = false;
    // The largest base64 image (ImageA, ImageB, Image), in decoded bytes.
    int maxImageBytes = 1024 * 1024;
};

// GET or POST / of the cloud face API: dispatches on the "authorization" header (TC3) or
// the parameters (parameter signature), read from the query of a GET and the body of a
// POST. The host that was signed is read from the Host header. An image is a url (UrlA,
// UrlB, Url) or base64 data (ImageA, ImageB, Image); a base64 image enters imageUrls as
// "image:" followed by the SHA-256 of its bytes in hex, so it is scored like a url.
EmulatorVerdict VerifyCloudRequest(const EmulatorRequest& request, const QList<EmulatorCredential>& accepted, qint64 nowSeconds,
                                   const EmulatorCloudRules& rules = EmulatorCloudRules());

// POST /face/compare of the legacy endpoint.
EmulatorVerdict VerifyLegacyRequest(const EmulatorRequest& request, const QList<EmulatorCredential>& accepted, qint64 nowSeconds);

// "host", "host:port", "[v6]:port" -> the host name alone ("[v6]" keeps its brackets).
QString HostWithoutPort(const QByteArray& hostHeader);

// Decodes an application/x-www-form-urlencoded body ('+' and %XX), keeping order and duplicates.
QList<QPair<QString, QString>> DecodeFormBody(const QByteArray& body);
