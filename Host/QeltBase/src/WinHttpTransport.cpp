#include "WinHttpTransport.h"

#include "AnswerFraming.h"
#include "GzipDecoder.h"
#include "HeaderFields.h"
#include "ResponseAccess.h"
#include "TrustAnchors.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>
// clang-format on

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <ratio>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace Qelt::detail {

namespace {

using Clock = std::chrono::steady_clock;
using HeaderSpan = std::span<const HTTPRequest::Headers::value_type>;

// Connect handles kept beyond this are released, so a client that talks to
// many hosts does not keep a handle for each of them.
constexpr std::size_t maxCachedConnects = 16;

// How much one WinHttpReadData call asks for.
constexpr DWORD readChunkBytes = 64 * 1024;

int checkedLength(std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX)) {
        throw std::length_error("text too long to convert");
    }
    return static_cast<int>(size);
}

std::wstring widen(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int length = checkedLength(text.size());
    const int wideLength = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    if (wideLength <= 0) {
        throw std::bad_alloc();
    }
    std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), wideLength);
    return wide;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int length = checkedLength(text.size());
    const int narrowLength = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (narrowLength <= 0) {
        throw std::bad_alloc();
    }
    std::string result(static_cast<std::size_t>(narrowLength), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), length, result.data(), narrowLength, nullptr, nullptr);
    return result;
}

// Readable words for WinHTTP's (and Winsock's) error codes other than a
// timeout.
std::string_view errorWords(DWORD error) {
    switch (error) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return "Could not resolve the server's host name";
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case WSAECONNREFUSED:
        return "Could not connect to the server: the connection was refused or the host is unreachable";
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case WSAECONNRESET:
        return connectionResetWords;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        return notHttpWords;
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
        return headersTooLargeWords;
    case ERROR_WINHTTP_SECURE_FAILURE:
        return "TLS failure: the server's certificate or the secure channel was rejected";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
        return "TLS failure: the server's certificate is not issued by a trusted authority";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        return "TLS failure: the server's certificate is not for this host";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        return "TLS failure: the server's certificate has expired or is not yet valid";
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        return "TLS failure: the revocation of the server's certificate could not be checked";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        return "TLS failure: the server's certificate has been revoked";
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
        return "TLS failure: the server's certificate is invalid";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        return "TLS failure: the secure channel could not be established";
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
        return "TLS failure: the server asks for a client certificate";
    case ERROR_WINHTTP_INVALID_URL:
        return "Invalid request: the URL is malformed";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
        return "Invalid request: only http and https URLs are supported";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
        return "The transfer was cancelled";
    default:
        return "The transfer failed";
    }
}

bool isTimeout(DWORD error) {
    // Wine reports a response timeout as Winsock's, too.
    return error == ERROR_WINHTTP_TIMEOUT || error == WSAETIMEDOUT;
}

// Readable words for WinHTTP's (and Winsock's) error codes, with the code.
std::string describeError(DWORD error) {
    if (error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY) {
        throw std::bad_alloc();
    }
    std::string words = isTimeout(error) ? std::string(timeoutWords) + ": the server did not answer in time"
                                         : std::string(errorWords(error));
    return words + " (WinHTTP error " + std::to_string(error) + ")";
}

// The failures of sending a request or waiting for its answer that come
// before an answer when no byte of one has arrived: the server was not found
// or not reached, or the connection ended, or the time ran out, before it
// said anything. The same as the other transport's; TLS failures are not
// among them.
bool isFailureBeforeAnswer(DWORD error) {
    switch (error) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case WSAECONNREFUSED:
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case WSAECONNRESET:
        return true;
    default:
        return isTimeout(error);
    }
}

RequestFailure failureKind(DWORD error) {
    switch (error) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case WSAECONNREFUSED:
        return RequestFailure::Connect;
    default:
        return isTimeout(error) ? RequestFailure::Timeout : RequestFailure::Other;
    }
}

// The last error of the calling thread, read at once: later calls overwrite it.
DWORD lastError() {
    return GetLastError();
}

// The words for what WinHTTP's secure-failure status flags report.
std::string describeSecureFailure(DWORD flags) {
    std::string words;
    const auto add = [&](DWORD flag, const char* what) {
        if ((flags & flag) != 0) {
            words.append(words.empty() ? "" : "; ").append(what);
        }
    };
    add(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "not issued by a trusted authority");
    add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "not for this host");
    add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "expired or not yet valid");
    add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "revoked");
    add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "its revocation could not be checked");
    add(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "invalid");
    add(WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "the secure channel failed");
    return words;
}

// The request handle of one transfer, and its only owner. It is closed
// exactly once: by close(), which the status callback calls to refuse a
// server, or else when this object ends. Once closed it is never handed to
// WinHTTP again; every access, the deadline watch's from a timer thread
// included, goes through this object under its lock.
class RequestHandle {
public:
    RequestHandle() = default;
    RequestHandle(const RequestHandle&) = delete;
    RequestHandle& operator=(const RequestHandle&) = delete;
    RequestHandle(RequestHandle&&) = delete;
    RequestHandle& operator=(RequestHandle&&) = delete;
    ~RequestHandle() { close(); }

    // Takes on a handle just opened.
    void adopt(HINTERNET handle) {
        const std::lock_guard lock(m_mutex);
        m_handle = handle;
    }

    // Null once closed.
    HINTERNET get() const {
        const std::lock_guard lock(m_mutex);
        return m_handle;
    }

    void close() noexcept {
        HINTERNET closing = nullptr;
        {
            const std::lock_guard lock(m_mutex);
            closing = std::exchange(m_handle, nullptr);
        }
        if (closing != nullptr) {
            WinHttpCloseHandle(closing);
        }
    }

    // Cuts the request's timeouts to the least, so that a call under way
    // ends at its next wait; nothing once the handle is closed.
    void cutTimeouts() noexcept {
        const std::lock_guard lock(m_mutex);
        if (m_handle == nullptr) {
            return;
        }
        DWORD least = 1; // 0 would wait without limit
        WinHttpSetTimeouts(m_handle, 1, 1, 1, 1);
        WinHttpSetOption(m_handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &least, sizeof(least));
    }

private:
    mutable std::mutex m_mutex;
    HINTERNET m_handle = nullptr;
};

// Closes the request from the thread that cancels it: WinHTTP's way to stop
// a synchronous call under way on the handle, which then fails.
struct CloseOnCancel {
    RequestHandle* request;
    void operator()() const noexcept { request->close(); }
};

// WinHTTP's timeouts bound each wait, not a call: a server that sends a byte
// now and then keeps one blocking call going past the deadline. Once the
// deadline passes, this cuts the request's timeouts to the least, so such a
// call ends at its next wait.
class DeadlineWatch {
public:
    DeadlineWatch(RequestHandle& request, int delayMillis) {
        if (CreateTimerQueueTimer(&m_timer, nullptr, &DeadlineWatch::onDeadline, &request,
                                  static_cast<DWORD>(delayMillis), 0, WT_EXECUTEONLYONCE) == FALSE) {
            m_timer = nullptr;
        }
    }
    DeadlineWatch(const DeadlineWatch&) = delete;
    DeadlineWatch& operator=(const DeadlineWatch&) = delete;
    DeadlineWatch(DeadlineWatch&&) = delete;
    DeadlineWatch& operator=(DeadlineWatch&&) = delete;
    // Waits for a callback under way, so none outlives the request handle.
    ~DeadlineWatch() {
        if (m_timer != nullptr) {
            DeleteTimerQueueTimer(nullptr, m_timer, INVALID_HANDLE_VALUE);
        }
    }

private:
    static void CALLBACK onDeadline(PVOID request, BOOLEAN /*timerFired*/) {
        static_cast<RequestHandle*>(request)->cutTimeouts();
    }

    HANDLE m_timer = nullptr;
};

int toWinHttpMillis(std::chrono::milliseconds duration) {
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(duration.count(), 0, INT_MAX));
}

// Every "Content-Length" field of the response: WinHTTP frames the body by
// one of them, whatever the others say.
ContentLengthFields announcedLength(HINTERNET request) {
    ContentLengthFields fields;
    std::array<wchar_t, 64> buffer{};
    for (DWORD index = 0;;) {
        DWORD size = sizeof(buffer);
        const DWORD asked = index;
        if (WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, buffer.data(),
                                &size, &index) == FALSE) {
            // No more of them, or one too long to be a plain length.
            if (lastError() == ERROR_INSUFFICIENT_BUFFER) {
                fields.add("not a length");
            }
            return fields;
        }
        fields.add(narrow(std::wstring_view(buffer.data(), size / sizeof(wchar_t))));
        if (index == asked) {
            return fields; // not expected: WinHTTP moves the index on
        }
    }
}

// Whether the response names a transfer coding, which frames its body instead
// of any Content-Length.
bool hasTransferCoding(HINTERNET request) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_TRANSFER_ENCODING, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    return lastError() == ERROR_INSUFFICIENT_BUFFER;
}

// The size of the request line and headers as WinHTTP sent them, its own
// (Host, Content-Length) included; 0 when it does not tell.
std::uint64_t sentHeaderBytes(HINTERNET request) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF | WINHTTP_QUERY_FLAG_REQUEST_HEADERS,
                        WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (lastError() != ERROR_INSUFFICIENT_BUFFER || size < sizeof(wchar_t)) {
        return 0;
    }
    // Wide characters, with a terminating one; the headers themselves are ASCII.
    return size / sizeof(wchar_t) - 1;
}

std::optional<std::wstring> rawHeaders(HINTERNET request) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
    if (lastError() != ERROR_INSUFFICIENT_BUFFER) {
        return std::nullopt;
    }
    std::wstring headers(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(headers.size() * sizeof(wchar_t));
    if (WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, headers.data(),
                            &size, WINHTTP_NO_HEADER_INDEX) == FALSE) {
        return std::nullopt;
    }
    headers.resize(size / sizeof(wchar_t));
    return headers;
}

// Whether the response's body is gzip, as a Content-Encoding of gzip (or its
// old name x-gzip) alone says.
bool isGzipCoded(HINTERNET request) {
    std::array<wchar_t, 64> buffer{};
    DWORD size = sizeof(buffer);
    if (WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_ENCODING, WINHTTP_HEADER_NAME_BY_INDEX, buffer.data(), &size,
                            WINHTTP_NO_HEADER_INDEX) == FALSE) {
        return false;
    }
    const std::string coding = narrow(std::wstring_view(buffer.data(), size / sizeof(wchar_t)));
    return equalsIgnoringCase(trim(coding), "gzip") || equalsIgnoringCase(trim(coding), "x-gzip");
}

// The header block WinHttpSendRequest sends, one "Name: value" line after
// another. The client's User-Agent goes first unless the request has its own;
// asking for compression, gzip is named as the other transport names it.
std::wstring headerBlock(HeaderSpan headers, const std::string& userAgent, bool acceptCompression) {
    std::string block;
    if (!userAgent.empty() && findHeader(headers, "User-Agent") == headers.end()) {
        block.append("User-Agent: ").append(userAgent).append("\r\n");
    }
    if (acceptCompression && findHeader(headers, "Accept-Encoding") == headers.end()) {
        block.append("Accept-Encoding: gzip\r\n");
    }
    for (const auto& [name, value] : headers) {
        block.append(name).append(": ").append(value).append("\r\n");
    }
    return widen(block);
}

// What WinHTTP is given of a request's URL.
struct Target {
    std::wstring host;
    std::uint16_t port = 0;
    bool secure = false;
    // The path and query as given, without any fragment, which is never sent.
    std::wstring path;
};

// Reads the URL into target; empty when WinHTTP can take it, else why not.
std::string readTarget(const std::string& url, Target& target) {
    const std::wstring wide = widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    if (wide.empty() || WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts) == FALSE) {
        const DWORD error = wide.empty() ? ERROR_WINHTTP_INVALID_URL : lastError();
        return describeError(error == ERROR_WINHTTP_UNRECOGNIZED_SCHEME ? error : ERROR_WINHTTP_INVALID_URL);
    }
    target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    if (!target.secure && parts.nScheme != INTERNET_SCHEME_HTTP) {
        return describeError(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    }
    if (parts.dwHostNameLength == 0) {
        return describeError(ERROR_WINHTTP_INVALID_URL);
    }
    target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    target.port = parts.nPort;
    target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    target.path.erase(std::min(target.path.find(L'#'), target.path.size()));
    if (target.path.empty()) {
        target.path = L"/";
    }
    return {};
}

} // namespace

void WinHttpTransport::InternetCloser::operator()(void* handle) const noexcept {
    WinHttpCloseHandle(handle);
}

namespace {

// What the status callback of one request sees and leaves behind: its context
// value. It owns the request handle, which the callback may have to close, so
// the context lives as long as the handle: WinHTTP calls back only from calls
// on the handle, and the handle, the last member, is closed first.
struct RequestState {
    const TrustAnchors* anchors = nullptr; // set when the bundle decides trust
    std::wstring host;
    bool verified = false;
    std::string certificateFailure;
    DWORD secureFailureFlags = 0;
    // Whether WinHTTP has reported reading from the connection for the
    // answer, and whether any byte of it came.
    bool readReported = false;
    bool answerArrived = false;
    // When this transfer's new connection was made and, after it, when the
    // request began to go out on it (TLS set up by then): the connect time.
    std::optional<Clock::time_point> connected;
    std::optional<Clock::time_point> ready;
    RequestHandle handle;
};

// Whether the handshake failed over the server's certificate or the secure
// channel, before any request bytes went out.
bool isCertificateRefusal(DWORD error) {
    switch (error) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: // how Wine reports an unknown root
        return true;
    default:
        return false;
    }
}

// The certificate the server showed on the request's connection; null when
// WinHTTP does not give it.
CertContext serverCertificate(HINTERNET request) {
    PCCERT_CONTEXT raw = nullptr;
    // NOLINTNEXTLINE(bugprone-sizeof-expression): WinHTTP writes the context's pointer, not the context
    DWORD size = sizeof(raw);
    if (WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, static_cast<void*>(&raw), &size) == FALSE) {
        return nullptr;
    }
    return CertContext(raw);
}

// Why the server that the handshake just refused does not pass the bundle's
// check; empty when it does.
std::string checkRefusedServer(HINTERNET request, const TrustAnchors& anchors, const std::wstring& host) {
    const CertContext certificate = serverCertificate(request);
    if (!certificate) {
        return "the server was refused and its certificate could not be obtained to check it against the CA bundle";
    }
    return anchors.verify(certificate.get(), host);
}

// Checks the server's certificate against the CA bundle just before the
// request goes out on the connection, and closes the request when it fails,
// which makes some WinHTTPs fail the send (others send it all the same, which
// is why trust is settled before the request is sent; see
// Transfer::sendRequest()).
void CALLBACK onStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID information, DWORD length) {
    if (context == 0) {
        return;
    }
    // NOLINTNEXTLINE(performance-no-int-to-ptr): WinHTTP hands back the RequestState's address as an integer
    auto& state = *reinterpret_cast<RequestState*>(context);
    if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && information != nullptr && length >= sizeof(DWORD)) {
        state.secureFailureFlags = *static_cast<const DWORD*>(information);
        return;
    }
    if (status == WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED && information != nullptr && length >= sizeof(DWORD)) {
        // The bytes one read brought; Wine reports a failed read as all ones.
        const DWORD bytes = *static_cast<const DWORD*>(information);
        state.readReported = true;
        state.answerArrived = state.answerArrived || (bytes != 0 && bytes != MAXDWORD);
        return;
    }
    if (status == WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER) {
        state.connected = Clock::now();
        state.ready.reset();
        return;
    }
    if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST && state.connected && !state.ready) {
        state.ready = Clock::now();
    }
    if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || state.anchors == nullptr) {
        return;
    }
    try {
        const CertContext certificate = serverCertificate(handle);
        if (!certificate) {
            state.certificateFailure = "the server's certificate could not be obtained";
        } else {
            state.certificateFailure = state.anchors->verify(certificate.get(), state.host);
        }
    } catch (...) {
        state.certificateFailure = "the server's certificate could not be checked";
    }
    if (state.certificateFailure.empty()) {
        state.verified = true;
    } else if (state.handle.get() == handle) {
        state.handle.close();
    }
}

} // namespace

WinHttpTransport::WinHttpTransport(TransportConfig config) : m_config(std::move(config)) {
    if (!m_config.caBundlePath.empty()) {
        try {
            m_anchors = std::make_unique<TrustAnchors>(m_config.caBundlePath);
        } catch (const std::runtime_error& e) {
            m_anchorsFailure = e.what();
        }
    }
    // The system's WinHTTP proxy settings unless the client names its own
    // (or none). A named proxy takes http requests in absolute form and
    // https ones in a CONNECT tunnel, verified against the origin.
    DWORD access = WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
    std::wstring proxyName;
    switch (m_config.proxyMode) {
    case TransportConfig::ProxyMode::System:
        break;
    case TransportConfig::ProxyMode::None:
        access = WINHTTP_ACCESS_TYPE_NO_PROXY;
        break;
    case TransportConfig::ProxyMode::Named:
        access = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
        proxyName = widen(m_config.proxyHostPort);
        break;
    }
    m_session = openSession(access, proxyName, m_config.maxConnections, m_config.allowHttp2);
    // Loopback, and the hosts the client's bypass list covers, go through a
    // session of their own that never uses a proxy: not every WinHTTP
    // honours a request's own WINHTTP_OPTION_PROXY (Wine's ignores it).
    if (m_config.proxyMode != TransportConfig::ProxyMode::None) {
        m_directSession = openSession(WINHTTP_ACCESS_TYPE_NO_PROXY, {}, m_config.maxConnections, m_config.allowHttp2);
    }
}

WinHttpTransport::InternetHandle WinHttpTransport::openSession(unsigned long access, const std::wstring& proxyName,
                                                               std::size_t maxConnections, bool allowHttp2) {
    // No User-Agent of the session's own: each request sends the client's
    // among its headers, or the one the request sets.
    InternetHandle session(WinHttpOpen(nullptr, access, proxyName.empty() ? WINHTTP_NO_PROXY_NAME : proxyName.c_str(),
                                       WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) {
        throw std::runtime_error("WinHTTP session could not be opened: " + describeError(lastError()));
    }
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (WinHttpSetOption(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof(never)) == FALSE) {
        throw std::runtime_error("WinHTTP redirects could not be turned off: " + describeError(lastError()));
    }
    // The client runs no more transfers at once; WinHTTP is told too, so
    // that its pool keeps no more connections to one server.
    auto connections = static_cast<DWORD>(std::min<std::size_t>(maxConnections, MAXDWORD));
    WinHttpSetOption(session.get(), WINHTTP_OPTION_MAX_CONNS_PER_SERVER, &connections, sizeof(connections));
    // WinHTTP speaks HTTP/1.1 unless told it may use HTTP/2; a WinHTTP
    // without HTTP/2 (before Windows 10, and Wine's) refuses the option and
    // stays on HTTP/1.1.
    if (allowHttp2) {
        DWORD protocols = WINHTTP_PROTOCOL_FLAG_HTTP2;
        WinHttpSetOption(session.get(), WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &protocols, sizeof(protocols));
    }
    // The same limit as the other transport's, where WinHTTP takes it.
    auto headerLimit = static_cast<DWORD>(maxResponseHeaderBytes);
    WinHttpSetOption(session.get(), WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &headerLimit, sizeof(headerLimit));
    // TLS 1.2 and later, as elsewhere; a system without TLS 1.3 gets 1.2.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols)) == FALSE) {
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
        WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols));
    }
    return session;
}

WinHttpTransport::~WinHttpTransport() = default;

std::shared_ptr<void> WinHttpTransport::connectHandle(const ConnectKey& key, unsigned long& error) {
    {
        const std::lock_guard lock(m_connectMutex);
        if (const auto found = m_connects.find(key); found != m_connects.end()) {
            return found->second;
        }
    }
    // Opening one does not touch the network, but is kept outside the lock.
    const std::wstring& host = std::get<0>(key);
    const bool direct = std::get<3>(key) && m_directSession;
    HINTERNET opened =
        WinHttpConnect(direct ? m_directSession.get() : m_session.get(), host.c_str(), std::get<1>(key), 0);
    if (opened == nullptr) {
        error = lastError();
        return nullptr;
    }
    std::shared_ptr<void> connect(opened, InternetCloser());
    const std::lock_guard lock(m_connectMutex);
    if (m_connects.size() >= maxCachedConnects) {
        // Transfers still using it keep it open until they end.
        m_connects.erase(m_connects.begin());
    }
    // Another thread may have opened one for the same key meanwhile: the
    // first stays, this one closes when the transfer ends.
    m_connects.emplace(key, connect);
    return connect;
}

// One transfer, phase by phase: the request handle on a kept connect handle,
// its options, sending the request, receiving the answer's head, reading the
// body. A phase that ends the transfer returns how; what the phases learn for
// the ones after them is kept here. The deadline is fixed once, at the start.
class WinHttpTransport::Transfer {
public:
    Transfer(WinHttpTransport& transport, const HTTPRequest& request, const TransferSettings& settings, Target target)
        : m_transport(transport), m_request(request), m_settings(settings), m_target(std::move(target)),
          m_started(Clock::now()), m_deadline(deadlineAfter(m_started, settings.totalTimeout)),
          m_bodyLength(static_cast<DWORD>(request.getData().size())) {
        m_state.host = m_target.host;
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    Transfer(Transfer&&) = delete;
    Transfer& operator=(Transfer&&) = delete;
    ~Transfer() = default;

    TransferResult run() {
        if (Ending ending = openRequest()) {
            return std::move(*ending);
        }
        if (Ending ending = configureRequest()) {
            return std::move(*ending);
        }
        if (Ending ending = sendRequest()) {
            return std::move(*ending);
        }
        if (Ending ending = receiveResponse()) {
            return std::move(*ending);
        }
        if (Ending ending = checkHeaders()) {
            return std::move(*ending);
        }
        return readBody();
    }

private:
    // How the transfer ends, when a phase ends it.
    using Ending = std::optional<TransferResult>;

    // The connect handle kept for the target, and the request handle opened
    // on it, with the watch that keeps the request to its deadline.
    Ending openRequest() {
        DWORD connectError = 0;
        m_connect = m_transport.connectHandle({m_target.host, m_target.port, m_target.secure, m_settings.bypassProxy},
                                              connectError);
        if (!m_connect) {
            return failure(connectError);
        }
        // The client sends only methods that methodName() names.
        const std::wstring verb = widen(methodName(m_request.getMethod()));
        HINTERNET opened = WinHttpOpenRequest(m_connect.get(), verb.c_str(), m_target.path.c_str(), nullptr,
                                              WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                              (m_target.secure ? WINHTTP_FLAG_SECURE : 0) |
                                                  WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY);
        if (opened == nullptr) {
            return failure(lastError());
        }
        m_state.handle.adopt(opened);
        m_watch.emplace(m_state.handle, remainingMillis());
        if (m_settings.cancellation.stop_possible()) {
            m_cancelWatch.emplace(m_settings.cancellation, CloseOnCancel{&m_state.handle});
        }
        return std::nullopt;
    }

    // The request's options, its proxy, and the status callback that reports
    // TLS failures and, with a CA bundle, decides the server's trust.
    Ending configureRequest() {
        HINTERNET handle = m_state.handle.get();
        // Cookies, redirects and authentication are the caller's business,
        // never handled behind its back.
        DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION;
        if (!m_transport.m_config.keepAlive) {
            features |= WINHTTP_DISABLE_KEEP_ALIVE;
        }
        DWORD autoLogon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
        if (WinHttpSetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features)) == FALSE ||
            WinHttpSetOption(handle, WINHTTP_OPTION_AUTOLOGON_POLICY, &autoLogon, sizeof(autoLogon)) == FALSE) {
            return failure(lastError());
        }

        // The system's proxy bypass list need not name 127.0.0.1 ("<local>"
        // covers only names without a dot), so a loopback request goes direct,
        // as does one the client's bypass list covers, whatever WinHTTP's own
        // reading of that list: through the direct session, and told so as well.
        if (m_settings.bypassProxy) {
            WINHTTP_PROXY_INFO direct{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
            if (WinHttpSetOption(handle, WINHTTP_OPTION_PROXY, &direct, sizeof(direct)) == FALSE) {
                return failure(lastError());
            }
        }
        const bool bundleDecides = m_target.secure && m_transport.m_anchors;
        // The context value is a pointer-sized integer, which onStatus turns
        // back into this transfer's state.
        auto context = reinterpret_cast<DWORD_PTR>(&m_state);
        if (WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context)) == FALSE ||
            WinHttpSetStatusCallback(handle, &onStatus,
                                     WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_SEND_REQUEST |
                                         WINHTTP_CALLBACK_FLAG_RECEIVE_RESPONSE |
                                         WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER,
                                     0) == WINHTTP_INVALID_STATUS_CALLBACK) {
            if (bundleDecides) {
                return finish(HTTPResponse::transportFailure(
                    "TLS failure: the server's certificate cannot be checked against the CA bundle"));
            }
        }
        if (bundleDecides) {
            m_state.anchors = m_transport.m_anchors.get();
        }
        return std::nullopt;
    }

    // Sends the request and its body.
    //
    // With a CA bundle the system's roots do not decide, yet WinHTTP takes no
    // roots of the client's, and closing a request from its status callback
    // does not stop every WinHTTP from sending it. So trust is settled before
    // anything is sent: the first attempt keeps all of WinHTTP's own checks,
    // which refuse a server whose root only the bundle knows during the
    // handshake, before any request bytes. That server's certificate is then
    // checked against the bundle (chain, name, dates, usage), and only if it
    // passes is the request sent again with WinHTTP told to let the unknown
    // root pass; its own checks of name and dates stay on. The callback checks
    // the certificate of the connection each attempt really uses, and fails
    // the transfer if it does not pass. So no request goes to a server that
    // neither the system nor the bundle vouches for.
    Ending sendRequest() {
        const std::wstring headers =
            headerBlock(m_settings.headers, m_transport.m_config.userAgent, m_transport.m_config.acceptCompression);
        std::optional<DWORD> sendError;
        for (bool bundleVouched = false;;) {
            if (!applyTimeouts()) {
                return timedOut(true);
            }
            sendError = sendOnce(headers);
            if (!sendError || bundleVouched || m_state.anchors == nullptr || !m_state.certificateFailure.empty() ||
                !isCertificateRefusal(*sendError)) {
                break;
            }
            if (Ending ending = trustRefusedServer()) {
                return ending;
            }
            bundleVouched = true;
        }
        return checkSent(sendError);
    }

    // WinHTTP's error when the request could not be sent.
    std::optional<DWORD> sendOnce(const std::wstring& headers) {
        const std::string& body = m_request.getData();
        void* optional = body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data());
        if (WinHttpSendRequest(m_state.handle.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                               static_cast<DWORD>(headers.size()), optional, m_bodyLength, m_bodyLength, 0) != FALSE) {
            return std::nullopt;
        }
        return lastError();
    }

    // Checks the server the handshake refused against the bundle and, when
    // it passes, lets its root pass for the next attempt.
    Ending trustRefusedServer() {
        HINTERNET handle = m_state.handle.get();
        const std::string verdict = checkRefusedServer(handle, *m_state.anchors, m_target.host);
        if (!verdict.empty()) {
            return finish(HTTPResponse::transportFailure("TLS failure: " + verdict));
        }
        DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
        if (WinHttpSetOption(handle, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags)) == FALSE) {
            return failure(lastError());
        }
        m_state.secureFailureFlags = 0;
        return std::nullopt;
    }

    // How the sending went, the callback's verdict on the server first: a
    // refused server's request handle is closed by now.
    Ending checkSent(std::optional<DWORD> sendError) {
        if (!m_state.certificateFailure.empty()) {
            return finish(HTTPResponse::transportFailure("TLS failure: " + m_state.certificateFailure));
        }
        if (sendError) {
            const DWORD error = *sendError;
            if (isTimeout(error) && remainingMillis() == 0) {
                return timedOut(true);
            }
            if (error == ERROR_WINHTTP_SECURE_FAILURE && m_state.secureFailureFlags != 0) {
                return finish(HTTPResponse::transportFailure("TLS failure: the server's certificate is " +
                                                             describeSecureFailure(m_state.secureFailureFlags) +
                                                             " (WinHTTP error " + std::to_string(error) + ")"));
            }
            return failure(error, isFailureBeforeAnswer(error) && !m_state.answerArrived);
        }
        if (m_settings.collectStats) {
            m_stats.bytesSent = sentHeaderBytes(m_state.handle.get()) + m_bodyLength;
        }
        if (m_state.anchors != nullptr && !m_state.verified) {
            // Not expected: WinHTTP reports every request it sends.
            return finish(HTTPResponse::transportFailure(
                "TLS failure: the server's certificate was not checked against the CA bundle"));
        }
        return std::nullopt;
    }

    // Waits for the answer's head, and reads its status.
    Ending receiveResponse() {
        if (!applyTimeouts()) {
            return timedOut(true);
        }
        HINTERNET handle = m_state.handle.get();
        if (WinHttpReceiveResponse(handle, nullptr) == FALSE) {
            const DWORD error = lastError();
            // A connection closed before any byte of an answer is one WinHTTP
            // cannot read as HTTP; only a read that brought nothing tells it
            // from an answer that is not HTTP.
            const bool closedUnanswered = error == ERROR_WINHTTP_INVALID_SERVER_RESPONSE && m_state.readReported;
            const bool beforeAnswer = (isFailureBeforeAnswer(error) || closedUnanswered) && !m_state.answerArrived;
            if (isTimeout(error)) {
                return timedOut(beforeAnswer);
            }
            return failure(error, beforeAnswer);
        }
        DWORD statusSize = sizeof(m_status);
        if (WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                WINHTTP_HEADER_NAME_BY_INDEX, &m_status, &statusSize,
                                WINHTTP_NO_HEADER_INDEX) == FALSE) {
            return failure(lastError());
        }
        if (m_status < 100 || m_status > 999) {
            // What some WinHTTPs make of an answer without a status line.
            return finish(HTTPResponse::transportFailure(std::string(notHttpWords) + ": it has no status line"));
        }
        return std::nullopt;
    }

    // Checks the header section as it came, and finds how the body is framed.
    Ending checkHeaders() {
        HINTERNET handle = m_state.handle.get();
        std::optional<std::wstring> section = rawHeaders(handle);
        if (!section) {
            return failure(lastError());
        }
        m_headerSection = std::move(*section);
        // Not every WinHTTP keeps to the limit it is given.
        m_stats.bytesReceived = m_headerSection.size();
        if (m_headerSection.size() > maxResponseHeaderBytes) {
            return finish(HTTPResponse::transportFailure(std::string(headersTooLargeWords)));
        }
        // WinHTTP takes a header holding a NUL byte: some keep the NUL in the
        // raw headers, Wine's end them there, in the middle of a line. Every
        // line that WinHTTP read whole ends with CRLF.
        if (m_headerSection.find(L'\0') != std::wstring::npos || !m_headerSection.ends_with(L"\r\n")) {
            return finish(HTTPResponse::transportFailure(std::string(nulInHeaderWords)));
        }
        // WinHTTP takes what has come as the headers when the connection
        // closes before their empty line (Wine's leaves out a line cut off);
        // only the raw headers, which end with that line when it came, tell
        // the two apart.
        if (!m_headerSection.ends_with(L"\r\n\r\n")) {
            return finish(HTTPResponse::transportFailure(std::string(headersCutOffWords)));
        }
        const ContentLengthFields lengthFields = announcedLength(handle);
        if (lengthFields.faulty()) {
            return finish(HTTPResponse::transportFailure(std::string(lengthFields.faultWords())));
        }
        if (lengthFields.state() == ContentLengthFields::State::Valid) {
            m_announced = lengthFields.value();
        }
        // Not every WinHTTP decodes gzip (Wine's has no decompression
        // option), so a gzip body is read as it came and decoded here, its
        // Content-Length counting the coded bytes, which frame it.
        if (m_transport.m_config.acceptCompression && isGzipCoded(handle)) {
            m_gzip.emplace();
        }
        if (m_announced && !m_gzip && *m_announced > m_transport.m_config.maxResponseBytes) {
            return tooLarge();
        }
        // An answer that has a body at all, whose length Content-Length tells;
        // a body in chunks is not framed by it, which WinHTTP does not go by.
        m_hasBody = m_status >= 200 && m_status != 204 && m_status != 304;
        if (m_announced && m_hasBody && !hasTransferCoding(handle)) {
            m_framing = m_announced;
        }
        return std::nullopt;
    }

    // Reads the body to its end, within the client's limit.
    TransferResult readBody() {
        std::string received;
        if (m_announced && !m_gzip) {
            received.reserve(static_cast<std::size_t>(*m_announced));
        }
        // Read until WinHTTP reports the end: only then does the connection
        // go back to the session's pool.
        for (bool ended = false; !ended;) {
            if (m_framing && bodyBytesRead(received) == *m_framing) {
                // Not every WinHTTP stops at the announced length (Wine's hands
                // over what the server sent beyond it, and waits for more), so
                // the body ends here, as it does for the other transport. One
                // more read reports the end to WinHTTP; any byte it brings is
                // not part of the body.
                char beyond = 0;
                DWORD got = 0;
                WinHttpReadData(m_state.handle.get(), &beyond, 1, &got);
                break;
            }
            if (Ending ending = readMore(received, ended)) {
                return std::move(*ending);
            }
        }
        if (m_announced && *m_announced != bodyBytesRead(received) && m_hasBody) {
            return finish(HTTPResponse::transportFailure(bodyCutShortMessage(bodyBytesRead(received), *m_announced)));
        }
        if (m_gzip && !m_gzip->ended() && m_hasBody) {
            return finish(HTTPResponse::transportFailure(std::string(badCodingWords)));
        }
        // No body buffer is kept on Windows (BodyBuffers).
        return finish(ResponseAccess::fromNetwork(static_cast<std::int32_t>(m_status), std::move(received),
                                                  narrow(m_headerSection), 0));
    }

    // Reads the next piece of the body onto received; ended once WinHTTP
    // reports the end.
    Ending readMore(std::string& received, bool& ended) {
        if (!applyTimeouts()) {
            return timedOut();
        }
        if (m_gzip) {
            return readMoreCoded(received, ended);
        }
        const std::size_t cap = m_transport.m_config.maxResponseBytes;
        DWORD ask = 0;
        if (m_framing) {
            ask = static_cast<DWORD>(std::min<std::uint64_t>(readChunkBytes, *m_framing - received.size()));
        } else {
            const std::size_t room = cap - received.size();
            // One byte more than fits shows an oversized body without reading it all.
            ask = static_cast<DWORD>(room >= readChunkBytes ? readChunkBytes : room + 1);
        }
        const std::size_t offset = received.size();
        received.resize(offset + ask);
        DWORD got = 0;
        if (WinHttpReadData(m_state.handle.get(), received.data() + offset, ask, &got) == FALSE) {
            const DWORD error = lastError();
            return isTimeout(error) ? timedOut() : failure(error);
        }
        received.resize(offset + got);
        m_stats.bytesReceived += got;
        ended = got == 0;
        if (received.size() > cap) {
            return tooLarge();
        }
        return std::nullopt;
    }

    // The body's bytes as they came: coded ones for a gzip body.
    std::uint64_t bodyBytesRead(const std::string& received) const { return m_gzip ? m_codedBytes : received.size(); }

    // Reads the next piece of a gzip body and decodes it onto received,
    // within the limit on the decoded body.
    Ending readMoreCoded(std::string& received, bool& ended) {
        DWORD ask = readChunkBytes;
        if (m_framing) {
            ask = static_cast<DWORD>(std::min<std::uint64_t>(readChunkBytes, *m_framing - m_codedBytes));
        }
        m_coded.resize(ask);
        DWORD got = 0;
        if (WinHttpReadData(m_state.handle.get(), m_coded.data(), ask, &got) == FALSE) {
            const DWORD error = lastError();
            return isTimeout(error) ? timedOut() : failure(error);
        }
        m_codedBytes += got;
        m_stats.bytesReceived += got;
        ended = got == 0;
        switch (m_gzip->feed(std::string_view(m_coded.data(), got), received, m_transport.m_config.maxResponseBytes)) {
        case GzipDecoder::Step::TooLarge:
            return tooLarge();
        case GzipDecoder::Step::Invalid:
            return finish(HTTPResponse::transportFailure(std::string(badCodingWords)));
        default:
            return std::nullopt;
        }
    }

    // Milliseconds left for the next blocking step, at least 1; 0 once the
    // deadline has passed.
    int remainingMillis() const {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_deadline - Clock::now()).count();
        if (left <= 0) {
            return 0;
        }
        return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left, INT_MAX));
    }

    // Sets the timeouts of the next blocking step from what is left of the
    // deadline; false once it has passed.
    bool applyTimeouts() {
        const int left = remainingMillis();
        if (left == 0) {
            return false;
        }
        const int connectLimit = std::min(toWinHttpMillis(m_transport.m_config.connectTimeout), left);
        auto responseLimit = static_cast<DWORD>(left);
        HINTERNET handle = m_state.handle.get();
        return WinHttpSetTimeouts(handle, left, connectLimit, left, left) != FALSE &&
               WinHttpSetOption(handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseLimit,
                                sizeof(responseLimit)) != FALSE;
    }

    TransferResult finish(HTTPResponse response, bool beforeAnswer = false,
                          RequestFailure kind = RequestFailure::None) const {
        if (m_request.recordsTimings()) {
            response.setElapsed(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - m_started));
        }
        TransferResult result{std::move(response), beforeAnswer, kind};
        if (m_settings.collectStats) {
            result.stats = m_stats;
            // From the transfer's start, name lookup included, as the other
            // transport counts it.
            if (m_state.connected) {
                result.stats.connectTime = std::chrono::duration_cast<std::chrono::microseconds>(
                    m_state.ready.value_or(*m_state.connected) - m_started);
            }
        }
        return result;
    }

    TransferResult failure(DWORD error, bool beforeAnswer = false) const {
        return finish(HTTPResponse::transportFailure(describeError(error)), beforeAnswer, failureKind(error));
    }

    TransferResult timedOut(bool beforeAnswer = false) const {
        return finish(HTTPResponse::transportFailure(totalTimeoutMessage(m_settings.totalTimeout)), beforeAnswer,
                      RequestFailure::Timeout);
    }

    TransferResult tooLarge() const {
        const std::size_t limit = m_transport.m_config.maxResponseBytes;
        return finish(
            HTTPResponse::transportFailure(m_gzip ? decodedBodyTooLargeMessage(limit) : bodyTooLargeMessage(limit)));
    }

    WinHttpTransport& m_transport;
    const HTTPRequest& m_request;
    const TransferSettings& m_settings;
    const Target m_target;
    const Clock::time_point m_started;
    const Clock::time_point m_deadline;
    const DWORD m_bodyLength;
    // Counted as the transfer goes, when the client asks for it.
    TransferStats m_stats;
    std::shared_ptr<void> m_connect;
    // The status callback's context, which owns the request handle; the
    // watch that reaches the handle goes first.
    RequestState m_state;
    std::optional<DeadlineWatch> m_watch;
    std::optional<std::stop_callback<CloseOnCancel>> m_cancelWatch;
    // What the answer's head tells the body's reading.
    DWORD m_status = 0;
    std::wstring m_headerSection;
    std::optional<std::uint64_t> m_announced;
    // A gzip body, decoded here as it is read from coded bytes read into
    // m_coded; m_codedBytes counts them against the framing.
    std::optional<GzipDecoder> m_gzip;
    std::string m_coded;
    std::uint64_t m_codedBytes = 0;
    bool m_hasBody = false;
    std::optional<std::uint64_t> m_framing;
};

TransferResult WinHttpTransport::perform(const HTTPRequest& request, const TransferSettings& settings) {
    if (request.getData().size() > std::numeric_limits<DWORD>::max()) {
        return {HTTPResponse::transportFailure("Invalid request: the body is too large to send")};
    }
    Target target;
    if (const std::string refusal = readTarget(request.getURL(), target); !refusal.empty()) {
        return {HTTPResponse::transportFailure(refusal)};
    }
    if (target.secure && !m_anchorsFailure.empty()) {
        return {HTTPResponse::transportFailure("TLS failure: " + m_anchorsFailure)};
    }
    if (settings.cancellation.stop_requested()) {
        return cancelledTransfer();
    }
    TransferResult result = Transfer(*this, request, settings, std::move(target)).run();
    // A cancelled transfer fails at whatever step it was on when its
    // request was closed.
    if (result.response.getCode() == 0 && settings.cancellation.stop_requested()) {
        TransferResult cancelled = cancelledTransfer();
        cancelled.stats = result.stats;
        return cancelled;
    }
    return result;
}

std::unique_ptr<Transport> makePlatformTransport(TransportConfig config) {
    return std::make_unique<WinHttpTransport>(std::move(config));
}

std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text) {
    const std::wstring wide = widen(text);
    SYSTEMTIME time{};
    FILETIME ticks{};
    if (wide.empty() || WinHttpTimeToSystemTime(wide.c_str(), &time) == FALSE ||
        SystemTimeToFileTime(&time, &ticks) == FALSE) {
        return std::nullopt;
    }
    // FILETIME counts 100 ns from 1601-01-01, the system clock from 1970-01-01.
    using FileTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    constexpr std::int64_t unixEpoch = 116'444'736'000'000'000;
    const auto sinceFileEpoch =
        static_cast<std::int64_t>((std::uint64_t{ticks.dwHighDateTime} << 32U) | ticks.dwLowDateTime);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(FileTicks(sinceFileEpoch - unixEpoch)));
}

} // namespace Qelt::detail
