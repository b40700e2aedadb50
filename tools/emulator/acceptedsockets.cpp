// SPDX-License-Identifier: MIT
#include "acceptedsockets.h"

#include "netcompat.h"

#ifdef __linux__
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <thread>

#include <QDir>
#include <QStringList>

#ifdef _WIN32
#include <mutex>
#include <set>
#endif

namespace {

int PortOf(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

#ifdef _WIN32
// Windows has no list of a process's sockets to read: httplib's accept and close calls
// come through here (httplibcompat.h), and the open ones are kept.
std::mutex trackedLock;
std::set<SOCKET>& Tracked()
{
    static std::set<SOCKET> sockets;
    return sockets;
}

QList<int> Candidates()
{
    QList<int> fds;
    std::lock_guard<std::mutex> guard(trackedLock);
    for (SOCKET s : Tracked())
        fds << int(s);
    return fds;
}
#else
QList<int> Candidates()
{
    QList<int> fds;
    const QStringList entries = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System);
    for (const QString& entry : entries) {
        bool ok = false;
        const int fd = entry.toInt(&ok);
        if (ok)
            fds << fd;
    }
    return fds;
}
#endif

} // namespace

#ifdef _WIN32
namespace NetCompat {

SOCKET TrackedAccept(SOCKET listener, sockaddr* address, int* length)
{
    const SOCKET accepted = ::accept(listener, address, length);
    if (accepted != INVALID_SOCKET) {
        std::lock_guard<std::mutex> guard(trackedLock);
        Tracked().insert(accepted);
    }
    return accepted;
}

int TrackedClose(SOCKET fd)
{
    {
        std::lock_guard<std::mutex> guard(trackedLock);
        Tracked().erase(fd);
    }
    return ::closesocket(fd);
}

} // namespace NetCompat
#endif

// The sockets whose local port is localPort (and whose peer port is remotePort, unless
// that is -1); the listening socket has no peer and is left out.
QList<int> AcceptedSockets(int localPort, int remotePort)
{
    QList<int> sockets;
    for (int fd : Candidates()) {
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t localLength = sizeof(local);
        socklen_t peerLength = sizeof(peer);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 || PortOf(local) != localPort)
            continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
            continue; // the listening socket
        if (remotePort < 0 || PortOf(peer) == remotePort)
            sockets << fd;
    }
    return sockets;
}


void ShutdownAcceptedSockets(int localPort)
{
    for (int fd : AcceptedSockets(localPort))
        shutdown(fd, SHUT_RDWR);
}

void WidenListenBacklog(int localPort, int backlog)
{
#ifdef _WIN32
    // httplib listens with SOMAXCONN there from the start (httplibcompat.h), and a second
    // listen() on Windows leaves the backlog as it is.
    Q_UNUSED(localPort);
    Q_UNUSED(backlog);
#else
    const QStringList entries = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System);
    for (const QString& entry : entries) {
        bool ok = false;
        const int fd = entry.toInt(&ok);
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t localLength = sizeof(local);
        socklen_t peerLength = sizeof(peer);
        int listening = 0;
        socklen_t flagLength = sizeof(listening);
        if (!ok || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 || PortOf(local) != localPort
            || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0
            || getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flagLength) != 0 || !listening)
            continue;
        listen(fd, backlog); // on a listening socket this only changes the backlog
    }
#endif
}

void CutConnection(int fd, int localPort, int remotePort)
{
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof(local);
    socklen_t peerLength = sizeof(peer);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 || PortOf(local) != localPort
        || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 || PortOf(peer) != remotePort)
        return;
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof(abort));
    shutdown(fd, SHUT_RDWR);
#ifdef __linux__
    // The descriptor now names /dev/null: the socket closes (with the reset armed above) once
    // no call is in it any more, and the next read of the serving thread sees end of input.
    static const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull >= 0)
        dup3(devNull, fd, O_CLOEXEC);
#endif
}

void ResetConnection(int fd)
{
#ifdef __linux__
    // What was written is let through first (for up to 200 ms): a reset drops whatever the
    // peer has not yet acknowledged, and a client that never saw the answer's headers may
    // wait out its own time limit instead of reporting the reset.
    for (int waited = 0; waited < 200; ++waited) {
        int unacknowledged = 0;
        if (ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
#endif
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof(abort));
#ifdef __linux__
    // The serving thread is the only one in a call on fd, so replacing it closes the socket.
    static const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull >= 0)
        dup3(devNull, fd, O_CLOEXEC);
#else
    // No descriptor to put in its place: a shutdown ends the connection here (a FIN, then
    // the reset at httplib's close), so that nothing more of the answer goes out.
    shutdown(fd, SHUT_RDWR);
#endif
}
