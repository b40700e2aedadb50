// SPDX-License-Identifier: MIT
#pragma once

#include "command.h"

// compare [--tc3] URL_A URL_B
std::unique_ptr<Command> MakeCompareCommand();
