// SPDX-License-Identifier: MIT
#pragma once

#include "command.h"

// batch FILE|-
std::unique_ptr<Command> MakeBatchCommand();
