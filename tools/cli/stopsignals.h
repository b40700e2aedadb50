// SPDX-License-Identifier: MIT
#pragma once

// Ctrl-C and termination requests counted instead of ending the process: SIGINT and
// SIGTERM on POSIX, the console control events (Ctrl-C, Ctrl-Break, close) on Windows.
// Whichever thread receives them, Count() shows them on any thread.
namespace StopSignals {

// Installs the handlers once; false when the system refuses.
bool Install();
int Count();

} // namespace StopSignals
