// SPDX-License-Identifier: MIT
#pragma once

// The socket calls of the tools and tests on POSIX and on Windows (winsock). Sockets
// are kept as int: a winsock SOCKET fits, and INVALID_SOCKET becomes -1.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#ifndef SHUT_RDWR
#define SHUT_RDWR SD_BOTH
#endif
#else
#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace NetCompat {

#ifdef _WIN32
using PollFd = WSAPOLLFD;
constexpr int kSendNoSignal = 0; // winsock raises no SIGPIPE
#else
using PollFd = pollfd;
constexpr int kSendNoSignal = MSG_NOSIGNAL;
#endif

inline int CloseSocket(int fd)
{
#ifdef _WIN32
    return closesocket(static_cast<SOCKET>(fd));
#else
    return ::close(fd);
#endif
}

inline int Poll(PollFd* fds, size_t count, int timeoutMs)
{
#ifdef _WIN32
    return WSAPoll(fds, ULONG(count), timeoutMs);
#else
    return ::poll(fds, nfds_t(count), timeoutMs);
#endif
}

// recv() and accept() on fd give up after ms milliseconds.
inline bool SetReceiveTimeout(int fd, int ms)
{
#ifdef _WIN32
    const DWORD patience = DWORD(ms);
#else
    const timeval patience{ms / 1000, (ms % 1000) * 1000};
#endif
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&patience), sizeof(patience)) == 0;
}

// With a zero linger time, the close that follows sends a TCP reset instead of a FIN.
inline void ArmReset(int fd)
{
    linger abort{};
    abort.l_onoff = 1;
    abort.l_linger = 0;
    setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof(abort));
}

// Whether the socket call that just failed on this thread gave up at its time limit
// (SO_RCVTIMEO) or would have blocked, rather than failing.
inline bool LastCallTimedOut()
{
#ifdef _WIN32
    const int error = WSAGetLastError();
    return error == WSAETIMEDOUT || error == WSAEWOULDBLOCK;
#else
    return errno == EAGAIN || errno == EWOULDBLOCK;
#endif
}

inline bool SetReuseAddress(int fd)
{
    const int yes = 1;
    return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof(yes)) == 0;
}

} // namespace NetCompat
