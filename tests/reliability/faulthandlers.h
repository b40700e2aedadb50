// SPDX-License-Identifier: MIT
#pragma once

#include "acceptedsockets.h"
#include "support/loopbackserver.h"

#include <QByteArray>

#include "httplibcompat.h"
#include <zlib.h>

#include "netcompat.h"

#include <algorithm>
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

using NetCompat::ArmReset;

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

// Compresses in 64 KiB steps: count bytes of the repeated fill (or data, when given)
// as gzip or, for "deflate", as a zlib stream; never holds more than the output.
inline QByteArray Compressed(bool gzip, const QByteArray& data, qint64 count = -1, char fill = 0)
{
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, gzip ? 15 + 16 : 15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    const QByteArray block(64 * 1024, fill);
    QByteArray out;
    char buffer[64 * 1024];
    qint64 left = count < 0 ? data.size() : count;
    int flush = Z_NO_FLUSH;
    do {
        const QByteArray& source = count < 0 ? data : block;
        const qint64 step = count < 0 ? left : qMin<qint64>(left, block.size());
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(source.constData()));
        stream.avail_in = uInt(step);
        left -= step;
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            deflate(&stream, flush);
            out.append(buffer, int(sizeof buffer - stream.avail_out));
        } while (stream.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&stream);
    return out;
}

// Answers with body as it stands under the given Content-Encoding lines, typed so that
// cpp-httplib does not compress it once more.
inline LoopbackServer::Handler Encoded(const QByteArray& body, const QList<QByteArray>& codings)
{
    const auto bytes = std::make_shared<std::string>(body.toStdString());
    return [bytes, codings](const httplib::Request&, httplib::Response& response) {
        for (const QByteArray& coding : codings)
            response.set_header("Content-Encoding", coding.toStdString());
        response.set_content(*bytes, "application/octet-stream");
    };
}

// Streams count bytes of JSON-looking padding in 64 KiB steps, with the length declared
// up front or chunked; stops when the client has gone.
inline LoopbackServer::Handler Stream(qint64 count, bool declared)
{
    const auto block = std::make_shared<std::string>(64 * 1024, ' ');
    if (declared) {
        return [block, count](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(size_t(count), "application/octet-stream",
                                          [block](size_t offset, size_t length, httplib::DataSink& sink) {
                                              (void)offset;
                                              return sink.write(block->data(), std::min(length, block->size()));
                                          });
        };
    }
    return [block, count](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/octet-stream",
                                              [block, count](size_t offset, httplib::DataSink& sink) {
                                                  if (qint64(offset) >= count) {
                                                      sink.done();
                                                      return true;
                                                  }
                                                  return sink.write(block->data(), block->size());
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
