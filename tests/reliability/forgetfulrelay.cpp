// SPDX-License-Identifier: MIT
#include "forgetfulrelay.h"

#include "netcompat.h"

#include <algorithm>

namespace {

// Returns a connected loopback socket that the caller must close, or -1, in which case nothing is
// left open.
int ConnectTo(int port)
{
    const int fd = int(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
        return fd;
    if (fd >= 0)
        NetCompat::CloseSocket(fd);
    return -1;
}

// Everything readable on from goes to to; false once either side is gone.
bool Pass(int from, int to)
{
    char buffer[16384];
    const int count = int(recv(from, buffer, sizeof(buffer), 0));
    // Zero is the peer's orderly close and a negative count an error; either ends the link.
    if (count <= 0)
        return false;
    // send may take only part of the buffer, so the rest is offered again until all count bytes
    // are out.
    for (int done = 0; done < count;) {
        const int sent = int(send(to, buffer + done, count - done, NetCompat::kSendNoSignal));
        if (sent <= 0)
            return false;
        done += sent;
    }
    return true;
}

} // namespace

ForgetfulRelay::ForgetfulRelay(int targetPort)
    : targetPort(targetPort)
{
}

ForgetfulRelay::~ForgetfulRelay()
{
    Stop();
}

bool ForgetfulRelay::Start()
{
    listener = int(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port in address is still zero, so bind picks a free one and getsockname writes it back
    // for HostPort.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    port = ntohs(address.sin_port);
    stopping = false;
    thread = std::thread([this] { Loop(); });
    return true;
}

void ForgetfulRelay::Stop()
{
    // The flag comes before the join, and the sockets are closed only after it, so Loop never
    // polls a descriptor closed here. A second call finds nothing left to do.
    stopping = true;
    if (thread.joinable())
        thread.join();
    std::lock_guard<std::mutex> guard(lock);
    for (Link& link : links)
        Drop(link, false);
    links.clear();
    if (listener >= 0)
        NetCompat::CloseSocket(listener);
    listener = -1;
}

QString ForgetfulRelay::HostPort() const
{
    return QStringLiteral("127.0.0.1:%1").arg(port);
}

void ForgetfulRelay::ForgetConnections()
{
    std::lock_guard<std::mutex> guard(lock);
    // Only marks the links; Loop resets one when its client side next becomes readable, while
    // server bytes still pass until then.
    for (Link& link : links)
        link.forgotten = true;
}

void ForgetfulRelay::Drop(Link& link, bool reset)
{
    if (reset)
        NetCompat::ArmReset(link.client);
    NetCompat::CloseSocket(link.client);
    NetCompat::CloseSocket(link.server);
    // The -1 in client is what Loop's final erase looks for.
    link.client = link.server = -1;
}

void ForgetfulRelay::Loop()
{
    while (!stopping) {
        // Entry 0 is the listener; link n has its client at 2n+1 and its server at 2n+2.
        std::vector<NetCompat::PollFd> fds{{NetCompat::PollFd{}}};
        fds[0].fd = listener;
        fds[0].events = POLLIN;
        {
            std::lock_guard<std::mutex> guard(lock);
            for (const Link& link : links) {
                for (int fd : {link.client, link.server}) {
                    NetCompat::PollFd entry{};
                    entry.fd = fd;
                    entry.events = POLLIN;
                    fds.push_back(entry);
                }
            }
        }
        // The lock is not held while waiting, and the 20 ms limit bounds how long Stop waits for
        // an idle loop.
        if (NetCompat::Poll(fds.data(), fds.size(), 20) <= 0)
            continue;
        std::lock_guard<std::mutex> guard(lock);
        if (fds[0].revents & POLLIN) {
            const int client = int(accept(listener, nullptr, nullptr));
            const int server = client >= 0 ? ConnectTo(targetPort) : -1;
            if (server >= 0)
                links.push_back({client, server, false});
            else if (client >= 0)
                NetCompat::CloseSocket(client);
        }
        // With two links fds has five entries, so i takes 0 and 2 and reaches links 0 and 1. A
        // link accepted just above has no entries yet and waits for the next round.
        for (size_t i = 0; i + 1 < fds.size(); i += 2) {
            Link& link = links[i / 2];
            bool alive = true;
            if (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) {
                if (link.forgotten) {
                    // The box has no state for this connection: the packet is refused.
                    Drop(link, true);
                    continue;
                }
                alive = Pass(link.client, link.server);
            }
            if (alive && (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)))
                alive = Pass(link.server, link.client);
            if (!alive)
                Drop(link, false);
        }
        // Erasing inside the loop above would shift later links away from their poll entries.
        links.erase(std::remove_if(links.begin(), links.end(), [](const Link& l) { return l.client < 0; }), links.end());
    }
}
