#include "CurlTransport.h"

#include "AnswerFraming.h"
#include "BodyBuffers.h"
#include "GzipDecoder.h"
#include "HeaderFields.h"
#include "ResponseAccess.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace Qelt::detail {

namespace {

// Idle handles kept beyond this are closed, however many connections the
// client may have, so that a burst of parallel requests does not leave
// hundreds open for the life of the client.
constexpr std::size_t maxIdleHandles = 256;

// Each thread's first slot among the idle handles, dealt out in turn so that
// threads spread evenly over the slots.
std::size_t threadNumber() noexcept {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t number = next.fetch_add(1, std::memory_order_relaxed);
    return number;
}

// Distinct header sets whose curl header list a handle keeps built.
constexpr std::size_t maxCachedHeaderLists = 4;

void initialiseCurlOnce() {
    // Thread-safe by the rules of function-local statics. libcurl is never
    // cleaned up: a client may outlive any static that could do it.
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK) {
        throw std::runtime_error(std::string("libcurl could not be initialised: ") + curl_easy_strerror(result));
    }
}

long toCurlMillis(std::chrono::milliseconds duration) {
    return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(duration.count(), 0, LONG_MAX));
}

struct EasyDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// Wakes the transfer loop waiting on the multi handle, from the thread that
// cancels it (curl_multi_wakeup() is safe from any thread).
struct WakeTransfer {
    CURLM* multi;
    void operator()() const noexcept { curl_multi_wakeup(multi); }
};

CURLcode asTransferCode(CURLMcode code) {
    return code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

void append(HeaderList& list, const std::string& line) {
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (head == nullptr) {
        throw std::bad_alloc();
    }
    if (list == nullptr) {
        list.reset(head);
    }
}

using HeaderSpan = std::span<const HTTPRequest::Headers::value_type>;

bool hasHeader(HeaderSpan headers, std::string_view name) {
    return findHeader(headers, name) != headers.end();
}

HeaderList buildHeaderList(HeaderSpan headers, bool sendsBody, const std::string& userAgent, bool acceptCompression) {
    HeaderList list;
    // Sent as one of the list's lines rather than through CURLOPT_USERAGENT,
    // which curl formats anew for every request; a request's own wins.
    if (!userAgent.empty() && !hasHeader(headers, "User-Agent")) {
        append(list, "User-Agent: " + userAgent);
    }
    // Named here rather than through CURLOPT_ACCEPT_ENCODING, so that curl
    // hands over the body as it came, for the client's own decoder.
    if (acceptCompression && !hasHeader(headers, "Accept-Encoding")) {
        append(list, "Accept-Encoding: gzip");
    }
    for (const auto& [name, value] : headers) {
        // "Name;" is how curl is told to send a header with an empty value.
        std::string line = name;
        line.append(value.empty() ? ";" : ": ").append(value);
        append(list, line);
    }
    if (sendsBody) {
        // curl would otherwise wait for "100 Continue" before a large body,
        // and label every body as a form.
        if (!hasHeader(headers, "Expect")) {
            append(list, "Expect:");
        }
        if (!hasHeader(headers, "Content-Type")) {
            append(list, "Content-Type:");
        }
    }
    return list;
}

// Sets options and remembers the first one curl refused.
class OptionSetter {
public:
    explicit OptionSetter(CURL* handle) : m_handle(handle) {}

    template <typename T> bool operator()(CURLoption option, T value) {
        const CURLcode result = curl_easy_setopt(m_handle, option, value);
        if (result != CURLE_OK && m_firstError == CURLE_OK) {
            m_firstError = result;
        }
        return result == CURLE_OK;
    }

    CURLcode firstError() const { return m_firstError; }

private:
    CURL* m_handle;
    CURLcode m_firstError = CURLE_OK;
};

// What the callbacks collect during one transfer. Callbacks must not throw into
// curl, so an exception is parked here and rethrown once curl has returned.
struct TransferState {
    std::size_t maxBodyBytes = 0;
    bool bodyTooLarge = false;
    // Whether the client asks for gzip, and whether the final response's body
    // is gzip: it is then decoded as it arrives, within the limit.
    bool decodes = false;
    bool gzipCoded = false;
    std::optional<GzipDecoder> gzip;
    // Why a gzip body could not be decoded; empty if it could.
    bool undecodable = false;
    // Why the transfer was stopped over the answer's framing; empty if it was not.
    std::string_view framingFault;
    // Whether the final response's header section has ended with its blank line.
    bool headersComplete = false;
    // Whether any of an answer (a header line or body bytes) has arrived.
    bool answerStarted = false;
    // The final response's Content-Length, as a hint for the body's size
    // (curl itself checks the length against the body).
    ContentLengthFields announcedLength;
    std::string body;
    // Reused from transfer to transfer; each response gets a copy of its size.
    std::string headerSection;
    std::exception_ptr error;

    void start() {
        bodyTooLarge = false;
        gzipCoded = false;
        gzip.reset();
        undecodable = false;
        framingFault = {};
        headersComplete = false;
        answerStarted = false;
        announcedLength = {};
        body = std::string();
        headerSection.clear();
        error = nullptr;
    }

    // An announced length within the cap is taken as the body's size, so the
    // body is written into one allocation instead of growing by doubling:
    // for a large body, the one this thread kept from its last.
    void reserveAnnouncedLength() {
        if (announcedLength.state() == ContentLengthFields::State::Valid) {
            const auto bytes = static_cast<std::size_t>(std::min<std::uint64_t>(announcedLength.value(), maxBodyBytes));
            if (bytes >= BodyBuffers::kFewestKeptBytes) {
                body = BodyBuffers::take(bytes);
            } else {
                body.reserve(bytes);
            }
        }
    }

    std::string takeBody() {
        // A peer that announced more than it sent leaves no large idle capacity behind.
        if (body.capacity() - body.size() > body.size() + 4096) {
            body.shrink_to_fit();
        }
        return std::move(body);
    }
};

// A gzip body's next bytes, decoded onto the body within its limit.
std::size_t onGzipBody(TransferState& state, std::string_view coded) {
    if (!state.gzip) {
        state.gzip.emplace();
    }
    switch (state.gzip->feed(coded, state.body, state.maxBodyBytes)) {
    case GzipDecoder::Step::TooLarge:
        state.bodyTooLarge = true;
        return 0;
    case GzipDecoder::Step::Invalid:
        state.undecodable = true;
        return 0;
    default:
        return coded.size();
    }
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& state = *static_cast<TransferState*>(user);
    const std::size_t length = size * count;
    state.answerStarted = true;
    if (state.decodes && state.gzipCoded) {
        try {
            return onGzipBody(state, std::string_view(data, length));
        } catch (...) {
            state.error = std::current_exception();
            return 0;
        }
    }
    if (length > state.maxBodyBytes - state.body.size()) {
        state.bodyTooLarge = true;
        return 0;
    }
    try {
        if (state.body.empty()) {
            state.reserveAnnouncedLength();
        }
        state.body.append(data, length);
    } catch (...) {
        state.error = std::current_exception();
        return 0;
    }
    return length;
}

// The value of a "Content-Length" header line, when it is one.
std::optional<std::string_view> contentLengthValue(std::string_view line) {
    constexpr std::string_view name = "content-length:";
    if (line.size() < name.size() || !equalsIgnoringCase(line.substr(0, name.size()), name)) {
        return std::nullopt;
    }
    return line.substr(name.size());
}

// The value of a "Content-Encoding" header line, when it is one.
std::optional<std::string_view> contentEncodingValue(std::string_view line) {
    constexpr std::string_view name = "content-encoding:";
    if (line.size() < name.size() || !equalsIgnoringCase(line.substr(0, name.size()), name)) {
        return std::nullopt;
    }
    return line.substr(name.size());
}

// The blank line that ends a header section ("\r\n"), or one of blanks only.
bool isBlankLine(std::string_view line) {
    if (line.empty()) {
        return true;
    }
    const char first = line.front();
    return (first == '\r' || first == '\n' || first == ' ' || first == '\t') && trim(line).empty();
}

// Whether the line may be a Content-Length or Content-Encoding field: both
// start "Content-" and differ from the other common ones ("Content-Type",
// "Connection") at their ninth letter, which a line of every answer is
// told by at once.
bool mayBeFramingHeader(std::string_view line) {
    if (line.size() < 9 || asciiLower(line.front()) != 'c') {
        return false;
    }
    const char ninth = asciiLower(line[8]);
    return ninth == 'l' || ninth == 'e';
}

// Returning less than the line's length stops the transfer.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& state = *static_cast<TransferState*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    state.answerStarted = true;
    try {
        if (line.substr(0, 5) == "HTTP/") {
            // A new status line: only the headers of the final response count.
            state.headerSection.clear();
            state.announcedLength = {};
            state.headersComplete = false;
            state.gzipCoded = false;
        } else if (isBlankLine(line)) {
            state.headersComplete = true;
        } else if (!mayBeFramingHeader(line)) {
            // Framing needs Content-Length and Content-Encoding alone.
        } else if (const auto coding = contentEncodingValue(line)) {
            const std::string_view name = trim(*coding);
            state.gzipCoded = equalsIgnoringCase(name, "gzip") || equalsIgnoringCase(name, "x-gzip");
        } else if (const auto value = contentLengthValue(line)) {
            state.announcedLength.add(*value);
            if (state.announcedLength.faulty()) {
                // curl would frame the body by one of the values.
                state.framingFault = state.announcedLength.faultWords();
                return 0;
            }
        }
        if (state.headerSection.size() + length > maxResponseHeaderBytes) {
            state.framingFault = headersTooLargeWords;
            return 0;
        }
        state.headerSection.append(line);
    } catch (...) {
        state.error = std::current_exception();
        return 0;
    }
    return length;
}

bool requestWasSent(CURL* handle) {
    long sent = 0;
    return curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent > 0;
}

// The failures that come before an answer when no byte of one has arrived:
// the server was not found or not reached, or the connection ended, or the
// time ran out, before it said anything. TLS failures are not among them.
bool isFailureBeforeAnswer(CURLcode result) {
    switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
        return true;
    default:
        return false;
    }
}

RequestFailure failureKind(CURLcode result) {
    switch (result) {
    case CURLE_OPERATION_TIMEDOUT:
        return RequestFailure::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
        return RequestFailure::Connect;
    default:
        return RequestFailure::Other;
    }
}

// What curl counted of the transfer just made. Its connect times run from the
// transfer's start, name lookup included; TLS ends at the later one.
TransferStats transferStats(CURL* handle) {
    TransferStats stats;
    long requestHeaderBytes = 0;
    long answerHeaderBytes = 0;
    long newConnections = 0;
    curl_off_t bodySent = 0;
    curl_off_t bodyReceived = 0;
    curl_off_t connected = 0;
    curl_off_t secured = 0;
    curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &requestHeaderBytes);
    curl_easy_getinfo(handle, CURLINFO_HEADER_SIZE, &answerHeaderBytes);
    curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &bodySent);
    curl_easy_getinfo(handle, CURLINFO_SIZE_DOWNLOAD_T, &bodyReceived);
    curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &newConnections);
    const auto count = [](auto value) { return static_cast<std::uint64_t>(std::max<decltype(value)>(value, 0)); };
    stats.bytesSent = count(requestHeaderBytes) + count(bodySent);
    stats.bytesReceived = count(answerHeaderBytes) + count(bodyReceived);
    // A reused connection took no setting up, whatever curl's timers say.
    if (newConnections > 0) {
        curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected);
        curl_easy_getinfo(handle, CURLINFO_APPCONNECT_TIME_T, &secured);
        stats.connectTime = std::chrono::microseconds(std::max({connected, secured, curl_off_t{0}}));
    }
    return stats;
}

// The words both transports use for a failure, where libcurl's own differ
// from the other transport's.
std::optional<std::string_view> sharedWords(CURLcode result) {
    switch (result) {
    case CURLE_OPERATION_TIMEDOUT:
        return timeoutWords;
    case CURLE_RECV_ERROR:
        return connectionResetWords;
    case CURLE_WEIRD_SERVER_REPLY:
        return notHttpWords;
    case CURLE_BAD_CONTENT_ENCODING:
        return badCodingWords;
    default:
        return std::nullopt;
    }
}

std::string describeFailure(CURL* handle, CURLcode result, const char* detailBuffer) {
    std::string summary;
    if (result == CURLE_COULDNT_CONNECT) {
        long osError = 0;
        if (curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &osError) == CURLE_OK && osError != 0) {
            summary = std::system_category().message(static_cast<int>(osError));
        }
    }
    if (summary.empty()) {
        summary = sharedWords(result).value_or(curl_easy_strerror(result));
    }
    const std::string_view detail = trim(detailBuffer);
    if (!detail.empty() && detail != summary) {
        summary.append(": ").append(detail);
    }
    return summary;
}

} // namespace

// An easy handle with every option that is the same for all of the client's
// transfers already set, the buffers its transfers reuse, and the header lists
// of the header sets it sent last. It stays at one address, where curl's
// callbacks find its state.
class CurlTransport::PooledHandle {
public:
    PooledHandle(const TransportConfig& config, CURLSH* share)
        : m_multi(curl_multi_init()), m_handle(curl_easy_init()), m_userAgent(config.userAgent),
          m_connectTimeout(config.connectTimeout), m_namedProxy(config.proxyMode == TransportConfig::ProxyMode::Named),
          m_keepAlive(config.keepAlive), m_freshConnectionSet(!config.keepAlive) {
        if (!m_handle || !m_multi) {
            throw std::bad_alloc();
        }
        m_state.maxBodyBytes = config.maxResponseBytes;
        m_state.decodes = config.acceptCompression;
        // The handle's transfers run on a multi handle of its own, whose
        // loop a cancellation can wake; its connection cache keeps one
        // connection, so that the client's handles are its connections.
        if (curl_multi_setopt(m_multi.get(), CURLMOPT_MAXCONNECTS, 1L) != CURLM_OK) {
            m_setupError = CURLE_FAILED_INIT;
        }

        OptionSetter set(m_handle.get());
        set(CURLOPT_SHARE, share);
        set(CURLOPT_ERRORBUFFER, m_errorBuffer.data());
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        set(CURLOPT_FOLLOWLOCATION, 0L);
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        if (!config.caBundlePath.empty()) {
            set(CURLOPT_CAINFO, config.caBundlePath.c_str());
        }
        set(CURLOPT_CONNECTTIMEOUT_MS, toCurlMillis(config.connectTimeout));

        // libcurl offers h2 over TLS by default; the client speaks HTTP/1.1
        // unless told otherwise, as the other transport does.
        set(CURLOPT_HTTP_VERSION,
            static_cast<long>(config.allowHttp2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
        // Set either way, the proxy options leave the environment's
        // http_proxy, https_proxy, all_proxy and no_proxy unread; unset, curl
        // reads them for each transfer.
        switch (config.proxyMode) {
        case TransportConfig::ProxyMode::System:
            break;
        case TransportConfig::ProxyMode::None:
            set(CURLOPT_PROXY, "");
            break;
        case TransportConfig::ProxyMode::Named:
            // https goes through it in a CONNECT tunnel, verified against the origin.
            set(CURLOPT_PROXY, ("http://" + config.proxyHostPort).c_str());
            set(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
            // Empty means "proxy every host", not "read no_proxy": the client
            // has already sent the bypassed hosts direct (bypassProxy).
            set(CURLOPT_NOPROXY, "");
            break;
        }
        if (!config.keepAlive) {
            set(CURLOPT_FRESH_CONNECT, 1L);
            set(CURLOPT_FORBID_REUSE, 1L);
        }
        if (config.maxResponseBytes > 0 &&
            config.maxResponseBytes <= static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max())) {
            // Refuses early when the announced length is already too large.
            set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(config.maxResponseBytes));
        }
        set(CURLOPT_WRITEFUNCTION, &onBody);
        set(CURLOPT_WRITEDATA, static_cast<void*>(&m_state));
        set(CURLOPT_HEADERFUNCTION, &onHeader);
        set(CURLOPT_HEADERDATA, static_cast<void*>(&m_state));
        if (m_setupError == CURLE_OK) {
            m_setupError = set.firstError();
        }
    }
    PooledHandle(const PooledHandle&) = delete;
    PooledHandle& operator=(const PooledHandle&) = delete;
    PooledHandle(PooledHandle&&) = delete;
    PooledHandle& operator=(PooledHandle&&) = delete;
    ~PooledHandle() = default;

    CURL* get() const { return m_handle.get(); }

    // Runs the transfer prepared on the handle to its end, or until the
    // token is stopped (cancelled is then set), as curl_easy_perform()
    // would, on the handle's own multi handle.
    CURLcode run(const std::stop_token& cancellation, bool& cancelled) {
        CURLM* multi = m_multi.get();
        if (const CURLMcode added = curl_multi_add_handle(multi, m_handle.get()); added != CURLM_OK) {
            return asTransferCode(added);
        }
        std::optional<std::stop_callback<WakeTransfer>> wake;
        if (cancellation.stop_possible()) {
            wake.emplace(cancellation, WakeTransfer{multi});
        }
        CURLcode result = CURLE_OK;
        for (;;) {
            int running = 0;
            if (const CURLMcode performed = curl_multi_perform(multi, &running); performed != CURLM_OK) {
                result = asTransferCode(performed);
                break;
            }
            if (running == 0) {
                int queued = 0;
                const CURLMsg* message = curl_multi_info_read(multi, &queued);
                result = message != nullptr && message->msg == CURLMSG_DONE ? message->data.result : CURLE_FAILED_INIT;
                break;
            }
            if (cancellation.stop_requested()) {
                cancelled = true;
                break;
            }
            // curl shortens the wait to its own next timeout.
            if (const CURLMcode polled = curl_multi_poll(multi, nullptr, 0, 1000, nullptr); polled != CURLM_OK) {
                result = asTransferCode(polled);
                break;
            }
        }
        wake.reset();
        // Mid-transfer, this stops it and closes its connection.
        curl_multi_remove_handle(multi, m_handle.get());
        return result;
    }

    // The first option curl refused when the handle was made: such a handle
    // serves no transfer and is never pooled.
    CURLcode setupError() const { return m_setupError; }

    // Sets what the next transfer sends: the URL, the body (none for null),
    // the custom verb (a literal, or null for the method's own), the headers,
    // the total timeout, whether to bypass any proxy and whether it must
    // have a new connection. Every one of them is set for every transfer, so
    // nothing of the previous one carries over; an option that already has the
    // value is not set again.
    CURLcode prepare(const std::string& url, const std::string* body, const char* verb, HeaderSpan headers,
                     std::chrono::milliseconds totalTimeout, bool bypassProxy, bool newConnection) {
        OptionSetter set(m_handle.get());
        set(CURLOPT_URL, url.c_str());
        if (body != nullptr) {
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
            m_sendsBody = set(CURLOPT_POSTFIELDS, body->data());
        } else if (m_sendsBody) {
            // Drops the previous body; HTTPGET then turns the POST that this
            // implies back into a GET.
            set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{-1});
            set(CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
            m_sendsBody = !set(CURLOPT_HTTPGET, 1L);
        }
        if (verb != m_verb && set(CURLOPT_CUSTOMREQUEST, verb)) {
            m_verb = verb;
        }
        curl_slist* list = headerList(headers, body != nullptr);
        if ((list != m_headerListSet || m_headerListStale) && set(CURLOPT_HTTPHEADER, list)) {
            m_headerListSet = list;
            m_headerListStale = false;
        }
        const long timeout = toCurlMillis(totalTimeout);
        if (timeout != m_timeoutSet && set(CURLOPT_TIMEOUT_MS, timeout)) {
            m_timeoutSet = timeout;
        }
        // "*" matches every host; otherwise none for a named proxy, or null,
        // which goes back to the environment's no_proxy. libcurl's reading of
        // no_proxy would not exempt 127.0.0.1 by itself.
        const char* noProxy = m_namedProxy ? "" : nullptr;
        if (bypassProxy != m_bypassesProxy && set(CURLOPT_NOPROXY, bypassProxy ? "*" : noProxy)) {
            m_bypassesProxy = bypassProxy;
        }
        // A reused connection that closes as the request arrives makes curl
        // send the request again on a new one.
        const bool fresh = newConnection || !m_keepAlive;
        if (fresh != m_freshConnectionSet && set(CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L)) {
            m_freshConnectionSet = fresh;
        }
        return set.firstError();
    }

    TransferState& startTransfer() {
        m_errorBuffer.front() = '\0';
        m_state.start();
        return m_state;
    }

    // How the transfer just made ended, given what curl_easy_perform()
    // returned.
    TransferResult outcome(CURLcode result, std::chrono::milliseconds totalTimeout) {
        TransferResult outcome;
        HTTPResponse& response = outcome.response;
        if (!m_state.framingFault.empty()) {
            response = HTTPResponse::transportFailure(std::string(m_state.framingFault));
        } else if (m_state.bodyTooLarge && m_state.gzip) {
            response = HTTPResponse::transportFailure(decodedBodyTooLargeMessage(m_state.maxBodyBytes));
        } else if (m_state.undecodable ||
                   (result == CURLE_OK && m_state.headersComplete && m_state.gzip && !m_state.gzip->ended())) {
            // Not gzip, or a gzip stream cut off inside whose bytes all came as framed.
            response = HTTPResponse::transportFailure(std::string(badCodingWords));
        } else if (m_state.bodyTooLarge || result == CURLE_FILESIZE_EXCEEDED) {
            response = HTTPResponse::transportFailure(bodyTooLargeMessage(m_state.maxBodyBytes));
        } else if (result == CURLE_OUT_OF_MEMORY && !m_state.headersComplete) {
            // How curl refuses a single header line over its own limit.
            response = HTTPResponse::transportFailure(std::string(headersTooLargeWords));
        } else if (result == CURLE_UNSUPPORTED_PROTOCOL && requestWasSent(m_handle.get())) {
            // An answer without a status line (HTTP/0.9), which curl does not take.
            response = HTTPResponse::transportFailure(std::string(notHttpWords) + ": it has no status line");
        } else if (result != CURLE_OK) {
            response = HTTPResponse::transportFailure(failureWords(result, totalTimeout));
            outcome.failedBeforeAnswer = isFailureBeforeAnswer(result) && !m_state.answerStarted;
            outcome.failure = failureKind(result);
        } else if (!m_state.headersComplete) {
            // curl takes what it has as the headers when the connection closes.
            response = HTTPResponse::transportFailure(std::string(headersCutOffWords));
        } else {
            long status = 0;
            curl_easy_getinfo(m_handle.get(), CURLINFO_RESPONSE_CODE, &status);
            response = ResponseAccess::fromNetwork(static_cast<std::int32_t>(status), m_state.takeBody(),
                                                   std::string(m_state.headerSection), m_state.maxBodyBytes);
        }
        return outcome;
    }

private:
    // The words for a transfer that curl failed, the same as the other
    // transport's where both can tell the failure.
    std::string failureWords(CURLcode result, std::chrono::milliseconds totalTimeout) const {
        // The connect timeout counts from the transfer's start as the total
        // one does: past the connection, or when it is not the shorter, only
        // the total one can have stopped the transfer.
        if (result == CURLE_OPERATION_TIMEDOUT &&
            (requestWasSent(m_handle.get()) || m_connectTimeout >= totalTimeout)) {
            return totalTimeoutMessage(totalTimeout);
        }
        // curl's words for it; the callbacks never see such a line.
        if (result == CURLE_WEIRD_SERVER_REPLY && trim(m_errorBuffer.data()) == "Nul byte in header") {
            return std::string(nulInHeaderWords);
        }
        // curl tells chunks it cannot read only in its words, all of which
        // name "chunked-encoding", under the code of a broken connection.
        if (result == CURLE_RECV_ERROR && m_state.headersComplete &&
            std::string_view(m_errorBuffer.data()).find("chunked-encoding") != std::string_view::npos) {
            return std::string(badChunkWords);
        }
        if (result == CURLE_PARTIAL_FILE && m_state.headersComplete) {
            // The connection closed inside the body, which a Content-Length
            // announced or chunks framed.
            if (m_state.announcedLength.state() == ContentLengthFields::State::Valid) {
                return bodyCutShortMessage(m_state.body.size(), m_state.announcedLength.value());
            }
            return std::string(bodyCutOffWords);
        }
        return describeFailure(m_handle.get(), result, m_errorBuffer.data());
    }

    // Unused while its list is null: a built list is never empty.
    struct CachedHeaderList {
        bool sendsBody = false;
        HTTPRequest::Headers headers;
        HeaderList list;
    };

    // The header list for these headers, built on first use of the set; null
    // when there is nothing to send. The oldest set gives way to a new one.
    curl_slist* headerList(HeaderSpan headers, bool sendsBody) {
        if (headers.empty() && !sendsBody && m_userAgent.empty() && !m_state.decodes) {
            return nullptr;
        }
        for (const CachedHeaderList& entry : m_headerLists) {
            if (entry.list != nullptr && entry.sendsBody == sendsBody &&
                std::equal(headers.begin(), headers.end(), entry.headers.begin(), entry.headers.end())) {
                return entry.list.get();
            }
        }
        HeaderList list = buildHeaderList(headers, sendsBody, m_userAgent, m_state.decodes);
        HTTPRequest::Headers key(headers.begin(), headers.end());
        CachedHeaderList& slot = m_headerLists.at(m_oldestHeaderList);
        if (slot.list != nullptr && slot.list.get() == m_headerListSet) {
            // The handle still points at the list about to go; it gets a
            // list of its own before the next transfer.
            m_headerListStale = true;
        }
        slot.sendsBody = sendsBody;
        slot.headers = std::move(key);
        slot.list = std::move(list);
        m_oldestHeaderList = (m_oldestHeaderList + 1) % m_headerLists.size();
        return slot.list.get();
    }

    // Declared before the handle, which refers to them until it is cleaned up.
    std::array<char, CURL_ERROR_SIZE> m_errorBuffer{};
    // Cleaned up after the handle, which is never left in it.
    MultiHandle m_multi;
    TransferState m_state;
    std::array<CachedHeaderList, maxCachedHeaderLists> m_headerLists;
    std::size_t m_oldestHeaderList = 0;
    EasyHandle m_handle;
    std::string m_userAgent;
    std::chrono::milliseconds m_connectTimeout;
    // Set once, by the constructor.
    CURLcode m_setupError = CURLE_OK;
    // What the handle holds now, to leave unchanged options alone.
    bool m_sendsBody = true; // unknown until a transfer without body clears it
    const char* m_verb = nullptr;
    curl_slist* m_headerListSet = nullptr;
    bool m_headerListStale = false;
    long m_timeoutSet = -1;
    bool m_bypassesProxy = false;
    bool m_namedProxy = false;
    bool m_keepAlive = true;
    bool m_freshConnectionSet = false;
};

void CurlTransport::ShareDeleter::operator()(CURLSH* share) const noexcept {
    curl_share_cleanup(share);
}

void CurlTransport::lockShare(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/, void* self) {
    static_cast<CurlTransport*>(self)->m_shareLocks.at(static_cast<std::size_t>(data)).lock();
}

void CurlTransport::unlockShare(CURL* /*handle*/, curl_lock_data data, void* self) {
    static_cast<CurlTransport*>(self)->m_shareLocks.at(static_cast<std::size_t>(data)).unlock();
}

// Holds a pooled handle for one transfer and gives it back on every path.
class CurlTransport::Lease {
public:
    explicit Lease(CurlTransport& owner) : m_owner(owner), m_handle(owner.acquire()) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease(Lease&&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease() { m_owner.release(std::move(m_handle)); }

    PooledHandle& get() const { return *m_handle; }

private:
    CurlTransport& m_owner;
    std::unique_ptr<PooledHandle> m_handle;
};

CurlTransport::CurlTransport(TransportConfig config)
    : m_config(std::move(config)), m_idle(std::clamp<std::size_t>(m_config.maxConnections, 1, maxIdleHandles)) {
    initialiseCurlOnce();
    m_share.reset(curl_share_init());
    if (!m_share) {
        throw std::bad_alloc();
    }
    CURLSH* share = m_share.get();
    // Connections are deliberately not shared: libcurl does not support using
    // a shared connection cache from several threads at once. Nor is the DNS
    // cache: curl takes its lock on every transfer, a reused connection's too.
    if (curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &CurlTransport::lockShare) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &CurlTransport::unlockShare) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_USERDATA, this) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
        throw std::runtime_error("libcurl share could not be set up");
    }
}

CurlTransport::~CurlTransport() = default;

CurlTransport::IdleHandles::IdleHandles(std::size_t slots) : m_slots(slots) {}

CurlTransport::IdleHandles::~IdleHandles() {
    for (Slot& slot : m_slots) {
        const std::unique_ptr<PooledHandle> left(slot.handle.load());
    }
}

std::size_t CurlTransport::IdleHandles::homeSlot() const noexcept {
    return threadNumber() % m_slots.size();
}

std::unique_ptr<CurlTransport::PooledHandle> CurlTransport::IdleHandles::take() noexcept {
    const std::size_t home = homeSlot();
    for (std::size_t i = 0; i < m_slots.size(); ++i) {
        std::atomic<PooledHandle*>& slot = m_slots[(home + i) % m_slots.size()].handle;
        // Read first, so that empty slots cost no write to a shared line.
        if (slot.load(std::memory_order_relaxed) != nullptr) {
            if (PooledHandle* handle = slot.exchange(nullptr, std::memory_order_acquire)) {
                return std::unique_ptr<PooledHandle>(handle);
            }
        }
    }
    return nullptr;
}

std::unique_ptr<CurlTransport::PooledHandle>
CurlTransport::IdleHandles::keep(std::unique_ptr<PooledHandle> handle) noexcept {
    const std::size_t home = homeSlot();
    for (std::size_t i = 0; i < m_slots.size(); ++i) {
        std::atomic<PooledHandle*>& slot = m_slots[(home + i) % m_slots.size()].handle;
        PooledHandle* empty = nullptr;
        if (slot.load(std::memory_order_relaxed) == nullptr &&
            slot.compare_exchange_strong(empty, handle.get(), std::memory_order_release, std::memory_order_relaxed)) {
            // The slot owns it now.
            static_cast<void>(handle.release());
            return nullptr;
        }
    }
    return handle;
}

std::unique_ptr<CurlTransport::PooledHandle> CurlTransport::acquire() {
    if (std::unique_ptr<PooledHandle> handle = m_idle.take()) {
        return handle;
    }
    return std::make_unique<PooledHandle>(m_config, m_share.get());
}

void CurlTransport::release(std::unique_ptr<PooledHandle> handle) noexcept {
    // One whose setup failed would fail every transfer it is handed: it is
    // closed instead, and the next transfer makes a new one.
    if (!handle || handle->setupError() != CURLE_OK) {
        return;
    }
    // A handle no slot takes is closed here.
    const std::unique_ptr<PooledHandle> notKept = m_idle.keep(std::move(handle));
}

TransferResult CurlTransport::perform(const HTTPRequest& request, const TransferSettings& settings) {
    const Lease lease(*this);
    PooledHandle& pooled = lease.get();
    if (pooled.setupError() != CURLE_OK) {
        return {
            HTTPResponse::transportFailure(std::string("Invalid request: ") + curl_easy_strerror(pooled.setupError()))};
    }

    using Method = HTTPRequest::Method;
    const std::string& body = request.getData();
    const Method method = request.getMethod();
    const bool sendsBody = !body.empty() || method == Method::Post || method == Method::Put;
    // libcurl's own verbs are POST for a body and GET without one; any other
    // (a GET with a body among them) is named.
    const bool curlsOwnVerb = method == Method::Post || (method == Method::Get && !sendsBody);
    const char* verb = curlsOwnVerb ? nullptr : methodName(method);
    const CURLcode prepared = pooled.prepare(request.getURL(), sendsBody ? &body : nullptr, verb, settings.headers,
                                             settings.totalTimeout, settings.bypassProxy, settings.sendAtMostOnce);
    if (prepared != CURLE_OK) {
        return {HTTPResponse::transportFailure(std::string("Invalid request: ") + curl_easy_strerror(prepared))};
    }

    if (settings.cancellation.stop_requested()) {
        return cancelledTransfer();
    }
    const TransferState& state = pooled.startTransfer();
    const auto started = std::chrono::steady_clock::now();
    bool cancelled = false;
    const CURLcode result = pooled.run(settings.cancellation, cancelled);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (state.error) {
        std::rethrow_exception(state.error);
    }
    if (cancelled) {
        TransferResult outcome = cancelledTransfer();
        if (settings.collectStats) {
            outcome.stats = transferStats(pooled.get());
        }
        return outcome;
    }

    TransferResult outcome = pooled.outcome(result, settings.totalTimeout);
    if (settings.collectStats) {
        outcome.stats = transferStats(pooled.get());
    }
    if (request.recordsTimings()) {
        outcome.response.setElapsed(std::chrono::duration_cast<std::chrono::microseconds>(elapsed));
    }
    return outcome;
}

std::unique_ptr<Transport> makePlatformTransport(TransportConfig config) {
    return std::make_unique<CurlTransport>(std::move(config));
}

std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text) {
    // curl_getdate needs a terminated string, and reads more than HTTP's
    // three forms; what it reads beyond them is no HTTP date a server sends.
    const std::string terminated(text);
    const time_t seconds = curl_getdate(terminated.c_str(), nullptr);
    if (seconds == -1) {
        return std::nullopt;
    }
    return std::chrono::system_clock::from_time_t(seconds);
}

} // namespace Qelt::detail
