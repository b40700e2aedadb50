// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

// Text from outside (the service's error messages, codes and request ids) as it may
// enter a log line: every control character (C0, DEL, C1), the Unicode line and
// paragraph separators and the backslash are written as escapes ("\n", "\r", "\t",
// "\\", else "\xHH" or "\uHHHH"), so no text can break a line or forge another.
// Everything else, non-ASCII letters included, stays as it is. Any thread.
QString LogEscaped(const QString& text);
