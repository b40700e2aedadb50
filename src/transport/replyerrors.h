// SPDX-License-Identifier: MIT
#pragma once

#include <QNetworkReply>

namespace ReplyErrors {

// True for the errors Qt derives from a complete answer's HTTP status (and for none):
// the answer arrived whole. After every other error the body, if any, is a fragment of
// an answer that never arrived whole, and the connection is gone.
inline bool CameWhole(QNetworkReply::NetworkError error)
{
    return error == QNetworkReply::NoError
           || (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError)
           || error == QNetworkReply::ProtocolInvalidOperationError
           || (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
}

} // namespace ReplyErrors
