// SPDX-License-Identifier: MIT
#include "consolecompat.h"

#include <atomic>
#include <cstdio>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace {

// Lock-free, so the signal handler may touch it.
std::atomic<int> requests{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free counter");

#ifdef _WIN32
HANDLE stopEvent = nullptr;

// Runs on a thread of its own that the system makes for the event.
BOOL WINAPI OnConsoleControl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    requests.fetch_add(1);
    SetEvent(stopEvent);
    return TRUE;
}

DWORD mainThread = 0;

// Takes the main thread's posted messages; a WM_CLOSE is a stop request.
void TakeThreadMessages()
{
    if (GetCurrentThreadId() != mainThread)
        return;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_CLOSE)
            requests.fetch_add(1);
    }
}
#else
int stopPipe[2] = {-1, -1};

// Whichever thread the signal lands on, the write wakes the waiting main thread.
void OnStopSignal(int)
{
    requests.fetch_add(1);
    const char byte = 1;
    const ssize_t written = write(stopPipe[1], &byte, 1);
    (void)written;
}
#endif

bool Install()
{
#ifdef _WIN32
    stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    mainThread = GetCurrentThreadId();
    // The main thread's message queue exists from here on, so a WM_CLOSE posted to it is kept.
    MSG message;
    PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    return stopEvent && SetConsoleCtrlHandler(OnConsoleControl, TRUE);
#else
    if (pipe(stopPipe) != 0)
        return false;
    for (int fd : stopPipe) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    action.sa_flags = SA_RESTART; // reads and writes carry on; callers look at the count
    sigemptyset(&action.sa_mask);
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
#endif
}

} // namespace

namespace ConsoleCompat {

bool CatchStopRequests()
{
    static const bool installed = Install();
    return installed;
}

int StopRequestCount()
{
#ifdef _WIN32
    TakeThreadMessages();
#endif
    return requests.load();
}

bool StopRequested(int ms)
{
    if (requests.load() > 0)
        return true;
#ifdef _WIN32
    if (!stopEvent)
        return false;
    TakeThreadMessages();
    if (requests.load() > 0)
        return true;
    const DWORD woken = MsgWaitForMultipleObjects(1, &stopEvent, FALSE, ms < 0 ? INFINITE : DWORD(ms), QS_POSTMESSAGE);
    if (woken == WAIT_OBJECT_0 + 1)
        TakeThreadMessages();
#else
    if (stopPipe[0] < 0)
        return false;
    pollfd readable{stopPipe[0], POLLIN, 0};
    if (poll(&readable, 1, ms) > 0) {
        char byte = 0;
        while (read(stopPipe[0], &byte, 1) > 0) {
        }
    }
#endif
    return requests.load() > 0;
}

void WaitForStopRequest()
{
    while (!StopRequested(-1)) {
    }
}

void UseBinaryStandardStreams()
{
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
}

bool StandardErrorIsTerminal()
{
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(fileno(stderr)) != 0;
#endif
}

} // namespace ConsoleCompat
