// SPDX-License-Identifier: MIT
#include "call/servicehosts.h"

#include "qnetthreadbase.h"
#include "transport/transport.h"
#include "vaviradur.h"
#include "vavsettings.h"

#include <QHostAddress>
#include <QStringList>

#include <mutex>

namespace {

const QString CloudSetting = QStringLiteral("cloudHost");
const QString LegacySetting = QStringLiteral("legacyHost");

struct State
{
    std::mutex lock;
    ServiceHosts::Settings settings;
    bool frozen = false;
    bool initialised = false;
    QString cloudDefault = QStringLiteral(VAVIRADUR_DEFAULT_CLOUD_HOST);
    QString legacyDefault = QStringLiteral(VAVIRADUR_DEFAULT_LEGACY_HOST);
    // The hosts refused as malformed ("cloudHost", "legacyHost"), each until a valid host
    // is set in its place.
    QStringList refused;
};

State& TheState()
{
    static State state;
    return state;
}

// The built-in defaults, read like configured hosts; one that does not parse (the build
// refuses it, so only a changed build can have one) is refused like a malformed setting.
ServiceHosts::Settings& SettingsLocked(State& s)
{
    if (!s.initialised) {
        s.settings = ServiceHosts::Settings();
        s.refused.clear();
        if (!ServiceHosts::ParseEndpoint(s.cloudDefault, &s.settings.cloud))
            s.refused << CloudSetting;
        if (!ServiceHosts::ParseEndpoint(s.legacyDefault, &s.settings.legacy))
            s.refused << LegacySetting;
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
    // The port read from its own digits: Qt wraps a long number around ("80…0003" is 3).
    const QString portText = hasPort ? text.mid(text.lastIndexOf(QLatin1Char(':')) + 1) : QString();
    bool digits = false;
    const int port = portText.toInt(&digits);
    if (hasPort && (!digits || portText.size() > 5 || port < 1 || port > 65535 || port != url.port()))
        return false;
    // A name or IPv4 address goes on the wire as it was given: Qt re-encodes an IDN label
    // it can decode ("xn--tencen4" comes back as "xn--tencen4a") and would connect to and
    // sign another host than the one configured, which libcurl reads from the text.
    if (!text.contains(QLatin1Char('['))
        && host.compare(hasPort ? text.left(text.lastIndexOf(QLatin1Char(':'))) : text, Qt::CaseInsensitive) != 0)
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
        malformed << CloudSetting;
    if (!legacyHost.isEmpty() && !ParseEndpoint(legacyHost, &legacy))
        malformed << LegacySetting;

    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    Settings& current = SettingsLocked(s);
    if (!malformed.isEmpty()) {
        // Before the first check: checks fail from now on instead of going to hosts the
        // caller did not mean. Once frozen no host can change, so checks go on.
        if (!s.frozen) {
            for (const QString& name : malformed) {
                if (!s.refused.contains(name))
                    s.refused << name;
            }
        }
        return RSLT_FAILED;
    }
    const bool hostsChange = !cloudHost.isEmpty() || !legacyHost.isEmpty()
                             || legacyPlainHttp != current.legacyPlainHttp;
    if (hostsChange && s.frozen)
        return RSLT_REJECTED;
    // Only a valid host in its place lifts a refusal: a call that sets the time limit
    // or the scheme alone leaves the checks closed.
    if (!cloudHost.isEmpty()) {
        current.cloud = cloud;
        s.refused.removeAll(CloudSetting);
    }
    if (!legacyHost.isEmpty()) {
        current.legacy = legacy;
        s.refused.removeAll(LegacySetting);
    }
    current.legacyPlainHttp = legacyPlainHttp;
    if (timeoutMs > 0)
        QNetThreadBase::SetRequestTimeout(timeoutMs);
    return RSLT_OK;
}

QString RefusedSetting()
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    SettingsLocked(s);
    QStringList names = s.refused;
    names.sort(); // "cloudHost" before "legacyHost", whatever the order of refusal
    return names.join(QStringLiteral(", "));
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

void ResetForTesting(const QString& cloudDefault, const QString& legacyDefault)
{
    State& s = TheState();
    std::lock_guard<std::mutex> guard(s.lock);
    s.initialised = false;
    s.frozen = false;
    s.cloudDefault = cloudDefault.isNull() ? QStringLiteral(VAVIRADUR_DEFAULT_CLOUD_HOST) : cloudDefault;
    s.legacyDefault = legacyDefault.isNull() ? QStringLiteral(VAVIRADUR_DEFAULT_LEGACY_HOST) : legacyDefault;
    SettingsLocked(s);
}

} // namespace ServiceHosts
