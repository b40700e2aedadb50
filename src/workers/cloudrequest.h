// SPDX-License-Identifier: MIT
#pragma once

#include "qnetthreadbase.h"

#include <QMap>
#include <QString>

// The form requests of the two HmacSHA256-signed workers, on the worker's thread.

// The constant parameters of an action, in key order: "Action", "SecretId" (filled when
// each request is signed), "SignatureMethod", "Version".
QMap<QString, QString> CloudFixedParams(const QString& action);

// params followed by "Timestamp", "Nonce" and "Signature", signed for host; the value
// of "SecretId" and the key come from one copy of the stored credentials.
QRqstParaList SignCloudParams(const QRqstParaList& params, const QString& host);
