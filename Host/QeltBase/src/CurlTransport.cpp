#include "CurlTransport.h"

#include "HeaderFields.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace Qelt::detail {

namespace {

// Idle handles kept beyond this are closed, so a burst of parallel requests
// does not leave its connections open for the life of the client.
constexpr std::size_t maxIdleHandles = 16;

void initialiseCurlOnce() {
    // Thread-safe by the rules of function-local statics. libcurl is never
    // cleaned up: a client may outlive any static that could do it.
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK) {
        throw std::runtime_error(std::string("libcurl could not be initialised: ") + curl_easy_strerror(result));
    }
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

long toCurlMillis(std::chrono::milliseconds duration) {
    return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(duration.count(), 0, LONG_MAX));
}

// What the callbacks collect while curl runs. Callbacks must not throw into
// curl, so an exception is parked here and rethrown once curl has returned.
struct TransferState {
    std::size_t maxBodyBytes = 0;
    bool bodyTooLarge = false;
    std::string body;
    HTTPResponse::Headers headers;
    std::exception_ptr error;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& state = *static_cast<TransferState*>(user);
    const std::size_t length = size * count;
    if (length > state.maxBodyBytes - state.body.size()) {
        state.bodyTooLarge = true;
        return 0;
    }
    try {
        state.body.append(data, length);
    } catch (...) {
        state.error = std::current_exception();
        return 0;
    }
    return length;
}

void addHeaderLine(TransferState& state, std::string_view line) {
    if (line.substr(0, 5) == "HTTP/") {
        // A new status line: only the headers of the final response count.
        state.headers.clear();
        return;
    }
    if (trim(line).empty()) {
        return;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !state.headers.empty()) {
        // An obsolete folded continuation of the previous header.
        auto& value = state.headers.back().second;
        value.append(" ").append(trim(line));
        return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return;
    }
    state.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& state = *static_cast<TransferState*>(user);
    const std::size_t length = size * count;
    try {
        addHeaderLine(state, std::string_view(data, length));
    } catch (...) {
        state.error = std::current_exception();
        return 0;
    }
    return length;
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

bool hasHeader(const HTTPRequest::Headers& headers, std::string_view name) {
    return findHeader(headers, name) != headers.end();
}

// Sets options and remembers the first one curl refused.
class OptionSetter {
public:
    explicit OptionSetter(CURL* handle) : m_handle(handle) {}

    template <typename T> void operator()(CURLoption option, T value) {
        const CURLcode result = curl_easy_setopt(m_handle, option, value);
        if (result != CURLE_OK && m_firstError == CURLE_OK) {
            m_firstError = result;
        }
    }

    CURLcode firstError() const { return m_firstError; }

private:
    CURL* m_handle;
    CURLcode m_firstError = CURLE_OK;
};

std::string describeFailure(CURL* handle, CURLcode result, const char* detailBuffer) {
    std::string summary;
    if (result == CURLE_COULDNT_CONNECT) {
        long osError = 0;
        if (curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &osError) == CURLE_OK && osError != 0) {
            summary = std::system_category().message(static_cast<int>(osError));
        }
    }
    if (summary.empty()) {
        summary = curl_easy_strerror(result);
    }
    const std::string_view detail = trim(detailBuffer);
    if (!detail.empty() && detail != summary) {
        summary.append(": ").append(detail);
    }
    return summary;
}

} // namespace

void CurlTransport::EasyDeleter::operator()(CURL* handle) const noexcept {
    curl_easy_cleanup(handle);
}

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

    CURL* get() const { return m_handle.get(); }

private:
    CurlTransport& m_owner;
    EasyHandle m_handle;
};

CurlTransport::CurlTransport() {
    initialiseCurlOnce();
    m_share.reset(curl_share_init());
    if (!m_share) {
        throw std::bad_alloc();
    }
    CURLSH* share = m_share.get();
    // Connections are deliberately not shared: libcurl does not support using
    // a shared connection cache from several threads at once.
    if (curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &CurlTransport::lockShare) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &CurlTransport::unlockShare) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_USERDATA, this) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
        throw std::runtime_error("libcurl share could not be set up");
    }
}

CurlTransport::~CurlTransport() = default;

CurlTransport::EasyHandle CurlTransport::acquire() {
    {
        const std::lock_guard lock(m_poolMutex);
        if (!m_idle.empty()) {
            EasyHandle handle = std::move(m_idle.back());
            m_idle.pop_back();
            return handle;
        }
    }
    EasyHandle handle(curl_easy_init());
    if (!handle) {
        throw std::bad_alloc();
    }
    return handle;
}

void CurlTransport::release(EasyHandle handle) noexcept {
    if (!handle) {
        return;
    }
    {
        const std::lock_guard lock(m_poolMutex);
        if (m_idle.size() < maxIdleHandles) {
            try {
                m_idle.push_back(std::move(handle));
            } catch (...) {
                // No room to keep it: it is closed below instead.
            }
        }
    }
    // A handle not kept is cleaned up here, outside the lock.
}

HTTPResponse CurlTransport::perform(const HTTPRequest& request, const TransferSettings& settings) {
    const Lease lease(*this);
    CURL* handle = lease.get();
    curl_easy_reset(handle);

    TransferState state;
    state.maxBodyBytes = settings.maxResponseBytes;
    std::array<char, CURL_ERROR_SIZE> detail{};

    OptionSetter set(handle);
    set(CURLOPT_SHARE, m_share.get());
    set(CURLOPT_ERRORBUFFER, detail.data());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_URL, request.getURL().c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.caBundlePath.empty()) {
        set(CURLOPT_CAINFO, settings.caBundlePath.c_str());
    }
    set(CURLOPT_CONNECTTIMEOUT_MS, toCurlMillis(settings.connectTimeout));
    set(CURLOPT_TIMEOUT_MS, toCurlMillis(settings.totalTimeout));
    if (!settings.keepAlive) {
        set(CURLOPT_FRESH_CONNECT, 1L);
        set(CURLOPT_FORBID_REUSE, 1L);
    }
    if (!settings.userAgent.empty()) {
        set(CURLOPT_USERAGENT, settings.userAgent.c_str());
    }
    if (settings.maxResponseBytes > 0 &&
        settings.maxResponseBytes <= static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max())) {
        // Refuses early when the announced length is already too large.
        set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.maxResponseBytes));
    }
    set(CURLOPT_WRITEFUNCTION, &onBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&state));
    set(CURLOPT_HEADERFUNCTION, &onHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&state));

    const std::string& body = request.getData();
    bool sendsBody = !body.empty();
    switch (request.getMethod()) {
    case HTTPRequest::Method::Get:
        set(CURLOPT_HTTPGET, 1L);
        if (sendsBody) {
            set(CURLOPT_CUSTOMREQUEST, "GET");
        }
        break;
    case HTTPRequest::Method::Post:
        sendsBody = true;
        break;
    case HTTPRequest::Method::Put:
        sendsBody = true;
        set(CURLOPT_CUSTOMREQUEST, "PUT");
        break;
    case HTTPRequest::Method::Delete:
        set(CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    default:
        return HTTPResponse::transportFailure("Invalid request: unknown method " +
                                              std::to_string(static_cast<std::int32_t>(request.getMethod())));
    }
    if (sendsBody) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        set(CURLOPT_POSTFIELDS, body.data());
    }

    HeaderList headers;
    for (const auto& [name, value] : settings.headers) {
        // "Name;" is how curl is told to send a header with an empty value.
        std::string line = name;
        line.append(value.empty() ? ";" : ": ").append(value);
        append(headers, line);
    }
    // curl would otherwise wait for "100 Continue" before a large body.
    if (!hasHeader(settings.headers, "Expect")) {
        append(headers, "Expect:");
    }
    // curl would otherwise label every body as a form.
    if (sendsBody && !hasHeader(settings.headers, "Content-Type")) {
        append(headers, "Content-Type:");
    }
    set(CURLOPT_HTTPHEADER, headers.get());

    if (set.firstError() != CURLE_OK) {
        return HTTPResponse::transportFailure(std::string("Invalid request: ") + curl_easy_strerror(set.firstError()));
    }

    const CURLcode result = curl_easy_perform(handle);
    if (state.error) {
        std::rethrow_exception(state.error);
    }

    HTTPResponse response;
    if (state.bodyTooLarge || result == CURLE_FILESIZE_EXCEEDED) {
        response = HTTPResponse::transportFailure("Response body exceeds the limit of " +
                                                  std::to_string(settings.maxResponseBytes) + " bytes");
    } else if (result != CURLE_OK) {
        response = HTTPResponse::transportFailure(describeFailure(handle, result, detail.data()));
    } else {
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        response = HTTPResponse(static_cast<std::int32_t>(status), std::move(state.body), std::move(state.headers));
    }
    if (request.recordsTimings()) {
        curl_off_t micros = 0;
        if (curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME_T, &micros) == CURLE_OK) {
            response.setElapsed(std::chrono::microseconds(micros));
        }
    }
    return response;
}

std::unique_ptr<Transport> makePlatformTransport() {
    return std::make_unique<CurlTransport>();
}

} // namespace Qelt::detail
