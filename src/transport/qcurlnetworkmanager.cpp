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
        return answer->intake.TakeLine(data, qint64(length)) ? length : 0;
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
    try {
        return answer->intake.TakeBody(data, qint64(length)) ? length : 0;
    } catch (...) {
        answer->callbackFailed = true;
        return 0;
    }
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
    return ReplyHeaderIntake::ErrorForHttpStatus(status);
}

namespace {

// One request's run on a manager's easy handle, in named steps; the handle is in use
// (its lock held) for the whole of it.
class CurlTransfer
{
public:
    CurlTransfer(QCurlNetworkManager::Handle& handle, const QNetworkAccessManager& manager,
                 QNetworkAccessManager::Operation op, const QNetworkRequest& request)
        : handle(handle)
        , manager(manager)
        , op(op)
        , request(request)
        , url(request.url())
        , scheme(url.scheme().toLower())
        , tls(scheme == QLatin1String("https"))
    {
    }
    ~CurlTransfer() { curl_slist_free_all(headers); }
    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;

    // False when the transfer cannot be set up.
    bool SetUp(QIODevice* outgoingData)
    {
        if (!Begin())
            return false;
        SetMethod(outgoingData);
        SetHeaders();
        if (!SetTrust())
            return false;
        SetProxy();
        return true;
    }
    void Perform();
    void Result(QCurlNetworkReply* reply);

private:
    bool Begin();
    void SetMethod(QIODevice* outgoingData);
    void SetHeaders();
    bool SetTrust();
    void SetProxy();

    QCurlNetworkManager::Handle& handle;
    const QNetworkAccessManager& manager;
    const QNetworkAccessManager::Operation op;
    const QNetworkRequest& request;
    const QUrl url;
    const QString scheme;
    const bool tls;
    CURL* easy = nullptr;
    QByteArray body;
    QByteArray target;
    curl_slist* headers = nullptr;
    QByteArray proxyUrl;
    QByteArray proxyUser;
    QByteArray proxyPassword;
    CurlAnswer answer;
    CURLcode result = CURLE_OK;
};

// The trust choice, the easy handle, and the options every request sets.
bool CurlTransfer::Begin()
{
    InitCurlOnce();
    if (tls && !handle.ChooseTrust(request.sslConfiguration().caCertificates()))
        return false;
    if (!handle.easy)
        handle.easy = curl_easy_init();
    easy = handle.easy;
    if (!easy)
        return false;
    // Forgets the options of the last request; keeps its connection, TLS session and DNS cache.
    curl_easy_reset(easy);

    target = url.toEncoded();
    curl_easy_setopt(easy, CURLOPT_URL, target.constData());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, handle.errorText);
    handle.errorText[0] = '\0';
    // Qt offers the same two and decodes them before the body is read.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(QNetThreadBase::RequestTimeout()));
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &AbortWhenAsked);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    return true;
}

// The method, and the body for those that send one.
void CurlTransfer::SetMethod(QIODevice* outgoingData)
{
    body = outgoingData ? outgoingData->readAll() : QByteArray();
    switch (op) {
    case QNetworkAccessManager::HeadOperation:
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        break;
    case QNetworkAccessManager::GetOperation:
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        break;
    case QNetworkAccessManager::PostOperation:
    case QNetworkAccessManager::PutOperation:
    case QNetworkAccessManager::CustomOperation:
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.constData());
        if (op == QNetworkAccessManager::PutOperation)
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
        break;
    case QNetworkAccessManager::DeleteOperation:
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    default:
        break;
    }
    const QByteArray verb = request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
    if (op == QNetworkAccessManager::CustomOperation && !verb.isEmpty())
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb.constData());
}

// The request's own headers; libcurl states the body's length itself, and sends no
// "Expect: 100-continue" (a round trip Qt does not make either). An empty value is
// written "Name;": libcurl reads "Name:" as "leave this header out".
void CurlTransfer::SetHeaders()
{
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
}

// Trust: the CA list of the request's configuration, and nothing else; the system
// store (libcurl's own) while that list is empty, as Qt loads it on demand then.
// The list's store is shared and put in place by PrepareTls: libcurl loads no file
// or directory itself (Debian's libcurl has a bundle and a directory built in).
// Verification of the peer and its host name stays on (libcurl's defaults).
// PrepareTls runs for an HTTPS proxy's connection too.
bool CurlTransfer::SetTrust()
{
    const CURLcode prepared = curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &PrepareTls);
    if (!tls)
        return true;
    if (handle.trust) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, handle.trust->Store());
        // The shared store brings its own partial-chain flag; libcurl would otherwise
        // set it on that store for every connection, from every worker's thread.
        curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_NO_PARTIALCHAIN));
        curl_easy_setopt(easy, CURLOPT_PROXY_SSL_OPTIONS, long(CURLSSLOPT_NO_PARTIALCHAIN));
    }
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    // Without the hook the key log would stay on and a CA list would go unused.
    return prepared == CURLE_OK;
}

// Proxies as Qt would choose them: the manager's own, else the application's. An
// empty setting keeps libcurl from taking one from the environment.
void CurlTransfer::SetProxy()
{
    QList<QNetworkProxy> proxies;
    const QNetworkProxyQuery query(url);
    if (manager.proxy().type() != QNetworkProxy::DefaultProxy)
        proxies.append(manager.proxy());
    else if (manager.proxyFactory())
        proxies = manager.proxyFactory()->queryProxy(query);
    else
        proxies = QNetworkProxyFactory::proxyForQuery(query);
    QNetworkProxy chosen(QNetworkProxy::NoProxy);
    for (const QNetworkProxy& candidate : qAsConst(proxies)) {
        if (candidate.type() == QNetworkProxy::NoProxy || !CurlProxy(candidate, scheme).isEmpty()) {
            chosen = candidate;
            break;
        }
    }
    proxyUrl = CurlProxy(chosen, scheme);
    proxyUser = chosen.user().toUtf8();
    proxyPassword = chosen.password().toUtf8();
    curl_easy_setopt(easy, CURLOPT_PROXY, proxyUrl.constData());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, ""); // nor exceptions from "no_proxy": Qt's factory decides
    // A proxy's answer to CONNECT is no part of the answer: its header block would be
    // read as the first of the exchange.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!proxyUrl.isEmpty() && !proxyUser.isEmpty()) {
        curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxyUser.constData());
        curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxyPassword.constData());
    }
}

void CurlTransfer::Perform()
{
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &TakeHeaderLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &answer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &TakeBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
    result = curl_easy_perform(easy);
}

// Fills the reply with the answer, and with the error Qt reports for how it ended.
void CurlTransfer::Result(QCurlNetworkReply* reply)
{
    long osErrno = 0;
    long connects = 0;
    curl_off_t handshakeDone = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshakeDone);
    const bool encryptedNow = tls && connects > 0 && handshakeDone > 0;
    const int status = answer.intake.Status();
    const QByteArray reason = answer.intake.Reason();
    ReplyLimit::Refusal refusal = answer.intake.Limit().Why();
    // libcurl ends an answer with a header line past its own bound (100 KiB) itself,
    // as out of memory, before the line is handed over.
    if (refusal == ReplyLimit::Refusal::None && result == CURLE_OUT_OF_MEMORY && !answer.intake.HeadersComplete())
        refusal = ReplyLimit::Refusal::HeadersTooLarge;
    if (refusal != ReplyLimit::Refusal::None)
        answer.intake.Body().clear();
    reply->Fill(std::move(answer), body.size(), encryptedNow);

    if (refusal != ReplyLimit::Refusal::None) {
        // Ends as the Qt stack's guard ends it: the transfer is given up, as by abort().
        reply->setProperty(ReplyLimit::TooLargeProperty, true);
        reply->setProperty(ReplyLimit::RefusalProperty, int(refusal));
        reply->Fail(QNetworkReply::OperationCanceledError, ReplyLimit::RefusalErrorText(refusal));
    } else if (result == CURLE_OPERATION_TIMEDOUT) {
        // The base's time limit: ends as Qt's abort does, marked so it can be told apart.
        reply->setProperty(QNetThreadBase::TimedOutProperty(), true);
        reply->Fail(QNetworkReply::OperationCanceledError, QCurlNetworkManager::tr("Operation canceled"));
    } else if (result != CURLE_OK) {
        const QString text = handle.errorText[0] ? QString::fromUtf8(handle.errorText)
                                                 : QString::fromUtf8(curl_easy_strerror(result));
        reply->Fail(QCurlNetworkManager::ErrorForTransfer(result, osErrno, !proxyUrl.isEmpty()), text);
    } else if (const QNetworkReply::NetworkError error = QCurlNetworkManager::ErrorForHttpStatus(status)) {
        reply->Fail(error, QCurlNetworkManager::tr("Error transferring %1 - server replied: %2")
                               .arg(url.toString(), QString::fromLatin1(reason)));
    }
}

} // namespace

QNetworkReply* QCurlNetworkManager::createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData)
{
    const QString scheme = request.url().scheme().toLower();
    // Other schemes (file:, data:, qrc:, or none at all) stay with Qt.
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return QNetworkAccessManager::createRequest(op, request, outgoingData);

    // One easy handle is never used from two threads: only the manager's own thread posts.
    Q_ASSERT(thread() == QThread::currentThread());
    auto* reply = new QCurlNetworkReply(op, request, this);

    std::lock_guard<std::mutex> inUse(handle->use);
    CurlTransfer transfer(*handle, *this, op, request);
    if (transfer.SetUp(outgoingData)) {
        transfer.Perform();
        transfer.Result(reply);
    } else {
        reply->Fail(QNetworkReply::UnknownNetworkError, tr("The transfer could not be set up"));
    }
    reply->DeliverQueued();
    return reply;
}
