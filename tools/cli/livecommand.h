// SPDX-License-Identifier: MIT
#pragma once

#include "command.h"

// live URL
std::unique_ptr<Command> MakeLiveCommand();
