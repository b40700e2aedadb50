// SPDX-License-Identifier: MIT
#pragma once

#include <QNetworkAccessManager>

class QNetworkReply;

// Qt's own HTTP stack held to the library's reply limits (ReplyLimit): each reply is
// watched as its headers and bytes arrive, on the manager's thread, and aborted
// (OperationCanceledError) when its status line or headers pass their bounds, it names
// a coding that was not offered, its length or transfer coding is malformed, it
// declares a length past the cap, or holds more decoded bytes than the cap. Everything
// else is Qt's, unchanged. The headers are checked only once Qt hands them over: Qt's
// HTTP thread has read them into memory without a bound before, which no watch from
// outside can prevent.
//
// Qt 5.15 sends a request again, up to three times, whenever its connection ends before
// the answer has begun, also on a fresh connection whose server read the whole request
// and may have acted on it. This manager hands Qt each body (of a known size) in a device
// that lets Qt rewind it for such a resend only when MayReplay allows it; otherwise the
// reply ends with ContentReSendError. One manager serves one worker, one request at a time.
class QLimitedNetworkManager : public QNetworkAccessManager
{
    Q_OBJECT
public:
    explicit QLimitedNetworkManager(QObject* parent = nullptr);

    // Puts any reply of Qt's stack under the limits; the watch ends with the reply.
    static void Watch(QNetworkReply* reply);

    // What a request's body device knows of its own attempt.
    struct Attempt
    {
        bool freshConnection = false; // it made its own connection (a TLS handshake)
        bool replayed = false; // its one resend is spent
    };
    // Whether Qt may send the request of attempt again; a yes spends the resend.
    bool MayReplay(Attempt& attempt);

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData) override;

private:
    void NoteConnectionAfter(QNetworkReply* reply);

    bool connectionKept = false; // the last reply left its connection open for the next request
};
