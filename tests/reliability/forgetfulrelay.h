// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <atomic>
#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

// A TCP relay on 127.0.0.1 in front of a local server, standing in for the NAT or
// load balancer between a host and the service. It can forget the connections it
// carries, as such a box does after an idle timeout: the peers are not told, and
// the next bytes a client sends on a forgotten connection are answered with a TCP
// reset and never reach the server. Runs on a thread of its own.
class ForgetfulRelay
{
public:
    explicit ForgetfulRelay(int targetPort);
    ~ForgetfulRelay();

    bool Start(); // listens on a free port
    void Stop();
    QString HostPort() const; // "127.0.0.1:<port>"

    void ForgetConnections();

private:
    struct Link
    {
        int client = -1;
        int server = -1;
        bool forgotten = false;
    };
    void Loop();
    void Drop(Link& link, bool reset);

    const int targetPort;
    int listener = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::thread thread;
    std::mutex lock;
    std::vector<Link> links;
};
