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
// a malformed value (nothing changes), RSLT_REJECTED for a change of frozen hosts
// (nothing changes). Before the hosts freeze, a malformed host is refused for
// RefusedSetting() until a later call sets a valid host in its place; once they are
// frozen, a malformed host refuses that call alone.
int Configure(const QString& cloudHost, const QString& legacyHost, bool legacyPlainHttp, int timeoutMs);

// The settings refused as malformed and not yet set again validly ("cloudHost",
// "legacyHost" or both, comma-separated), empty when none are outstanding. A built-in
// default that does not parse is refused the same way.
QString RefusedSetting();

// The cloud face API root ("https://host[:port]", sent as "/"), its host name and the
// TC3 service name (the first label of the host name).
QUrl CloudUrl();
QString CloudHostName();
QString CloudServiceName();

// The legacy comparison endpoint, "https://host[:port]/face/compare" (http when asked for).
QUrl LegacyUrl();

// Tests only: back to the built-in defaults (or to the given ones, read as the built-in
// defaults are), unfrozen, nothing refused but a default that does not parse.
void ResetForTesting(const QString& cloudDefault = QString(), const QString& legacyDefault = QString());

} // namespace ServiceHosts
