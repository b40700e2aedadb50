// SPDX-License-Identifier: MIT
#pragma once

#include "acceptedsockets.h"
#include "support/loopbackserver.h"

#include <QByteArray>

#include <httplib.h>

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

// Replies that misbehave on the wire, as LoopbackServer handlers. Each runs on a
// server thread and works on the connection of the request it serves.
namespace FaultHandlers {

inline int SocketOf(const httplib::Request& request)
{
    if (request.ssl)
        return SSL_get_fd(request.ssl);
    return AcceptedSockets(request.local_port, request.remote_port).value(0, -1);
}

// With a zero linger time the close that follows sends a TCP reset, not a FIN.
inline void ArmReset(int fd)
{
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
}

// Status and headers, then one byte of the declared body every stepMs for up to
// totalMs; ends early once the client has gone.
inline LoopbackServer::Handler Trickle(int stepMs, int totalMs)
{
    return [stepMs, totalMs](const httplib::Request&, httplib::Response& response) {
        const size_t length = size_t(totalMs / stepMs) + 1;
        response.set_content_provider(length, "application/json",
                                      [stepMs](size_t, size_t, httplib::DataSink& sink) {
                                          std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
                                          return sink.write(" ", 1);
                                      });
    };
}

// Declares the length of body, sends its first sent bytes, lets them reach the
// client, then resets the connection.
inline LoopbackServer::Handler CutMidBody(const QByteArray& body, int sent)
{
    const auto whole = std::make_shared<std::string>(body.toStdString());
    return [whole, sent](const httplib::Request& request, httplib::Response& response) {
        const int fd = SocketOf(request);
        response.set_content_provider(whole->size(), "application/json",
                                      [whole, sent, fd](size_t, size_t, httplib::DataSink& sink) {
                                          sink.write(whole->data(), size_t(sent));
                                          std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                          ArmReset(fd);
                                          return false;
                                      });
    };
}

// Reads the whole request, then closes the connection without a byte of answer.
inline LoopbackServer::Handler CloseWithoutAnswer()
{
    return [](const httplib::Request& request, httplib::Response&) {
        shutdown(SocketOf(request), SHUT_RDWR);
    };
}

// Ends the server side of every connection it holds, as an idle timeout does;
// with reset true by a TCP reset instead of a FIN.
inline void CloseKeptConnections(int port, bool reset)
{
    for (int fd : AcceptedSockets(port)) {
        if (reset)
            ArmReset(fd);
        shutdown(fd, SHUT_RDWR);
    }
}

} // namespace FaultHandlers
