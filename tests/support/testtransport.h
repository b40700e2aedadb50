// SPDX-License-Identifier: MIT
#pragma once

#include <QNetworkReply>
#include <QNetworkRequest>

class QNetworkAccessManager;

// Which HTTP transport the workers of a test process use: the library's default, or
// Qt's own stack when the process runs with VAV_TEST_TRANSPORT=qt (CTest runs the
// tests that pin transport behaviour both ways).
namespace TestTransport {

// Sets the workers' network manager from the environment; call before the first run.
void Select();
// True while the workers use the libcurl manager.
bool IsCurl();

// Posts "{}" as JSON with request through manager and waits for the answer (10 s at the
// most, then aborts it); returns the reply's error. The reply is deleted before this returns.
QNetworkReply::NetworkError PostJson(QNetworkAccessManager& manager, QNetworkRequest request);

} // namespace TestTransport
