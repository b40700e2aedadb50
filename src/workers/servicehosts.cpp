// SPDX-License-Identifier: MIT
#include "workers/servicehosts.h"

#include "qnetthreadbase.h"
#include "transport/transport.h"
#include "vaviradur.h"
#include "vavsettings.h"

#include <QHostAddress>
#include <QStringList>

#include <mutex>

namespace {

struct State
{
    std::mutex lock;
    ServiceHosts::Settings settings;
    bool frozen = false;
    bool initialised = false;
    QString refused; // the settings the last malformed configuration call named
};

ServiceHosts::Settings Defaults()
{
    ServiceHosts::Settings s;
    s.cloud.host = QStringLiteral(VAVIRADUR_DEFAULT_CLOUD_HOST);
    s.legacy.host = QStringLiteral(VAVIRADUR_DEFAULT_LEGACY_HOST);
    return s;
}

State& TheState()
{
    static State state;
    return state;
}

ServiceHosts::Settings& SettingsLocked(State& s)
{
    if (!s.initialised) {
        s.settings = Defaults();
        s.initialised = true;
    }
    return s.settings;
}

QUrl MakeUrl(const QString& scheme, const ServiceHosts::Endpoint& e, const QString& path)
{
    QUrl url;
    url.setScheme(scheme);
    url.setHost(e.host, QUrl::TolerantMode);
    if (e.port > 0)
        url.setPort(e.port);
    url.setPath(path);
    return url;
}

} // namespace

namespace ServiceHosts {

bool ParseEndpoint(const QString& text, Endpoint* endpoint)
{
    if (text.isEmpty() || text.size() > 300)
        return false;
    for (const QChar c : text) {
        // Letters, digits and the punctuation of names, addresses and a port; nothing
        // that could carry a path, credentials or another authority.
        if (!(c.isLetterOrNumber() && c.unicode() < 0x80) && c != QLatin1Char('.') && c != QLatin1Char('-')
            && c != QLatin1Char(':') && c != QLatin1Char('[') && c != QLatin1Char(']'))
            return false;
    }
    const QUrl url(QStringLiteral("https://") + text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.path().isEmpty())
        return false;
    // The host as it goes on the wire: Qt shows an IDN label ("xn--...") as Unicode, which
    // the signers would sign and the TC3 host header could not carry.
    const QString host = url.host(QUrl::FullyEncoded);
    // Brackets hold an IPv6 address. Qt also reads an IPvFuture literal there ("[v1.x]"),
    // which would go on as the host name "v1.x", or one libcurl cannot read ("[v1.:x]").
    if (text.contains(QLatin1Char('[')) && QHostAddress(host).protocol() != QAbstractSocket::IPv6Protocol)
        return false;
    if (host.startsWith(QLatin1Char('.')) || host.endsWith(QLatin1Char('.')) || host.contains(QStringLiteral("..")))
        return false;
    const bool hasPort = text.lastIndexOf(QLatin1Char(':')) > text.lastIndexOf(QLatin1Char(']'));
    if (hasPort && (url.port() < 1 || url.port() > 65535))
        return false;
    endpoint->host = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    endpoint->port = hasPort ? url.port() : -1;
    return true;
}

Settings Current()
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    return SettingsLocked(s);
}

void Freeze()
{
    {
        State& s = TheState();
        std::lock_guard<std::mutex> guard(s.lock);
        SettingsLocked(s);
        s.frozen = true;
    }
    Transport::Install();
}

int Configure(const QString& cloudHost, const QString& legacyHost, bool legacyPlainHttp, int timeoutMs)
{
    Endpoint cloud;
    Endpoint legacy;
    QStringList malformed;
    if (!cloudHost.isEmpty() && !ParseEndpoint(cloudHost, &cloud))
        malformed << QStringLiteral("cloudHost");
    if (!legacyHost.isEmpty() && !ParseEndpoint(legacyHost, &legacy))
        malformed << QStringLiteral("legacyHost");

    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!malformed.isEmpty()) {
        // Checks fail from now on instead of going to hosts the caller did not mean.
        s.refused = malformed.join(QStringLiteral(", "));
        return RSLT_FAILED;
    }
    Settings& current = SettingsLocked(s);
    const bool hostsChange = !cloudHost.isEmpty() || !legacyHost.isEmpty()
                             || legacyPlainHttp != current.legacyPlainHttp;
    if (hostsChange && s.frozen)
        return RSLT_REJECTED;
    if (!cloudHost.isEmpty())
        current.cloud = cloud;
    if (!legacyHost.isEmpty())
        current.legacy = legacy;
    current.legacyPlainHttp = legacyPlainHttp;
    if (timeoutMs > 0)
        QNetThreadBase::SetRequestTimeout(timeoutMs);
    s.refused.clear();
    return RSLT_OK;
}

QString RefusedSetting()
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.refused;
}

QUrl CloudUrl()
{
    return MakeUrl(QStringLiteral("https"), Current().cloud, QString());
}

QString CloudHostName()
{
    return Current().cloud.host;
}

QString CloudServiceName()
{
    const QString host = CloudHostName();
    return host.left(host.indexOf(QLatin1Char('.')));
}

QUrl LegacyUrl()
{
    const Settings s = Current();
    return MakeUrl(s.legacyPlainHttp ? QStringLiteral("http") : QStringLiteral("https"), s.legacy,
                   QStringLiteral("/face/compare"));
}

void ResetForTesting()
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    s.initialised = false;
    s.frozen = false;
    s.refused.clear();
    SettingsLocked(s);
}

} // namespace ServiceHosts
