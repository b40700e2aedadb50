// SPDX-License-Identifier: MIT
#pragma once

#include "command.h"

// legacy BODY, or legacy --body-file FILE
std::unique_ptr<Command> MakeLegacyCommand();
