// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

// Text from outside (the service's error messages, codes and request ids) as it may
// enter a log line: every control character (C0, DEL, C1), the Unicode line and
// paragraph separators, the bidirectional controls (U+202A-U+202E, U+2066-U+2069, U+200E,
// U+200F, U+061C) and the backslash are written as escapes ("\n", "\r", "\t", "\\",
// else "\xHH" or "\uHHHH"), so no text can break a line, forge another or reorder what
// a reader sees of it.
// Everything else, non-ASCII letters included, stays as it is. Any thread.
QString LogEscaped(const QString& text);
