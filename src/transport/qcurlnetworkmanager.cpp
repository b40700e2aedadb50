// SPDX-License-Identifier: MIT
#include "transport/qcurlnetworkmanager.h"

#include "qnetthreadbase.h"
#include "transport/curltruststore.h"
#include "transport/qcurlnetworkreply.h"
#include "transport/transport.h"

#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>
#include <QUrl>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <set>

namespace {

// Before the first handle: libcurl's global set-up is made once per process and kept.
void InitCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsRefusal(long osErrno)
{
#ifdef _WIN32
    return osErrno == 10061; // WSAECONNREFUSED
#else
    return osErrno == ECONNREFUSED;
#endif
}

// libcurl's C frames lie between these callbacks and the transfer's caller: nothing
// may be thrown through them. Returning less than was handed over ends the transfer.
size_t TakeHeaderLine(char* data, size_t size, size_t count, void* user) noexcept
{
    auto* answer = static_cast<CurlAnswer*>(user);
    const size_t length = size * count;
    try {
        const QByteArray line = QByteArray::fromRawData(data, int(length)).trimmed();
        if (line.startsWith("HTTP/")) {
            // A new status line: an interim (1xx) answer or a retried request came before.
            answer->headers.clear();
            answer->reason.clear();
            answer->limit.Restart();
            const int first = line.indexOf(' ');
            const int second = first < 0 ? -1 : line.indexOf(' ', first + 1);
            answer->status = line.mid(first + 1, second < 0 ? -1 : second - first - 1).toInt();
            if (second > 0)
                answer->reason = line.mid(second + 1);
            return length;
        }
        const int colon = line.indexOf(':');
        if (colon > 0) {
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            answer->headers.append({name, value});
            // A coding the request did not offer is never decoded (libcurl would decode
            // any it knows), and a declared length past the cap is not waited for.
            if (!answer->limit.TakeHeader(name, value))
                return 0;
            if (name.compare("content-length", Qt::CaseInsensitive) == 0) {
                bool ok = false;
                const qlonglong declared = value.toLongLong(&ok);
                if (ok && declared > 0)
                    answer->body.reserve(int(qMin<qlonglong>(declared, 1024 * 1024)));
            }
        }
        return length;
    } catch (...) {
        answer->callbackFailed = true;
        return 0;
    }
}

// Receives the body as libcurl decodes it, a few KB at a time, so the cap bounds the
// memory of a compressed answer too.
size_t TakeBody(char* data, size_t size, size_t count, void* user) noexcept
{
    auto* answer = static_cast<CurlAnswer*>(user);
    const size_t length = size * count;
    if (length > size_t(ReplyLimit::MaxBodyBytes) || !answer->limit.TakeBody(qint64(length)))
        return 0;
    try {
        answer->body.append(data, int(length));
    } catch (...) {
        answer->callbackFailed = true;
        return 0;
    }
    return length;
}

// Breaks a transfer off once the application object has gone: its answer could never
// be delivered, and the host's shutdown must not wait for it.
int AbortWhenAsked(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept
{
    return Transport::TransfersAborted() ? 1 : 0;
}

// Runs for each new TLS connection, after libcurl has set up its context. Switches off
// OpenSSL's key log: libcurl would otherwise write the session secrets of every
// connection to the file SSLKEYLOGFILE names, and the library reads nothing from the
// environment. Then puts the shared store of the request's CA list in place of the
// context's own (which libcurl was told to leave empty); with no store given, libcurl's
// system store stays.
CURLcode PrepareTls(CURL*, void* sslContext, void* trustStore) noexcept
{
    auto* context = static_cast<SSL_CTX*>(sslContext);
    SSL_CTX_set_keylog_callback(context, nullptr);
    if (trustStore)
        SSL_CTX_set1_cert_store(context, static_cast<X509_STORE*>(trustStore)); // takes its own reference
    return CURLE_OK;
}

// What libcurl reads from a proxy setting of Qt's, or an empty text for a direct connection.
QByteArray CurlProxy(const QNetworkProxy& proxy, const QString& scheme)
{
    QByteArray kind;
    switch (proxy.type()) {
    case QNetworkProxy::HttpProxy:
        kind = "http";
        break;
    case QNetworkProxy::HttpCachingProxy:
        // Qt uses a caching proxy for plain HTTP only.
        if (scheme == QLatin1String("http"))
            kind = "http";
        break;
    case QNetworkProxy::Socks5Proxy:
        kind = "socks5h"; // the proxy resolves the host name, as Qt has it do
        break;
    default:
        break;
    }
    if (kind.isEmpty() || proxy.hostName().isEmpty())
        return QByteArray();
    QByteArray host = QUrl::toAce(proxy.hostName());
    if (host.isEmpty())
        host = proxy.hostName().toUtf8();
    if (host.contains(':'))
        host = '[' + host + ']';
    return kind + "://" + host + ':' + QByteArray::number(proxy.port());
}

} // namespace

struct QCurlNetworkManager::Handle
{
    // Held for the whole of a transfer; ReleaseIdleConnections takes it without waiting.
    std::mutex use;
    CURL* easy = nullptr;
    char errorText[CURL_ERROR_SIZE] = {};
    // The CA list the handle's connections were verified with, and its shared store
    // (null for an empty list: libcurl's system store).
    QList<QSslCertificate> caCertificates;
    std::shared_ptr<const CurlTrustStore> trust;
    bool trustSet = false;

    Handle();
    bool ChooseTrust(const QList<QSslCertificate>& certificates);
    ~Handle();
};

namespace {

// Every handle of the process, for the release at unload. Made once and never
// destroyed, so it outlives every static destructor that may reach it.
struct HandleRegistry
{
    std::mutex lock;
    std::set<QCurlNetworkManager::Handle*> handles;
};

HandleRegistry& Registry()
{
    static HandleRegistry* const registry = new HandleRegistry;
    return *registry;
}

} // namespace

// Called with the handle in use, before its easy handle is set up for an HTTPS request.
// A list that differs from the one the kept connections and TLS sessions were verified
// with starts a new easy handle: libcurl would otherwise reuse them, as it does not see
// the store. Comparing the lists is cheap while they share their data, as copies of one
// configuration do. False when no store could be made for the list.
bool QCurlNetworkManager::Handle::ChooseTrust(const QList<QSslCertificate>& certificates)
{
    if (trustSet && certificates == caCertificates)
        return true;
    std::shared_ptr<const CurlTrustStore> chosen;
    if (!certificates.isEmpty()) {
        chosen = CurlTrustStore::For(certificates);
        if (!chosen)
            return false;
    }
    if (trustSet && chosen != trust && easy) {
        curl_easy_cleanup(easy);
        easy = nullptr;
    }
    caCertificates = certificates;
    trust = std::move(chosen);
    trustSet = true;
    return true;
}

QCurlNetworkManager::Handle::Handle()
{
    std::lock_guard<std::mutex> guard(Registry().lock);
    Registry().handles.insert(this);
}

QCurlNetworkManager::Handle::~Handle()
{
    {
        std::lock_guard<std::mutex> guard(Registry().lock);
        Registry().handles.erase(this);
    }
    if (easy)
        curl_easy_cleanup(easy);
}

int QCurlNetworkManager::ReleaseIdleConnections()
{
    int released = 0;
    std::lock_guard<std::mutex> guard(Registry().lock);
    for (Handle* handle : Registry().handles) {
        std::unique_lock<std::mutex> idle(handle->use, std::try_to_lock);
        if (!idle.owns_lock() || !handle->easy)
            continue; // in a transfer: left alone
        curl_easy_cleanup(handle->easy);
        handle->easy = nullptr;
        ++released;
    }
    return released;
}

QCurlNetworkManager::QCurlNetworkManager(QObject* parent)
    : QNetworkAccessManager(parent)
    , handle(new Handle)
{
}

QCurlNetworkManager::~QCurlNetworkManager() = default;

// The table of which Qt error stands for which libcurl failure: the code Qt's own HTTP
// stack reports when the same thing happens to its socket.
QNetworkReply::NetworkError QCurlNetworkManager::ErrorForTransfer(int curlCode, long osErrno, bool viaProxy)
{
    switch (CURLcode(curlCode)) {
    case CURLE_OK:
        return QNetworkReply::NoError;
    case CURLE_COULDNT_CONNECT:
        if (viaProxy)
            return QNetworkReply::ProxyConnectionRefusedError;
        return IsRefusal(osErrno) ? QNetworkReply::ConnectionRefusedError : QNetworkReply::UnknownNetworkError;
    case CURLE_COULDNT_RESOLVE_HOST:
        return QNetworkReply::HostNotFoundError;
    case CURLE_COULDNT_RESOLVE_PROXY:
        return QNetworkReply::ProxyNotFoundError;
    case CURLE_GOT_NOTHING: // closed before any answer
    case CURLE_PARTIAL_FILE: // closed before the declared end of the body
    case CURLE_RECV_ERROR: // reset while reading
    case CURLE_SEND_ERROR: // reset or closed while sending
        return QNetworkReply::RemoteHostClosedError;
    case CURLE_ABORTED_BY_CALLBACK:
        return QNetworkReply::OperationCanceledError;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION: // untrusted chain or wrong host name
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
        return QNetworkReply::SslHandshakeFailedError;
    case CURLE_UNSUPPORTED_PROTOCOL:
        // Only the answer can be of an unsupported protocol here (other schemes stay with
        // Qt): bytes without an HTTP status line, which Qt reads until the connection ends.
        return QNetworkReply::RemoteHostClosedError;
    case CURLE_URL_MALFORMAT:
        return QNetworkReply::ProtocolUnknownError;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return QNetworkReply::ProtocolFailure;
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}

QNetworkReply::NetworkError QCurlNetworkManager::ErrorForHttpStatus(int status)
{
    switch (status) {
    case 400:
    case 418:
        return QNetworkReply::ProtocolInvalidOperationError;
    case 401:
        return QNetworkReply::AuthenticationRequiredError;
    case 403:
        return QNetworkReply::ContentAccessDenied;
    case 404:
        return QNetworkReply::ContentNotFoundError;
    case 405:
        return QNetworkReply::ContentOperationNotPermittedError;
    case 407:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409:
        return QNetworkReply::ContentConflictError;
    case 410:
        return QNetworkReply::ContentGoneError;
    case 500:
        return QNetworkReply::InternalServerError;
    case 501:
        return QNetworkReply::OperationNotImplementedError;
    case 503:
        return QNetworkReply::ServiceUnavailableError;
    default:
        if (status > 500)
            return QNetworkReply::UnknownServerError;
        if (status >= 400)
            return QNetworkReply::UnknownContentError;
        return QNetworkReply::NoError;
    }
}

QNetworkReply* QCurlNetworkManager::createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData)
{
    const QUrl url = request.url();
    const QString scheme = url.scheme().toLower();
    // Other schemes (file:, data:, qrc:, or none at all) stay with Qt.
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return QNetworkAccessManager::createRequest(op, request, outgoingData);

    // One easy handle is never used from two threads: only the manager's own thread posts.
    Q_ASSERT(thread() == QThread::currentThread());
    auto* reply = new QCurlNetworkReply(op, request, this);

    std::lock_guard<std::mutex> inUse(handle->use);
    InitCurlOnce();
    const bool tls = scheme == QLatin1String("https");
    if (tls && !handle->ChooseTrust(request.sslConfiguration().caCertificates())) {
        reply->Fail(QNetworkReply::UnknownNetworkError, tr("The transfer could not be set up"));
        reply->DeliverQueued();
        return reply;
    }
    if (!handle->easy)
        handle->easy = curl_easy_init();
    CURL* easy = handle->easy;
    if (!easy) {
        reply->Fail(QNetworkReply::UnknownNetworkError, tr("The transfer could not be set up"));
        reply->DeliverQueued();
        return reply;
    }
    // Forgets the options of the last request; keeps its connection, TLS session and DNS cache.
    curl_easy_reset(easy);

    const QByteArray body = outgoingData ? outgoingData->readAll() : QByteArray();
    const QByteArray target = url.toEncoded();
    curl_easy_setopt(easy, CURLOPT_URL, target.constData());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, handle->errorText);
    handle->errorText[0] = '\0';
    // Qt offers the same two and decodes them before the body is read.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(QNetThreadBase::RequestTimeout()));

    switch (op) {
    case HeadOperation:
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        break;
    case GetOperation:
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        break;
    case PostOperation:
    case PutOperation:
    case CustomOperation:
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.constData());
        if (op == PutOperation)
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
        break;
    case DeleteOperation:
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    default:
        break;
    }
    const QByteArray verb = request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
    if (op == CustomOperation && !verb.isEmpty())
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb.constData());

    // The request's own headers; libcurl states the body's length itself, and sends no
    // "Expect: 100-continue" (a round trip Qt does not make either). An empty value is
    // written "Name;": libcurl reads "Name:" as "leave this header out".
    curl_slist* headers = nullptr;
    bool userAgent = false;
    for (const QByteArray& name : request.rawHeaderList()) {
        if (name.compare("content-length", Qt::CaseInsensitive) == 0)
            continue;
        userAgent = userAgent || name.compare("user-agent", Qt::CaseInsensitive) == 0;
        const QByteArray value = request.rawHeader(name);
        headers = curl_slist_append(headers, (value.isEmpty() ? name + ';' : name + ": " + value).constData());
    }
    headers = curl_slist_append(headers, "Expect:");
    if (!userAgent)
        headers = curl_slist_append(headers, "User-Agent: Mozilla/5.0"); // what Qt sends when the request names none
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    // Trust: the CA list of the request's configuration, and nothing else; the system
    // store (libcurl's own) while that list is empty, as Qt loads it on demand then.
    // The list's store is shared and put in place by PrepareTls: libcurl loads no file
    // or directory itself (Debian's libcurl has a bundle and a directory built in).
    // Verification of the peer and its host name stays on (libcurl's defaults).
    // PrepareTls runs for an HTTPS proxy's connection too.
    const CURLcode prepared = curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &PrepareTls);
    if (tls) {
        if (handle->trust) {
            curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
            curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, handle->trust->Store());
        }
        curl_easy_setopt(easy, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    }
    if (tls && prepared != CURLE_OK) {
        // Without the hook the key log would stay on and a CA list would go unused.
        curl_slist_free_all(headers);
        reply->Fail(QNetworkReply::UnknownNetworkError, tr("The transfer could not be set up"));
        reply->DeliverQueued();
        return reply;
    }
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &AbortWhenAsked);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

    // Proxies as Qt would choose them: the manager's own, else the application's. An
    // empty setting keeps libcurl from taking one from the environment.
    QList<QNetworkProxy> proxies;
    const QNetworkProxyQuery query(url);
    if (proxy().type() != QNetworkProxy::DefaultProxy)
        proxies.append(proxy());
    else if (proxyFactory())
        proxies = proxyFactory()->queryProxy(query);
    else
        proxies = QNetworkProxyFactory::proxyForQuery(query);
    QNetworkProxy chosen(QNetworkProxy::NoProxy);
    for (const QNetworkProxy& candidate : qAsConst(proxies)) {
        if (candidate.type() == QNetworkProxy::NoProxy || !CurlProxy(candidate, scheme).isEmpty()) {
            chosen = candidate;
            break;
        }
    }
    const QByteArray proxyUrl = CurlProxy(chosen, scheme);
    const QByteArray proxyUser = chosen.user().toUtf8();
    const QByteArray proxyPassword = chosen.password().toUtf8();
    curl_easy_setopt(easy, CURLOPT_PROXY, proxyUrl.constData());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, ""); // nor exceptions from "no_proxy": Qt's factory decides
    if (!proxyUrl.isEmpty() && !proxyUser.isEmpty()) {
        curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxyUser.constData());
        curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxyPassword.constData());
    }

    CurlAnswer answer;
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &TakeHeaderLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &answer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &TakeBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);

    const CURLcode result = curl_easy_perform(easy);
    curl_slist_free_all(headers);

    long osErrno = 0;
    long connects = 0;
    curl_off_t handshakeDone = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshakeDone);
    const bool encryptedNow = tls && connects > 0 && handshakeDone > 0;
    const int status = answer.status;
    const QByteArray reason = answer.reason;
    const bool pastLimits = answer.limit.Refused();
    if (pastLimits)
        answer.body.clear();
    reply->Fill(std::move(answer), body.size(), encryptedNow);

    if (pastLimits) {
        // Ends as the Qt stack's guard ends it: the transfer is given up, as by abort().
        reply->setProperty(ReplyLimit::TooLargeProperty, true);
        reply->Fail(QNetworkReply::OperationCanceledError, tr("The answer passes the reply limits"));
    } else if (result == CURLE_OPERATION_TIMEDOUT) {
        // The base's time limit: ends as Qt's abort does, marked so it can be told apart.
        reply->setProperty(QNetThreadBase::TimedOutProperty(), true);
        reply->Fail(QNetworkReply::OperationCanceledError, tr("Operation canceled"));
    } else if (result != CURLE_OK) {
        const QString text = handle->errorText[0] ? QString::fromUtf8(handle->errorText)
                                                  : QString::fromUtf8(curl_easy_strerror(result));
        reply->Fail(ErrorForTransfer(result, osErrno, !proxyUrl.isEmpty()), text);
    } else if (const QNetworkReply::NetworkError error = ErrorForHttpStatus(status)) {
        reply->Fail(error, tr("Error transferring %1 - server replied: %2")
                               .arg(url.toString(), QString::fromLatin1(reason)));
    }
    reply->DeliverQueued();
    return reply;
}
