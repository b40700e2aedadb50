// SPDX-License-Identifier: MIT
#pragma once

#include <QList>

// The process's own accepted TCP sockets on a local port. httplib hands its handlers
// no socket, so servers in this process reach a connection this way: to reset it, or
// to end kept-alive connections at once when they stop instead of waiting them out.
QList<int> AcceptedSockets(int localPort, int remotePort = -1);

// Shuts down every accepted socket on localPort, waking the threads that serve them.
void ShutdownAcceptedSockets(int localPort);

// Sets the backlog of the process's listening socket on localPort. httplib listens with a
// backlog of 5, so a burst of connections would see SYNs dropped and retried seconds later.
void WidenListenBacklog(int localPort, int backlog);
