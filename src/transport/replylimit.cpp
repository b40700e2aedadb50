// SPDX-License-Identifier: MIT
#include "transport/replylimit.h"

namespace ReplyLimit {

bool AcceptedEncoding(const QByteArray& value)
{
    const QByteArray coding = value.trimmed().toLower();
    return coding.isEmpty() || coding == "identity" || coding == "gzip" || coding == "deflate";
}

} // namespace ReplyLimit

void ReplyBodyLimit::Restart()
{
    // A refusal stands: the bytes of a refused answer were never kept.
    bodyBytes = 0;
    encoded = false;
}

bool ReplyBodyLimit::TakeHeader(const QByteArray& name, const QByteArray& value)
{
    if (refused)
        return false;
    const QByteArray lower = name.trimmed().toLower();
    if (lower == "content-encoding") {
        // A second coding line stacks codings ("gzip" twice is two layers): refused too.
        const QByteArray coding = value.trimmed().toLower();
        const bool layer = !coding.isEmpty() && coding != "identity";
        if (!ReplyLimit::AcceptedEncoding(value) || (layer && encoded))
            refused = true;
        encoded = encoded || layer;
    } else if (lower == "content-length") {
        bool ok = false;
        const qlonglong declared = value.trimmed().toLongLong(&ok);
        if (ok && declared > ReplyLimit::MaxBodyBytes)
            refused = true;
    }
    return !refused;
}

bool ReplyBodyLimit::TakeBody(qint64 count)
{
    if (refused || count < 0 || count > ReplyLimit::MaxBodyBytes - bodyBytes) {
        refused = true;
        return false;
    }
    bodyBytes += count;
    return true;
}
