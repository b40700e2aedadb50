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

// Ends a connection that httplib serves at once, for good: the peer gets a reset, and the
// serving thread reads an end of input at its next read and closes the descriptor, which
// stays taken until then so that no new socket gets its number. A shutdown alone would
// let a client that keeps sending be read on. Nothing happens unless fd is still the
// connection between localPort and remotePort.
void CutConnection(int fd, int localPort, int remotePort);

// Resets a connection that httplib serves, from its serving thread, at once and with no
// FIN before the reset: the socket is closed with a zero linger time and without a
// shutdown, and fd is left naming /dev/null, so that httplib's own shutdown and close
// that follow touch no socket. Where that cannot be done (not Linux) the connection is shut
// down and the reset follows at httplib's close.
void ResetConnection(int fd);
