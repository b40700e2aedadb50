// SPDX-License-Identifier: MIT
#pragma once

#include <QtGlobal>

// Bytes the kernel has received on a TCP socket since it was made; -1 where the platform
// does not tell (everywhere but Linux).
qint64 ReceivedBytes(int fd);
