// SPDX-License-Identifier: MIT
#include "workers/logtext.h"

namespace {

// The bidirectional controls: embeddings and overrides (U+202A to U+202E), isolates
// (U+2066 to U+2069) and the marks (U+200E, U+200F, U+061C). Raw, they reorder what a
// reader sees of the rest of the line.
bool IsBidiControl(ushort c)
{
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

bool NeedsEscape(ushort c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == '\\' || IsBidiControl(c);
}

void AppendHex(QString& out, ushort value, int digits)
{
    static const char hex[] = "0123456789abcdef";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += QLatin1Char(hex[(value >> shift) & 0xF]);
}

} // namespace

QString LogEscaped(const QString& text)
{
    int first = 0;
    while (first < text.size() && !NeedsEscape(text.at(first).unicode()))
        ++first;
    if (first == text.size())
        return text; // the usual case: nothing to escape, no copy

    QString out;
    out.reserve(text.size() + 16);
    out += text.leftRef(first);
    for (int i = first; i < text.size(); ++i) {
        const ushort c = text.at(i).unicode();
        if (!NeedsEscape(c)) {
            out += QChar(c);
            continue;
        }
        switch (c) {
        case '\n': out += QLatin1String("\\n"); break;
        case '\r': out += QLatin1String("\\r"); break;
        case '\t': out += QLatin1String("\\t"); break;
        case '\\': out += QLatin1String("\\\\"); break;
        default:
            if (c <= 0xFF) {
                out += QLatin1String("\\x");
                AppendHex(out, c, 2);
            } else {
                out += QLatin1String("\\u");
                AppendHex(out, c, 4);
            }
        }
    }
    return out;
}
