// SPDX-License-Identifier: MIT
#pragma once

// cpp-httplib, as every file of the project includes it. On Windows it is used header-only
// and there is no /proc to find a server's accepted sockets, so its accept and close calls
// are routed through a registry (see AcceptedSockets). Every file must include httplib
// this way, so that all copies of its inline code agree.

#include "netcompat.h"

#ifdef _WIN32
namespace NetCompat {
SOCKET TrackedAccept(SOCKET listener, sockaddr* address, int* length);
int TrackedClose(SOCKET fd);
} // namespace NetCompat
// Windows refuses connections beyond the listen backlog at once (Linux lets the client
// try again): room for many clients that connect together.
#define CPPHTTPLIB_LISTEN_BACKLOG SOMAXCONN
#define accept NetCompat::TrackedAccept
#define closesocket NetCompat::TrackedClose
#include <httplib.h>
#undef accept
#undef closesocket
#else
#include <httplib.h>
#endif
