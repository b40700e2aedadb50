// SPDX-License-Identifier: MIT
#pragma once

// Stop requests and standard streams of the command-line tools, on POSIX and Windows.
//
// A stop request is SIGINT or SIGTERM on POSIX; on Windows a console control event
// (Ctrl-C, Ctrl-Break, the console closing) or a WM_CLOSE posted to the main thread,
// which is what QProcess::terminate() sends there. Requests are counted instead of
// ending the process.
namespace ConsoleCompat {

// Starts catching stop requests (once; later calls return the first answer). Call it
// from the main thread. False when the handlers cannot be installed.
bool CatchStopRequests();

// The stop requests so far, on any thread. On Windows a WM_CLOSE counts once the main
// thread has looked (here, in StopRequested or in WaitForStopRequest).
int StopRequestCount();

// Blocks the main thread until a stop request arrives (at once if one already has).
void WaitForStopRequest();

// Waits up to ms milliseconds for a stop request; true once one has arrived. A
// timeout of 0 only looks. Call it from the main thread.
bool StopRequested(int ms = 0);

// Standard output and error write their bytes as given: Windows' text mode would turn
// every "\n" into "\r\n". Nothing to do elsewhere.
void UseBinaryStandardStreams();

// Whether standard error is a terminal (for progress lines).
bool StandardErrorIsTerminal();

} // namespace ConsoleCompat
