// SPDX-License-Identifier: MIT
#pragma once

#include "command.h"

// config show: the settings a check would use, where each came from, the key masked.
std::unique_ptr<Command> MakeConfigCommand();
