// SPDX-License-Identifier: MIT
#pragma once

#include "command.h"

// demo: every kind of check against an emulator of its own.
std::unique_ptr<Command> MakeDemoCommand();
