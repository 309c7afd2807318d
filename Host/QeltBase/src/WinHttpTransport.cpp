#include "WinHttpTransport.h"

#include "AnswerFraming.h"
#include "HeaderFields.h"
#include "ResponseAccess.h"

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
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <ratio>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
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

// Readable words for WinHTTP's (and Winsock's) error codes, with the code.
std::string describeError(DWORD error) {
    const char* words = nullptr;
    switch (error) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
        words = "Timeout was reached: the server did not answer in time";
        break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        words = "Could not resolve the server's host name";
        break;
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case WSAECONNREFUSED:
        words = "Could not connect to the server: the connection was refused or the host is unreachable";
        break;
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case WSAECONNRESET:
        words = "The connection to the server was reset or closed unexpectedly";
        break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        words = notHttpWords.data();
        break;
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
        words = headersTooLargeWords.data();
        break;
    case ERROR_WINHTTP_SECURE_FAILURE:
        words = "TLS failure: the server's certificate or the secure channel was rejected";
        break;
    case ERROR_WINHTTP_SECURE_INVALID_CA:
        words = "TLS failure: the server's certificate is not issued by a trusted authority";
        break;
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        words = "TLS failure: the server's certificate is not for this host";
        break;
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        words = "TLS failure: the server's certificate has expired or is not yet valid";
        break;
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        words = "TLS failure: the revocation of the server's certificate could not be checked";
        break;
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        words = "TLS failure: the server's certificate has been revoked";
        break;
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
        words = "TLS failure: the server's certificate is invalid";
        break;
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        words = "TLS failure: the secure channel could not be established";
        break;
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
        words = "TLS failure: the server asks for a client certificate";
        break;
    case ERROR_WINHTTP_INVALID_URL:
        words = "Invalid request: the URL is malformed";
        break;
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
        words = "Invalid request: only http and https URLs are supported";
        break;
    case ERROR_WINHTTP_OPERATION_CANCELLED:
        words = "The transfer was cancelled";
        break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        throw std::bad_alloc();
    default:
        words = "The transfer failed";
        break;
    }
    return std::string(words) + " (WinHTTP error " + std::to_string(error) + ")";
}

bool isTimeout(DWORD error) {
    // Wine reports a response timeout as Winsock's, too.
    return error == ERROR_WINHTTP_TIMEOUT || error == WSAETIMEDOUT;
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

struct CertStoreCloser {
    void operator()(HCERTSTORE store) const noexcept { CertCloseStore(store, 0); }
};
using CertStore = std::unique_ptr<void, CertStoreCloser>;

struct CertContextFreer {
    void operator()(PCCERT_CONTEXT context) const noexcept { CertFreeCertificateContext(context); }
};
using CertContext = std::unique_ptr<const CERT_CONTEXT, CertContextFreer>;

struct ChainFreer {
    void operator()(PCCERT_CHAIN_CONTEXT chain) const noexcept { CertFreeCertificateChain(chain); }
};
using CertChain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

CertStore openMemoryStore() {
    CertStore store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!store) {
        throw std::bad_alloc();
    }
    return store;
}

// The transfer's deadline: the end of its total timeout, which the client
// makes sure is positive.
class Deadline {
public:
    Deadline(Clock::time_point start, std::chrono::milliseconds total) : m_end(endAfter(start, total)) {}

    // Milliseconds left for the next blocking step, at least 1; 0 once the
    // deadline has passed.
    int remainingMillis() const {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_end - Clock::now()).count();
        if (left <= 0) {
            return 0;
        }
        return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left, INT_MAX));
    }

private:
    // start + total, saturated: the longest total a host may give would
    // overflow the clock's ticks into the past.
    static Clock::time_point endAfter(Clock::time_point start, std::chrono::milliseconds total) {
        const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
        return total >= room ? Clock::time_point::max() : start + total;
    }

    Clock::time_point m_end;
};

// WinHTTP's timeouts bound each wait, not a call: a server that sends a byte
// now and then keeps one blocking call going past the deadline. Once the
// deadline passes, this cuts the request's timeouts to the least, so such a
// call ends at its next wait.
class DeadlineWatch {
public:
    DeadlineWatch(HINTERNET request, const Deadline& deadline) : m_request(request) {
        if (!CreateTimerQueueTimer(&m_timer, nullptr, &DeadlineWatch::onDeadline, this,
                                   static_cast<DWORD>(deadline.remainingMillis()), 0, WT_EXECUTEONLYONCE)) {
            m_timer = nullptr;
        }
    }
    DeadlineWatch(const DeadlineWatch&) = delete;
    DeadlineWatch& operator=(const DeadlineWatch&) = delete;
    DeadlineWatch(DeadlineWatch&&) = delete;
    DeadlineWatch& operator=(DeadlineWatch&&) = delete;
    // Waits for a callback under way, so none outlives the request.
    ~DeadlineWatch() {
        if (m_timer != nullptr) {
            DeleteTimerQueueTimer(nullptr, m_timer, INVALID_HANDLE_VALUE);
        }
    }

private:
    static void CALLBACK onDeadline(PVOID context, BOOLEAN /*timerFired*/) {
        const HINTERNET request = static_cast<DeadlineWatch*>(context)->m_request;
        DWORD least = 1; // 0 would wait without limit
        WinHttpSetTimeouts(request, 1, 1, 1, 1);
        WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &least, sizeof(least));
    }

    HINTERNET m_request;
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
        if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, buffer.data(),
                                 &size, &index)) {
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
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, headers.data(),
                             &size, WINHTTP_NO_HEADER_INDEX)) {
        return std::nullopt;
    }
    headers.resize(size / sizeof(wchar_t));
    return headers;
}

// The header block WinHttpSendRequest sends, one "Name: value" line after
// another. The client's User-Agent goes first unless the request has its own.
std::wstring headerBlock(HeaderSpan headers, const std::string& userAgent) {
    std::string block;
    if (!userAgent.empty() && findHeader(headers, "User-Agent") == headers.end()) {
        block.append("User-Agent: ").append(userAgent).append("\r\n");
    }
    for (const auto& [name, value] : headers) {
        block.append(name).append(": ").append(value).append("\r\n");
    }
    return widen(block);
}

} // namespace

void WinHttpTransport::InternetCloser::operator()(void* handle) const noexcept {
    WinHttpCloseHandle(handle);
}

// The certificates of the client's CA bundle. A server's chain passes when it
// leads, with no other fault, to one of them, and the certificate is for the
// host asked for.
class WinHttpTransport::TrustAnchors {
public:
    // Throws std::runtime_error with a readable reason when the bundle cannot
    // be read or holds no certificate.
    explicit TrustAnchors(const std::string& path) : m_store(openMemoryStore()) {
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            throw std::runtime_error("the CA bundle " + path + " could not be read");
        }
        std::ostringstream content;
        content << file.rdbuf();
        const std::string pem = content.str();
        constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
        constexpr std::string_view end = "-----END CERTIFICATE-----";
        std::size_t position = 0;
        while ((position = pem.find(begin, position)) != std::string::npos) {
            const std::size_t last = pem.find(end, position);
            if (last == std::string::npos) {
                break;
            }
            const std::string_view block(pem.data() + position, last + end.size() - position);
            position = last + end.size();
            addCertificate(block);
        }
        if (m_encoded.empty()) {
            throw std::runtime_error("the CA bundle " + path + " holds no certificate");
        }
    }

    // Empty when the certificate passes, else why not.
    std::string verify(PCCERT_CONTEXT certificate, const std::wstring& host) const {
        // The chain may use the bundle's certificates and those the server sent.
        const CertStore candidates(
            CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
        if (!candidates || !CertAddStoreToCollection(candidates.get(), m_store.get(), 0, 0) ||
            (certificate->hCertStore != nullptr &&
             !CertAddStoreToCollection(candidates.get(), certificate->hCertStore, 0, 0))) {
            return "the certificate store could not be set up";
        }
        CERT_CHAIN_PARA chainPara{};
        chainPara.cbSize = sizeof(chainPara);
        PCCERT_CHAIN_CONTEXT built = nullptr;
        if (!CertGetCertificateChain(nullptr, certificate, nullptr, candidates.get(), &chainPara, 0, nullptr, &built)) {
            return "the server's certificate chain could not be built";
        }
        const CertChain chain(built);
        if (chain->cChain < 1 || chain->rgpChain[0]->cElement < 1) {
            return "the server's certificate chain is empty";
        }
        // The system's roots are not the client's: an untrusted root (or a
        // chain that ends at one of the bundle's intermediates) is what is
        // expected here; any other fault is not.
        constexpr DWORD expected = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN;
        if ((chain->TrustStatus.dwErrorStatus & ~expected) != 0) {
            return "the server's certificate chain is not valid (status " +
                   std::to_string(chain->TrustStatus.dwErrorStatus) + ")";
        }
        const CERT_SIMPLE_CHAIN& simple = *chain->rgpChain[0];
        const bool anchored =
            std::any_of(simple.rgpElement, simple.rgpElement + simple.cElement,
                        [this](const CERT_CHAIN_ELEMENT* element) { return isAnchor(*element->pCertContext); });
        if (!anchored) {
            return "the server's certificate is not issued by an authority in the CA bundle";
        }

        SSL_EXTRA_CERT_CHAIN_POLICY_PARA sslPara{};
        sslPara.cbSize = sizeof(sslPara);
        sslPara.dwAuthType = AUTHTYPE_SERVER;
        // Only the root's trust is decided above; names, dates and usage are
        // still checked here.
        sslPara.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
        std::wstring serverName = host;
        sslPara.pwszServerName = serverName.data();
        CERT_CHAIN_POLICY_PARA policyPara{};
        policyPara.cbSize = sizeof(policyPara);
        policyPara.dwFlags = CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG;
        policyPara.pvExtraPolicyPara = &sslPara;
        CERT_CHAIN_POLICY_STATUS status{};
        status.cbSize = sizeof(status);
        if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policyPara, &status)) {
            return "the server's certificate could not be checked";
        }
        if (status.dwError != 0) {
            return status.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH)
                       ? "the server's certificate is not for this host"
                       : "the server's certificate is not valid for TLS (" +
                             std::system_category().message(static_cast<int>(status.dwError)) + ")";
        }
        return {};
    }

private:
    void addCertificate(std::string_view pemBlock) {
        DWORD size = 0;
        const auto length = static_cast<DWORD>(pemBlock.size());
        if (!CryptStringToBinaryA(pemBlock.data(), length, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                                  nullptr)) {
            return;
        }
        std::vector<BYTE> der(size);
        if (!CryptStringToBinaryA(pemBlock.data(), length, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                                  nullptr)) {
            return;
        }
        der.resize(size);
        if (CertAddEncodedCertificateToStore(m_store.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), size,
                                             CERT_STORE_ADD_ALWAYS, nullptr)) {
            m_encoded.push_back(std::move(der));
        }
    }

    bool isAnchor(const CERT_CONTEXT& certificate) const {
        const BYTE* first = certificate.pbCertEncoded;
        const BYTE* last = first + certificate.cbCertEncoded;
        return std::any_of(m_encoded.begin(), m_encoded.end(), [&](const std::vector<BYTE>& anchor) {
            return std::equal(first, last, anchor.begin(), anchor.end());
        });
    }

    CertStore m_store;
    std::vector<std::vector<BYTE>> m_encoded;
};

namespace {

// What the status callback of one request sees and leaves behind. The request
// handle lives here because the callback may have to close it.
struct RequestState {
    const WinHttpTransport::TrustAnchors* anchors = nullptr; // set when the bundle decides trust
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
    WinHttpTransport::InternetHandle handle;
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

// Why the server that the handshake just refused does not pass the bundle's
// check; empty when it does.
std::string checkRefusedServer(HINTERNET request, const WinHttpTransport::TrustAnchors& anchors,
                               const std::wstring& host) {
    PCCERT_CONTEXT raw = nullptr;
    DWORD size = sizeof(raw);
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, static_cast<void*>(&raw), &size) ||
        raw == nullptr) {
        return "the server was refused and its certificate could not be obtained to check it against the CA bundle";
    }
    const CertContext certificate(raw);
    return anchors.verify(certificate.get(), host);
}

// Checks the server's certificate against the CA bundle just before the
// request goes out on the connection, and closes the request when it fails,
// which makes some WinHTTPs fail the send (others send it all the same, which
// is why trust is settled before the request is sent; see perform()).
void CALLBACK onStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID information, DWORD length) {
    if (context == 0) {
        return;
    }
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
        PCCERT_CONTEXT raw = nullptr;
        DWORD size = sizeof(raw);
        if (!WinHttpQueryOption(handle, WINHTTP_OPTION_SERVER_CERT_CONTEXT, static_cast<void*>(&raw), &size) ||
            raw == nullptr) {
            state.certificateFailure = "the server's certificate could not be obtained";
        } else {
            const CertContext certificate(raw);
            state.certificateFailure = state.anchors->verify(certificate.get(), state.host);
        }
    } catch (...) {
        state.certificateFailure = "the server's certificate could not be checked";
    }
    if (state.certificateFailure.empty()) {
        state.verified = true;
    } else if (state.handle.get() == handle) {
        state.handle.reset();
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
    m_session = openSession(access, proxyName);
    // Loopback, and the hosts the client's bypass list covers, go through a
    // session of their own that never uses a proxy: not every WinHTTP
    // honours a request's own WINHTTP_OPTION_PROXY (Wine's ignores it).
    if (m_config.proxyMode != TransportConfig::ProxyMode::None) {
        m_directSession = openSession(WINHTTP_ACCESS_TYPE_NO_PROXY, {});
    }
}

WinHttpTransport::InternetHandle WinHttpTransport::openSession(unsigned long access, const std::wstring& proxyName) {
    // No User-Agent of the session's own: each request sends the client's
    // among its headers, or the one the request sets.
    InternetHandle session(WinHttpOpen(nullptr, access, proxyName.empty() ? WINHTTP_NO_PROXY_NAME : proxyName.c_str(),
                                       WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) {
        throw std::runtime_error("WinHTTP session could not be opened: " + describeError(lastError()));
    }
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof(never))) {
        throw std::runtime_error("WinHTTP redirects could not be turned off: " + describeError(lastError()));
    }
    // The same limit as the other transport's, where WinHTTP takes it.
    DWORD headerLimit = static_cast<DWORD>(maxResponseHeaderBytes);
    WinHttpSetOption(session.get(), WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &headerLimit, sizeof(headerLimit));
    // TLS 1.2 and later, as elsewhere; a system without TLS 1.3 gets 1.2.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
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

TransferResult WinHttpTransport::perform(const HTTPRequest& request, const TransferSettings& settings) {
    const std::string& body = request.getData();
    bool sendsBody = !body.empty();
    const wchar_t* verb = L"GET";
    switch (request.getMethod()) {
    case HTTPRequest::Method::Get:
        break;
    case HTTPRequest::Method::Post:
        verb = L"POST";
        sendsBody = true;
        break;
    case HTTPRequest::Method::Put:
        verb = L"PUT";
        sendsBody = true;
        break;
    case HTTPRequest::Method::Delete:
        verb = L"DELETE";
        break;
    default:
        return {HTTPResponse::transportFailure("Invalid request: unknown method " +
                                               std::to_string(static_cast<std::int32_t>(request.getMethod())))};
    }
    if (body.size() > std::numeric_limits<DWORD>::max()) {
        return {HTTPResponse::transportFailure("Invalid request: the body is too large to send")};
    }

    std::wstring url = widen(request.getURL());
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    if (url.empty() || !WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
        const DWORD error = url.empty() ? ERROR_WINHTTP_INVALID_URL : lastError();
        return {HTTPResponse::transportFailure(error == ERROR_WINHTTP_UNRECOGNIZED_SCHEME
                                                   ? describeError(error)
                                                   : describeError(ERROR_WINHTTP_INVALID_URL))};
    }
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    if (!secure && parts.nScheme != INTERNET_SCHEME_HTTP) {
        return {HTTPResponse::transportFailure(describeError(ERROR_WINHTTP_UNRECOGNIZED_SCHEME))};
    }
    if (parts.dwHostNameLength == 0) {
        return {HTTPResponse::transportFailure(describeError(ERROR_WINHTTP_INVALID_URL))};
    }
    if (secure && !m_anchorsFailure.empty()) {
        return {HTTPResponse::transportFailure("TLS failure: " + m_anchorsFailure)};
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    // The target as given, without any fragment, which is never sent.
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    target.erase(std::min(target.find(L'#'), target.size()));
    if (target.empty()) {
        target = L"/";
    }

    const auto started = Clock::now();
    const Deadline deadline(started, settings.totalTimeout);
    RequestState state;
    state.host = host;
    // Counted as the transfer goes, when the client asks for it.
    TransferStats stats;
    const auto finish = [&](HTTPResponse response, bool beforeAnswer = false,
                            RequestFailure kind = RequestFailure::None) {
        if (request.recordsTimings()) {
            response.setElapsed(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started));
        }
        TransferResult result{std::move(response), beforeAnswer, kind};
        if (settings.collectStats) {
            result.stats = stats;
            // From the transfer's start, name lookup included, as the other transport counts it.
            if (state.connected) {
                result.stats.connectTime = std::chrono::duration_cast<std::chrono::microseconds>(
                    state.ready.value_or(*state.connected) - started);
            }
        }
        return result;
    };
    const auto failure = [&](DWORD error, bool beforeAnswer = false) {
        return finish(HTTPResponse::transportFailure(describeError(error)), beforeAnswer, failureKind(error));
    };
    const auto timedOut = [&](bool beforeAnswer = false) {
        return finish(HTTPResponse::transportFailure("Timeout was reached: the transfer took longer than " +
                                                     std::to_string(settings.totalTimeout.count()) + " ms"),
                      beforeAnswer, RequestFailure::Timeout);
    };

    DWORD connectError = 0;
    const std::shared_ptr<void> connect =
        connectHandle({host, parts.nPort, secure, settings.bypassProxy}, connectError);
    if (!connect) {
        return failure(connectError);
    }

    state.handle.reset(WinHttpOpenRequest(
        connect.get(), verb, target.c_str(), nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
        (secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY));
    if (!state.handle) {
        return failure(lastError());
    }
    HINTERNET handle = state.handle.get();
    const DeadlineWatch watch(handle, deadline);

    // Cookies, redirects and authentication are the caller's business, never
    // handled behind its back.
    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION;
    if (!m_config.keepAlive) {
        features |= WINHTTP_DISABLE_KEEP_ALIVE;
    }
    DWORD autoLogon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
    if (!WinHttpSetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features)) ||
        !WinHttpSetOption(handle, WINHTTP_OPTION_AUTOLOGON_POLICY, &autoLogon, sizeof(autoLogon))) {
        return failure(lastError());
    }
    // The system's proxy bypass list need not name 127.0.0.1 ("<local>"
    // covers only names without a dot), so a loopback request goes direct,
    // as does one the client's bypass list covers, whatever WinHTTP's own
    // reading of that list: through the direct session, and told so as well.
    if (settings.bypassProxy) {
        WINHTTP_PROXY_INFO direct{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
        if (!WinHttpSetOption(handle, WINHTTP_OPTION_PROXY, &direct, sizeof(direct))) {
            return failure(lastError());
        }
    }

    // The callback reports why a TLS handshake failed and, with a CA bundle,
    // decides the server's trust.
    auto* context = &state;
    if (WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, static_cast<void*>(&context), sizeof(context)) ==
            FALSE ||
        WinHttpSetStatusCallback(handle, &onStatus,
                                 WINHTTP_CALLBACK_FLAG_SECURE_FAILURE | WINHTTP_CALLBACK_FLAG_SEND_REQUEST |
                                     WINHTTP_CALLBACK_FLAG_RECEIVE_RESPONSE | WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
        if (secure && m_anchors) {
            return finish(HTTPResponse::transportFailure(
                "TLS failure: the server's certificate cannot be checked against the CA bundle"));
        }
    }
    if (secure && m_anchors) {
        state.anchors = m_anchors.get();
    }

    // Sets the timeouts of the next blocking step from what is left of the
    // deadline; false once it has passed.
    const int connectMillis = toWinHttpMillis(m_config.connectTimeout);
    const auto applyTimeouts = [&]() -> bool {
        const int left = deadline.remainingMillis();
        if (left == 0) {
            return false;
        }
        const int connectLimit = std::min(connectMillis, left);
        DWORD responseLimit = static_cast<DWORD>(left);
        return WinHttpSetTimeouts(handle, left, connectLimit, left, left) != FALSE &&
               WinHttpSetOption(handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseLimit,
                                sizeof(responseLimit)) != FALSE;
    };

    const std::wstring headers = headerBlock(settings.headers, m_config.userAgent);
    void* optional = sendsBody && !body.empty() ? const_cast<char*>(body.data()) : WINHTTP_NO_REQUEST_DATA;
    const auto bodyLength = static_cast<DWORD>(sendsBody ? body.size() : 0);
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
    BOOL sent = FALSE;
    DWORD sendError = 0;
    for (bool bundleVouched = false;;) {
        if (!applyTimeouts()) {
            return timedOut(true);
        }
        sent = WinHttpSendRequest(handle, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                  static_cast<DWORD>(headers.size()), optional, bodyLength, bodyLength, 0);
        sendError = sent ? 0 : lastError();
        if (sent || bundleVouched || state.anchors == nullptr || !state.certificateFailure.empty() ||
            !isCertificateRefusal(sendError)) {
            break;
        }
        const std::string verdict = checkRefusedServer(handle, *m_anchors, host);
        if (!verdict.empty()) {
            return finish(HTTPResponse::transportFailure("TLS failure: " + verdict));
        }
        DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
        if (!WinHttpSetOption(handle, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags))) {
            return failure(lastError());
        }
        state.secureFailureFlags = 0;
        bundleVouched = true;
    }
    if (!state.certificateFailure.empty()) {
        return finish(HTTPResponse::transportFailure("TLS failure: " + state.certificateFailure));
    }
    if (!sent) {
        if (isTimeout(sendError) && deadline.remainingMillis() == 0) {
            return timedOut(true);
        }
        if (sendError == ERROR_WINHTTP_SECURE_FAILURE && state.secureFailureFlags != 0) {
            return finish(HTTPResponse::transportFailure("TLS failure: the server's certificate is " +
                                                         describeSecureFailure(state.secureFailureFlags) +
                                                         " (WinHTTP error " + std::to_string(sendError) + ")"));
        }
        return failure(sendError, isFailureBeforeAnswer(sendError) && !state.answerArrived);
    }
    if (settings.collectStats) {
        stats.bytesSent = sentHeaderBytes(handle) + bodyLength;
    }
    if (secure && m_anchors && !state.verified) {
        // Not expected: WinHTTP reports every request it sends.
        return finish(HTTPResponse::transportFailure(
            "TLS failure: the server's certificate was not checked against the CA bundle"));
    }

    if (!applyTimeouts()) {
        return timedOut(true);
    }
    if (!WinHttpReceiveResponse(handle, nullptr)) {
        const DWORD error = lastError();
        // A connection closed before any byte of an answer is one WinHTTP
        // cannot read as HTTP; only a read that brought nothing tells it
        // from an answer that is not HTTP.
        const bool closedUnanswered = error == ERROR_WINHTTP_INVALID_SERVER_RESPONSE && state.readReported;
        const bool beforeAnswer = (isFailureBeforeAnswer(error) || closedUnanswered) && !state.answerArrived;
        if (isTimeout(error)) {
            return timedOut(beforeAnswer);
        }
        return failure(error, beforeAnswer);
    }

    DWORD status = 0;
    DWORD statusSize = sizeof(status);
    if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize, WINHTTP_NO_HEADER_INDEX)) {
        return failure(lastError());
    }
    const std::size_t cap = m_config.maxResponseBytes;
    const auto tooLarge = [&] {
        return finish(
            HTTPResponse::transportFailure("Response body exceeds the limit of " + std::to_string(cap) + " bytes"));
    };
    if (status < 100 || status > 999) {
        // What some WinHTTPs make of an answer without a status line.
        return finish(HTTPResponse::transportFailure(std::string(notHttpWords) + ": it has no status line"));
    }
    std::optional<std::wstring> section = rawHeaders(handle);
    if (!section) {
        return failure(lastError());
    }
    // Not every WinHTTP keeps to the limit it is given.
    stats.bytesReceived = section->size();
    if (section->size() > maxResponseHeaderBytes) {
        return finish(HTTPResponse::transportFailure(std::string(headersTooLargeWords)));
    }
    // WinHTTP takes a header holding a NUL byte: some keep the NUL in the raw
    // headers, Wine's end them there, in the middle of a line. Every line that
    // WinHTTP read whole ends with CRLF.
    if (section->find(L'\0') != std::wstring::npos || !section->ends_with(L"\r\n")) {
        return finish(HTTPResponse::transportFailure(std::string(notHttpWords) + ": a header holds a NUL byte"));
    }
    // WinHTTP takes what has come as the headers when the connection closes
    // before their empty line (Wine's leaves out a line cut off); only the
    // raw headers, which end with that line when it came, tell the two apart.
    if (!section->ends_with(L"\r\n\r\n")) {
        return finish(HTTPResponse::transportFailure(std::string(headersCutOffWords)));
    }
    const ContentLengthFields lengthFields = announcedLength(handle);
    if (lengthFields.faulty()) {
        return finish(HTTPResponse::transportFailure(std::string(lengthFields.faultWords())));
    }
    std::optional<std::uint64_t> announced;
    if (lengthFields.state() == ContentLengthFields::State::Valid) {
        announced = lengthFields.value();
    }
    if (announced && *announced > cap) {
        return tooLarge();
    }

    std::string received;
    if (announced) {
        received.reserve(static_cast<std::size_t>(*announced));
    }
    // An answer that has a body at all, whose length Content-Length tells.
    const bool hasBody = status >= 200 && status != 204 && status != 304;
    // The length that frames the body: not that of an answer without one,
    // nor of a body in chunks, whose length WinHTTP does not go by.
    std::optional<std::uint64_t> framing;
    if (announced && hasBody && !hasTransferCoding(handle)) {
        framing = announced;
    }
    // Read until WinHTTP reports the end: only then does the connection go
    // back to the session's pool.
    for (;;) {
        if (framing && received.size() == *framing) {
            // Not every WinHTTP stops at the announced length (Wine's hands
            // over what the server sent beyond it, and waits for more), so the
            // body ends here, as it does for the other transport. One more
            // read reports the end to WinHTTP; any byte it brings is not
            // part of the body.
            char beyond = 0;
            DWORD got = 0;
            WinHttpReadData(handle, &beyond, 1, &got);
            break;
        }
        if (!applyTimeouts()) {
            return timedOut();
        }
        DWORD ask = 0;
        if (framing) {
            ask = static_cast<DWORD>(std::min<std::uint64_t>(readChunkBytes, *framing - received.size()));
        } else {
            const std::size_t room = cap - received.size();
            // One byte more than fits shows an oversized body without reading it all.
            ask = static_cast<DWORD>(room >= readChunkBytes ? readChunkBytes : room + 1);
        }
        const std::size_t offset = received.size();
        received.resize(offset + ask);
        DWORD got = 0;
        if (!WinHttpReadData(handle, received.data() + offset, ask, &got)) {
            const DWORD error = lastError();
            if (isTimeout(error)) {
                return timedOut();
            }
            return failure(error);
        }
        received.resize(offset + got);
        stats.bytesReceived += got;
        if (got == 0) {
            break;
        }
        if (received.size() > cap) {
            return tooLarge();
        }
    }
    if (announced && *announced != received.size() && hasBody) {
        return finish(HTTPResponse::transportFailure("The connection closed after " + std::to_string(received.size()) +
                                                     " of the " + std::to_string(*announced) +
                                                     " body bytes the server announced"));
    }

    return finish(
        ResponseAccess::fromNetwork(static_cast<std::int32_t>(status), std::move(received), narrow(*section)));
}

std::unique_ptr<Transport> makePlatformTransport(TransportConfig config) {
    return std::make_unique<WinHttpTransport>(std::move(config));
}

std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text) {
    const std::wstring wide = widen(text);
    SYSTEMTIME time{};
    FILETIME ticks{};
    if (wide.empty() || !WinHttpTimeToSystemTime(wide.c_str(), &time) || !SystemTimeToFileTime(&time, &ticks)) {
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
