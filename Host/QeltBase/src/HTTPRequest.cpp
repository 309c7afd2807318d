#include <Qelt/HTTPRequest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace Qelt {

namespace {

// A large body is copied into a buffer that the thread keeps from its last
// large body, instead of one allocated and freed with each request: glibc
// gives the top of its heap back to the system once more than 128 KiB is
// free there, and a write of a large value freed about that much at once, so
// each such write faulted its memory back in. A thread keeps one buffer at
// most, the largest it let go of up to 8 MiB (the HTTP client's default
// request limit); the JSON documents' arena keeps its large blocks alike.
class BodyBufferCache {
public:
    static constexpr std::size_t kFewestPooledBytes = 4096;
    static constexpr std::size_t kMostKeptBytes = std::size_t{8} * 1024 * 1024;
#if defined(_WIN32)
    // mingw-w64 runs thread_local destructors after it has freed the thread's
    // (emulated) thread_local storage, so a kept buffer could not be freed
    // safely when its thread ends: on Windows no buffer is kept.
    static constexpr bool kKeepsBuffers = false;
#else
    static constexpr bool kKeepsBuffers = true;
#endif

    BodyBufferCache() = default;
    BodyBufferCache(const BodyBufferCache&) = delete;
    BodyBufferCache& operator=(const BodyBufferCache&) = delete;
    BodyBufferCache(BodyBufferCache&&) = delete;
    BodyBufferCache& operator=(BodyBufferCache&&) = delete;
    ~BodyBufferCache() {
        t_gone = true;
    }

    // A copy of the data, in this thread's kept buffer when it has one.
    static std::shared_ptr<const std::string> copyOf(const std::string& data) {
        std::unique_ptr<std::string> buffer = keeping() ? std::move(threadCache().m_kept) : nullptr;
        if (buffer) {
            buffer->assign(data);
        } else {
            buffer = std::make_unique<std::string>(data);
        }
        // The body goes back to the cache of whichever thread lets go of it last.
        return {buffer.release(), [](std::string* released) { keep(std::unique_ptr<std::string>(released)); }};
    }

private:
    static bool keeping() {
        return kKeepsBuffers && !t_gone;
    }

    static BodyBufferCache& threadCache() {
        thread_local BodyBufferCache cache;
        return cache;
    }

    static void keep(std::unique_ptr<std::string> buffer) noexcept {
        if (!keeping() || buffer->capacity() > kMostKeptBytes) {
            return;
        }
        std::unique_ptr<std::string>& kept = threadCache().m_kept;
        if (!kept || kept->capacity() < buffer->capacity()) {
            kept = std::move(buffer);
        }
    }

    // Set once this thread's cache has been destroyed, for bodies released
    // later in the thread's exit; trivially destructible, so never destroyed
    // itself.
    static thread_local bool t_gone;

    std::unique_ptr<std::string> m_kept;
};

thread_local bool BodyBufferCache::t_gone = false;

} // namespace

HTTPRequest::HTTPRequest(const boost::source_location& callSite) : m_callSite(callSite) {}

HTTPRequest::HTTPRequest(const HTTPRequest& other) = default;
HTTPRequest::HTTPRequest(HTTPRequest&& other) noexcept = default;
HTTPRequest& HTTPRequest::operator=(const HTTPRequest& other) = default;
HTTPRequest& HTTPRequest::operator=(HTTPRequest&& other) noexcept = default;
HTTPRequest::~HTTPRequest() = default;

void HTTPRequest::setMethod(Method method) {
    m_method = method;
}

void HTTPRequest::setURL(const std::string& url) {
    m_url = url;
}

void HTTPRequest::setURL(std::string&& url) {
    m_url = std::move(url);
}

void HTTPRequest::setHeader(const std::string& name, const std::string& value) {
    m_headers.emplace_back(name, value);
}

void HTTPRequest::setData(const std::string& data) {
    if (data.empty()) {
        m_data = nullptr;
    } else if (data.size() < BodyBufferCache::kFewestPooledBytes || !BodyBufferCache::kKeepsBuffers) {
        m_data = std::make_shared<const std::string>(data);
    } else {
        m_data = BodyBufferCache::copyOf(data);
    }
}

const std::string& HTTPRequest::getData() const {
    static const std::string noData;
    return m_data ? *m_data : noData;
}

void HTTPRequest::reqInfo(std::shared_ptr<const NWReqInfo> parent, const std::string& name, bool recordTimings) {
    m_info = std::make_shared<NWReqInfo>(std::move(parent), name);
    m_recordTimings = recordTimings;
}

void HTTPRequest::setAuthType(AuthType type) {
    m_authType = type;
}

void HTTPRequest::setCallback(Callback callback) {
    m_callback = std::move(callback);
}

const std::string& HTTPRequest::getName() const {
    static const std::string noName;
    return m_info ? m_info->name() : noName;
}

void HTTPRequest::deliver(const HTTPResponse& response) const {
    if (m_callback) {
        m_callback(response);
    }
}

} // namespace Qelt
