// SPDX-License-Identifier: MIT
#pragma once

#include "emulatoroutcome.h"
#include "emulatorverify.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

// A local stand-in for the cloud face API (GET and POST / over HTTPS) and the legacy
// endpoint (POST /face/compare over HTTPS and plain HTTP), on loopback only. It checks
// every signature, answers by the outcome words of its urls and records each request;
// any other method or path gets an error in the service's JSON shape, recorded too.
// Its listeners run on threads of their own; every member function is thread-safe.
class FaceEmulator
{
public:
    struct Options
    {
        QString host = QStringLiteral("127.0.0.1"); // 127.0.0.0/8, ::1 or localhost; anything else is refused
        quint16 httpPort = 0; // 0: a free port, kept across Stop()/Start()
        quint16 httpsPort = 0;
        bool http = true;
        bool https = true;
        // Server certificate and key; when empty a CA and a certificate for the host are made at Start().
        QByteArray certPem;
        QByteArray keyPem;
        // Accepted credentials; when empty, DefaultCredential() alone.
        QList<EmulatorCredential> credentials;
        // Seconds an idle kept connection stays open.
        int keepAliveSeconds = 5;
        // Connections served at once per listener: each kept connection holds a serving thread.
        int maxConnections = 256;
        // Service latency: each reply waits a time drawn evenly from [latencyMinMs, latencyMaxMs].
        int latencyMinMs = 0;
        int latencyMaxMs = 0;
        // Account rate limit over both listeners: at most this many requests in each second
        // of the system clock; the rest of that second is answered "RequestLimitExceeded"
        // (legacy code 15) at once, before any signature check. 0: no limit.
        int rateLimit = 0;

        // Limits that keep one client from taking the emulator from the others.
        // A request body larger than this is answered 413 unread.
        size_t maxBodyBytes = 1024 * 1024;
        // A connection that takes longer than this to send a whole request (headers and
        // body), counted from its accept or its last reply, is shut down; so is an idle
        // kept connection once it is due. Time spent in a reply (slow, hold) does not count.
        int requestDeadlineMs = 10000;
        // A connection that sends more than maxBodyBytes plus this between two replies
        // (headers without end, say) is shut down, where the platform counts a socket's
        // received bytes (Linux).
        qint64 maxHeaderBytes = 64 * 1024;
        // Each read and each write of a connection waits at most this long.
        int socketTimeoutSeconds = 5;
        // How long a "hang" holds its connection before the emulator resets it.
        int hangMs = 60000;
        // Requests() keeps the last this many records; older ones are dropped.
        int maxRecords = 100000;
        // ... and no more than this many bytes of requests (target, headers and body) in
        // them. A request that was not accepted keeps only the first kRejectedBodyKept
        // bytes of its body.
        qint64 maxRecordBytes = qint64(64) << 20;

        // Take the parameter signature (HmacSHA256, HmacSHA1) for CompareFace and
        // DetectLiveFace, which the service refuses: they ask for TC3-HMAC-SHA256.
        bool acceptParameterSignature = false;
    };

    static constexpr int kRejectedBodyKept = 4096;

    // One request as it arrived, with the emulator's verdict and the outcome it applied.
    struct Record
    {
        int id = 0;
        bool tls = false;
        int localPort = 0;
        int remotePort = 0; // one value per TCP connection: count them to count connections
        EmulatorRequest request; // the body cut to kRejectedBodyKept bytes unless accepted
        qint64 bodyBytes = 0; // the size of the body as it arrived
        EmulatorVerdict verdict;
        QString outcome; // the outcome word applied; empty for a plain success or an auth error
        double score = 0; // the score answered, when one was
        qint64 receivedMs = 0; // arrival by the system clock, in milliseconds since the epoch
        bool rateLimited = false; // answered "RequestLimitExceeded" by the account rate limit
        int latencyMs = 0; // service latency drawn for this request
    };

    // What one listener has seen since the emulator was made or the last ResetConnectionStats().
    struct ConnectionStats
    {
        int connections = 0; // TCP connections accepted
        int fullHandshakes = 0; // completed TLS handshakes that made a new session (HTTPS listener only)
        int resumedHandshakes = 0; // completed TLS handshakes that resumed an earlier session
    };

    // The made-up demo credentials: app id "1250000000", secret id "AKIDEMULATOR0000000000000000000000000",
    // secret key "emulator-secret-key".
    static EmulatorCredential DefaultCredential();

    FaceEmulator();
    explicit FaceEmulator(const Options& options);
    ~FaceEmulator(); // stops
    FaceEmulator(const FaceEmulator&) = delete;
    FaceEmulator& operator=(const FaceEmulator&) = delete;

    // Binds and starts listening; false (and nothing running) when a port cannot be bound,
    // the host is not loopback or the certificate does not load. A second Start() while
    // running does nothing and returns true. After Stop(), Start() binds the same ports again.
    bool Start();
    // Releases held and hanging replies, closes every connection and joins the threads.
    void Stop();
    bool IsRunning() const;

    QString Host() const;
    quint16 HttpPort() const; // 0 until started
    quint16 HttpsPort() const;
    QString CloudHost() const; // "host:port" of the HTTPS listener, "[::1]:port" for IPv6
    QString LegacyHost() const; // "host:port" of the plain HTTP listener
    QByteArray CaCertPem() const; // the CA that signed the certificate it made; empty when given one
    QByteArray ServerCertPem() const;

    void AddCredential(const EmulatorCredential& credential);
    void SetCredentials(const QList<EmulatorCredential>& credentials);
    QList<EmulatorCredential> Credentials() const;

    // The emulator's clock: the system clock plus an offset, or a fixed instant.
    void SetClockOffset(qint64 seconds);
    void SetFixedNow(qint64 secondsSinceEpoch);
    void UseSystemClock();
    qint64 Now() const;

    // Words applied to every request as if they stood in its urls ("hold", "slow-300", "noface").
    void SetScenario(const QString& words);
    QString Scenario() const;

    // Latency, rate limit and the parameter signature at run time, as in Options; they apply
    // to requests that arrive later.
    void SetAcceptParameterSignature(bool accept);
    void SetLatency(int minMs, int maxMs);
    void SetRateLimit(int requestsPerSecond);

    // The last Options::maxRecords requests, oldest first.
    QList<Record> Requests() const;
    int RequestCount() const;
    void ClearRequests();
    // Waits until at least count requests have been recorded; false on timeout.
    bool WaitForRequests(int count, int timeoutMs) const;

    // Replies held by "hold" so far and not yet released.
    int HeldCount() const;
    bool WaitForHeld(int count, int timeoutMs) const;
    // Lets the oldest count held replies go (all when count < 0); later "hold" requests are held again.
    void ReleaseHeld(int count = -1);

    // Counted per connection as it is accepted and once its handshake completes; kept across
    // Stop() and Start().
    ConnectionStats HttpsConnectionStats() const;
    ConnectionStats HttpConnectionStats() const;
    void ResetConnectionStats();

private:
    struct State;
    std::shared_ptr<State> state;
};
