// SPDX-License-Identifier: MIT
// The host settings: where a signed request goes, read three ways that must agree.
#include "fuzzentries.h"

#include "vaviradur.h"
#include "call/servicehosts.h"

#include <QHostAddress>
#include <QUrl>

#include <cstdio>
#include <cstdlib>

#ifdef VAV_FUZZ_CURL
#include <curl/curl.h>
#endif

namespace {

[[noreturn]] void Fail(const char* what, const QString& text, const QString& detail = QString())
{
    std::fprintf(stderr, "fuzz_endpoint: %s: \"%s\" %s\n", what, qPrintable(text), qPrintable(detail));
    std::abort();
}

QString WithoutBrackets(const QString& host)
{
    return host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')) ? host.mid(1, host.size() - 2) : host;
}

// One host, told by its text or, for an address, by the address it spells.
bool SameHost(const QString& a, const QString& b)
{
    const QHostAddress x(a);
    const QHostAddress y(b);
    return x.isNull() || y.isNull() ? a == b : x == y;
}

struct Authority
{
    bool valid = false;
    QString host; // without brackets, lower case
    int port = -1;
};

Authority ByQUrl(const QByteArray& url, int defaultPort)
{
    const QUrl parsed = QUrl::fromEncoded(url, QUrl::StrictMode);
    Authority a;
    a.valid = parsed.isValid() && !parsed.host().isEmpty() && parsed.userInfo().isEmpty();
    a.host = parsed.host(QUrl::FullyEncoded).toLower(); // an IDN as it goes on the wire
    a.port = parsed.port(defaultPort);
    return a;
}

#ifdef VAV_FUZZ_CURL
// What libcurl, the transport, makes of a URL: the host it resolves and the port it dials.
Authority ByCurl(const QByteArray& url)
{
    Authority a;
    CURLU* handle = curl_url();
    if (!handle)
        return a;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(handle, CURLUPART_URL, url.constData(), 0) == CURLUE_OK
        && curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK
        && curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        a.valid = true;
        a.host = WithoutBrackets(QString::fromUtf8(host)).toLower();
        a.port = QByteArray(port).toInt();
    }
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(handle);
    return a;
}
#endif

// The endpoint, the URL a worker builds from it and the text it came from must all name
// one host and one port.
void CheckAgreement(const QString& text, const ServiceHosts::Endpoint& endpoint, const QUrl& url, int defaultPort)
{
    const QString host = WithoutBrackets(endpoint.host).toLower();
    const int port = endpoint.port > 0 ? endpoint.port : defaultPort;
    if (host.isEmpty() || endpoint.port == 0 || endpoint.port > 65535)
        Fail("accepted endpoint without host or with port out of range", text);
    if (!url.isValid() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        Fail("worker URL is not a plain URL", text, url.toString());

    // The URL as the transport passes it on, read back by Qt and by libcurl.
    const QByteArray sent = url.toEncoded();
    QList<QPair<const char*, Authority>> readings{{"QUrl reads the worker URL", ByQUrl(sent, defaultPort)}};
    // The text as typed, read as the authority of an https URL.
    const QByteArray typed = QByteArrayLiteral("https://") + text.toUtf8() + '/';
    readings.append({"QUrl reads the text", ByQUrl(typed, 443)});
#ifdef VAV_FUZZ_CURL
    readings.append({"libcurl reads the worker URL", ByCurl(sent)});
    readings.append({"libcurl reads the text", ByCurl(typed)});
#endif
    for (const auto& reading : readings) {
        const Authority& a = reading.second;
        // The text's own port is the https default; the worker URL's is its scheme's.
        const int expectedPort = (reading.first == QLatin1String("QUrl reads the text")
                                  || reading.first == QLatin1String("libcurl reads the text"))
                                     && endpoint.port <= 0
                                     ? 443
                                     : port;
        if (!a.valid || !SameHost(a.host, host) || a.port != expectedPort)
            Fail(reading.first, text,
                 QStringLiteral("endpoint %1 port %2, read as %3 port %4 (%5)")
                     .arg(host).arg(expectedPort).arg(a.valid ? a.host : QStringLiteral("nothing")).arg(a.port)
                     .arg(QString::fromUtf8(sent)));
    }
}

} // namespace

namespace FuzzEntry {

Outcome Endpoint(const QByteArray& input)
{
    // "cloud text\nlegacy text\n" and anything after that turns the legacy plain HTTP on.
    const QList<QByteArray> lines = input.split('\n');
    const QString cloudText = QString::fromUtf8(lines.value(0));
    const QString legacyText = QString::fromUtf8(lines.value(1));
    const bool plainHttp = lines.size() > 2;

    ServiceHosts::Endpoint cloud;
    ServiceHosts::Endpoint legacy;
    const bool cloudOk = ServiceHosts::ParseEndpoint(cloudText, &cloud);
    const bool legacyOk = ServiceHosts::ParseEndpoint(legacyText, &legacy);

    ServiceHosts::ResetForTesting();
    const ServiceHosts::Settings before = ServiceHosts::Current();
    const int result = ServiceHosts::Configure(cloudText, legacyText, plainHttp, 0);
    const ServiceHosts::Settings after = ServiceHosts::Current();
    // An empty text leaves that setting as it is.
    const bool wellFormed = (cloudText.isEmpty() || cloudOk) && (legacyText.isEmpty() || legacyOk);
    if (wellFormed != (result == RSLT_OK))
        Fail("the configuration call and the parser disagree", cloudText + QLatin1Char('|') + legacyText,
             QString::number(result));
    if (result != RSLT_OK) {
        if (ServiceHosts::RefusedSetting().isEmpty())
            Fail("a refused configuration names no setting", cloudText + QLatin1Char('|') + legacyText);
        if (after.cloud.host != before.cloud.host || after.cloud.port != before.cloud.port
            || after.legacy.host != before.legacy.host || after.legacy.port != before.legacy.port)
            Fail("a refused configuration changed the hosts", cloudText + QLatin1Char('|') + legacyText);
    }
    if (result == RSLT_OK && !cloudText.isEmpty()) {
        CheckAgreement(cloudText, after.cloud, ServiceHosts::CloudUrl(), 443);
        // What the signers name as the host: the host the request goes to.
        if (ServiceHosts::CloudHostName() != after.cloud.host)
            Fail("signed host differs from the endpoint", cloudText, ServiceHosts::CloudHostName());
        const QString service = ServiceHosts::CloudServiceName();
        if (service.isEmpty() || service.contains(QLatin1Char('.')) || !after.cloud.host.startsWith(service))
            Fail("service name is not the host's first label", cloudText, service);
    }
    if (result == RSLT_OK && !legacyText.isEmpty()) {
        const QUrl url = ServiceHosts::LegacyUrl();
        if (url.scheme() != (plainHttp ? QLatin1String("http") : QLatin1String("https")) || url.path() != QLatin1String("/face/compare"))
            Fail("legacy URL has another scheme or path", legacyText, url.toString());
        CheckAgreement(legacyText, after.legacy, url, plainHttp ? 80 : 443);
    }
    ServiceHosts::ResetForTesting();
    return {cloudOk && legacyOk, cloudOk && legacyOk ? QString() : QStringLiteral("refused")};
}

} // namespace FuzzEntry
