// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QUrl>

// The service hosts every worker addresses: compiled-in defaults, changeable by the
// host before the first check. A worker's constructor reads them once, which fixes
// them for the life of the process. Safe to call from any thread.
namespace ServiceHosts {

struct Endpoint
{
    QString host; // the host name alone: what enters a string to sign or a signed "host" header
    int port = -1; // -1: the scheme's default
};

struct Settings
{
    Endpoint cloud;
    Endpoint legacy;
    bool legacyPlainHttp = false;
};

// Parses "host" or "host:port" ("[v6]:port" for IPv6). False for anything else.
bool ParseEndpoint(const QString& text, Endpoint* endpoint);

// The current settings; the first call from a worker constructor freezes them.
Settings Current();
// Freezes the settings and installs the library's transport (once).
void Freeze();

// Result codes as the exported settings function returns them: RSLT_OK, RSLT_FAILED for
// a malformed value, RSLT_REJECTED for a change of frozen hosts. A call refused as
// malformed names the refused settings for RefusedSetting(); a call that succeeds
// clears them; a rejected change of frozen hosts leaves them.
int Configure(const QString& cloudHost, const QString& legacyHost, bool legacyPlainHttp, int timeoutMs);

// The settings the last configuration call refused as malformed ("cloudHost",
// "legacyHost" or both, comma-separated), empty when none are outstanding.
QString RefusedSetting();

// The cloud face API root ("https://host[:port]", sent as "/"), its host name and the
// TC3 service name (the first label of the host name).
QUrl CloudUrl();
QString CloudHostName();
QString CloudServiceName();

// The legacy comparison endpoint, "https://host[:port]/face/compare" (http when asked for).
QUrl LegacyUrl();

// Tests only: back to the compiled-in defaults, unfrozen.
void ResetForTesting();

} // namespace ServiceHosts
