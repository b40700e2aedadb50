// SPDX-License-Identifier: MIT
#pragma once

#include "command.h"

// emulator: the face service emulator in the foreground until Ctrl-C or SIGTERM. The
// one front-end of the emulator; vaviradur-emulator runs this command too.
std::unique_ptr<Command> MakeEmulatorCommand();
