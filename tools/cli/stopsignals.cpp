// SPDX-License-Identifier: MIT
#include "stopsignals.h"

#include <atomic>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#endif

namespace {

// Lock-free, so the handler may touch it.
std::atomic<int> received{0};

#ifdef _WIN32
BOOL WINAPI OnConsoleEvent(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    received.fetch_add(1);
    return TRUE;
}
#else
void OnStopSignal(int)
{
    received.fetch_add(1);
}
#endif

} // namespace

namespace StopSignals {

bool Install()
{
    static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free counter");
#ifdef _WIN32
    static const bool installed = SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0;
#else
    static const bool installed = [] {
        struct sigaction action = {};
        action.sa_handler = OnStopSignal;
        action.sa_flags = SA_RESTART; // reads and writes carry on; the batch looks at Count()
        sigemptyset(&action.sa_mask);
        return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
    }();
#endif
    return installed;
}

int Count()
{
    return received.load();
}

} // namespace StopSignals
