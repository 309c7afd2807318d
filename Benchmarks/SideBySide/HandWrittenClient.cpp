/*
 * Implements two libcurl clients for the same preferences service that differ in what they reuse.
 * HandWrittenClient keeps its header list, URL, body and response buffers between calls, while
 * IdiomaticClient builds them anew for each request and keeps the connection handle. Both fix the
 * constant options once in setUpHandle, then set method, headers and URL before each transfer,
 * because a curl handle carries its options over from one request to the next. Transfer errors and
 * unusable answers come back as false or an empty optional, with status and error text held for
 * describeLastOutcome; a refused curl option throws. This per-object state means one transfer at a
 * time per client.
 */
#include "HandWrittenClient.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

namespace SideBySide {

namespace {

constexpr long kStatusOk = 200;
// Listings accept this status too: such an answer can still carry defaults under "errors" beside
// the values under "results".
constexpr long kStatusBadRequest = 400;
// The room the serializer is given at least on each call.
constexpr std::size_t kMinBodyChunk = 4096;

// Writes and deletes need no answer body, so any 2xx will do: 200 and 204 pass, 304 does not.
bool successful(long status) {
    return status >= 200 && status < 300;
}

// A missing member and one of another type both give null, so callers need a single check. The
// pointer leads into the object and is valid only while the parsed document lives.
const boost::json::string* stringMember(const boost::json::object& object, std::string_view name) {
    const boost::json::value* member = object.if_contains(name);
    return member == nullptr ? nullptr : member->if_string();
}

const boost::json::array* arrayMember(const boost::json::object& object, std::string_view name) {
    const boost::json::value* member = object.if_contains(name);
    return member == nullptr ? nullptr : member->if_array();
}

// curl_easy_setopt is variadic and converts nothing, so T must be exactly the type the option
// reads: long for plain numbers (hence 1L), curl_off_t for the _LARGE options, a typed null
// pointer rather than a bare nullptr.
template <typename T> void setOption(CURL* handle, CURLoption option, T value) {
    if (curl_easy_setopt(handle, option, value) != CURLE_OK) {
        throw std::runtime_error("curl_easy_setopt failed for option " + std::to_string(option));
    }
}

// An empty "Expect:" keeps curl from waiting for "100 Continue" before
// sending a large body, a round trip the service does not need.
constexpr std::array<const char*, 3> kWriteHeaderLines = {"Content-Type: application/json", "Accept: application/json",
                                                          "Expect:"};

// curl calls this once per piece of the answer, so it appends; the string passed as
// CURLOPT_WRITEDATA must be empty when a transfer starts. No exception may leave it, because the
// caller is C code.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    const std::size_t length = size * count;
    try {
        static_cast<std::string*>(user)->append(data, length);
    } catch (...) {
        // Fewer bytes than given make curl abort the transfer.
        return 0;
    }
    return length;
}

// Everything that is the same for every request, set once.
void setUpHandle(CURL* handle, char* errorText, const std::string& userAgent, const std::string& caBundlePath) {
    // Keeps curl from using signals for its timeouts, which is needed when several threads run
    // transfers.
    setOption(handle, CURLOPT_NOSIGNAL, 1L);
    // A redirect is handed back as the answer, so a 302 fails the callers' status checks instead
    // of costing a second request.
    setOption(handle, CURLOPT_FOLLOWLOCATION, 0L);
    setOption(handle, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
    // Covers the whole transfer, the connection's 10 seconds included.
    setOption(handle, CURLOPT_TIMEOUT_MS, 30'000L);
    // curl keeps this pointer and writes through it during later transfers, so the buffer must
    // live as long as the handle is used and hold CURL_ERROR_SIZE bytes.
    setOption(handle, CURLOPT_ERRORBUFFER, errorText);
    setOption(handle, CURLOPT_WRITEFUNCTION, &appendBody);
    // Left unset, curl sends no User-Agent header at all.
    if (!userAgent.empty()) {
        // curl copies the text.
        setOption(handle, CURLOPT_USERAGENT, userAgent.c_str());
    }
    // curl's defaults, spelt out: the comparison is of clients that check
    // whom they talk to.
    setOption(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 demands that the certificate name the host connected to, on top of the chain check above.
    setOption(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caBundlePath.empty()) {
        setOption(handle, CURLOPT_CAINFO, caBundlePath.c_str());
    }
}

// A transfer error takes precedence over the body, with curl's generic text when the error buffer
// is empty. Status 500 with the body "oops" gives "status 500, body: oops"; longer bodies are cut
// to 200 bytes.
std::string describeOutcome(long status, CURLcode result, const char* errorText, std::string_view body) {
    std::string text = "status " + std::to_string(status);
    if (result != CURLE_OK) {
        text.append(": ").append(errorText[0] != '\0' ? errorText : curl_easy_strerror(result));
    } else if (!body.empty()) {
        text.append(", body: ").append(body.substr(0, 200));
    }
    return text;
}

} // namespace

// The URL parts that stay the same are joined once; for scope "s" and user "u" the prefix ends in
// "/v1/preference/s/user/u/", and a request only appends its key. The parts are joined as given,
// without percent-encoding.
HandWrittenClient::HandWrittenClient(const std::string& baseUrl, const std::string& scope, const std::string& user,
                                     const std::string& userAgent, const std::string& caBundlePath)
    : m_handle(curl_easy_init()), m_preferencePrefix(baseUrl + "/v1/preference/" + scope + "/user/" + user + "/"),
      m_listingUrl(baseUrl + "/v2/preferences/" + scope + "/user/" + user) {
    if (m_handle == nullptr) {
        throw std::bad_alloc();
    }
    // The destructor does not run for an object whose constructor throws, so the raw handle and
    // list have to be freed here.
    try {
        setUpHandle(m_handle, m_errorText.data(), userAgent, caBundlePath);
        setOption(m_handle, CURLOPT_WRITEDATA, static_cast<void*>(&m_response));
        for (const char* line : kWriteHeaderLines) {
            // Appending to a null list starts one. On failure the old list is left intact and
            // m_writeHeaders still holds it, which is what the catch block frees.
            curl_slist* head = curl_slist_append(m_writeHeaders, line);
            if (head == nullptr) {
                throw std::bad_alloc();
            }
            m_writeHeaders = head;
        }
    } catch (...) {
        curl_slist_free_all(m_writeHeaders);
        curl_easy_cleanup(m_handle);
        throw;
    }
}

HandWrittenClient::~HandWrittenClient() {
    // The handle goes first, as it may still point at the header list.
    curl_easy_cleanup(m_handle);
    curl_slist_free_all(m_writeHeaders);
}

// True means only that an HTTP exchange completed: a 404 is true as well, so callers also check
// m_status.
bool HandWrittenClient::perform(const std::string& url) {
    // The URL changes with the key, so it is set per request; curl copies it.
    setOption(m_handle, CURLOPT_URL, url.c_str());
    m_response.clear();
    // curl writes here only on errors, so text from an earlier failure would otherwise linger. The
    // zeroed status likewise marks a transfer that got no answer.
    m_errorText[0] = '\0';
    m_status = 0;
    m_result = curl_easy_perform(m_handle);
    if (m_result != CURLE_OK) {
        return false;
    }
    curl_easy_getinfo(m_handle, CURLINFO_RESPONSE_CODE, &m_status);
    return true;
}

// Assigning into the same string lets its memory serve again from request to request.
void HandWrittenClient::usePreferenceUrl(std::string_view key) {
    m_url.assign(m_preferencePrefix).append(key);
}

// Builds {"value":"..."} in m_body, whose size is the room available while m_bodyLength counts the
// bytes in use. The value a"b becomes {"value":"a\"b"}. The buffer does not shrink, so later
// writes of similar size need no new memory.
void HandWrittenClient::writeBody(std::string_view value) {
    constexpr std::string_view head = R"({"value":)";
    constexpr std::string_view tail = "}";
    const auto ensureRoom = [this](std::size_t room) {
        // Grows at least twofold, or more when that is too little: size 100 with 90 used and 4096
        // wanted becomes max(200, 4186) = 4186. Growing can move the buffer, so m_body.data() is
        // fetched again after each call.
        if (m_body.size() - m_bodyLength < room) {
            m_body.resize(std::max(m_body.size() * 2, m_bodyLength + room));
        }
    };

    m_bodyLength = 0;
    // The 2 is for the quotes around the value: "dark" needs 9 + 4 + 1 + 2 = 16 bytes. Escapes
    // take more, which the loop below makes room for.
    ensureRoom(head.size() + value.size() + tail.size() + 2);
    std::memcpy(m_body.data(), head.data(), head.size());
    m_bodyLength = head.size();
    // The serializer writes the value as a JSON string, escaping what needs it.
    m_serializer.reset(boost::json::string_view(value.data(), value.size()));
    // Each read fills at most the room given and returns the part it wrote; done() turns true once
    // the closing quote is out. The serializer reads from value directly, which must stay alive
    // until then.
    while (!m_serializer.done()) {
        ensureRoom(kMinBodyChunk);
        m_bodyLength += m_serializer.read(m_body.data() + m_bodyLength, m_body.size() - m_bodyLength).size();
    }
    ensureRoom(tail.size());
    std::memcpy(m_body.data() + m_bodyLength, tail.data(), tail.size());
    m_bodyLength += tail.size();
}

bool HandWrittenClient::setPreference(std::string_view key, std::string_view value) {
    // Comes before the options below, because building the body can move the buffer whose address
    // and length they take.
    writeBody(value);
    // Replaces only the method word; the body is sent because CURLOPT_POSTFIELDS makes the request
    // a POST underneath.
    setOption(m_handle, CURLOPT_CUSTOMREQUEST, "PUT");
    // The length must be explicit, as m_body has no terminator after its used part and may hold
    // older bytes there. curl does not copy the data, so m_body must stay unchanged until the
    // transfer ends.
    setOption(m_handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_bodyLength));
    setOption(m_handle, CURLOPT_POSTFIELDS, m_body.data());
    setOption(m_handle, CURLOPT_HTTPHEADER, m_writeHeaders);
    usePreferenceUrl(key);
    return perform(m_url) && successful(m_status);
}

std::optional<std::string> HandWrittenClient::getPreference(std::string_view key) {
    // Undoes the POST state a preceding write left on the handle. It does not undo a custom
    // method, so the next line drops a leftover "PUT" or "DELETE", and the one after it the write
    // headers.
    setOption(m_handle, CURLOPT_HTTPGET, 1L);
    setOption(m_handle, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    setOption(m_handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    usePreferenceUrl(key);
    // Stricter than for writes: the value has to come from the body, so a 204 counts as no value.
    if (!perform(m_url) || m_status != kStatusOk) {
        return std::nullopt;
    }
    // The error_code overload reports bad JSON without throwing; the error then stands in for a
    // missing object below.
    boost::json::error_code error;
    const boost::json::value document = boost::json::parse(m_response, error);
    const boost::json::object* object = error ? nullptr : document.if_object();
    const boost::json::string* value = object == nullptr ? nullptr : stringMember(*object, "value");
    if (value == nullptr) {
        return std::nullopt;
    }
    // Copied out because the document is destroyed on return. An empty string in the answer is a
    // value, distinct from nullopt.
    return std::string(*value);
}

std::uint64_t HandWrittenClient::lastBytesReceived() const {
    long headerBytes = 0;
    curl_off_t bodyBytes = 0;
    curl_easy_getinfo(m_handle, CURLINFO_HEADER_SIZE, &headerBytes);
    curl_easy_getinfo(m_handle, CURLINFO_SIZE_DOWNLOAD_T, &bodyBytes);
    // Negative counts are raised to 0 before the cast, where -1 would turn into a huge unsigned
    // number. With 180 header bytes and 20 body bytes the sum is 200.
    return static_cast<std::uint64_t>(std::max(headerBytes, 0L)) +
           static_cast<std::uint64_t>(std::max<curl_off_t>(bodyBytes, 0));
}

std::optional<HandWrittenClient::Settings> HandWrittenClient::getAllSettings(bool compressed) {
    // What an application writes to have a listing compressed: curl sends
    // Accept-Encoding and decodes the answer.
    setOption(m_handle, CURLOPT_ACCEPT_ENCODING, compressed ? "gzip" : static_cast<const char*>(nullptr));
    setOption(m_handle, CURLOPT_HTTPGET, 1L);
    setOption(m_handle, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    setOption(m_handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    if (!perform(m_listingUrl) || (m_status != kStatusOk && m_status != kStatusBadRequest)) {
        return std::nullopt;
    }
    boost::json::error_code error;
    const boost::json::value document = boost::json::parse(m_response, error);
    const boost::json::object* object = error ? nullptr : document.if_object();
    if (object == nullptr) {
        return std::nullopt;
    }
    const boost::json::array* defaults = arrayMember(*object, "errors");
    const boost::json::array* values = arrayMember(*object, "results");
    // Without either array the answer is not a listing. {"results":[]} is one and gives an empty
    // map, whereas {} gives nullopt.
    if (defaults == nullptr && values == nullptr) {
        return std::nullopt;
    }

    Settings settings;
    // An upper bound, as a setting present in both arrays is counted twice; it spares the map from
    // rehashing while it fills.
    settings.reserve((defaults == nullptr ? 0 : defaults->size()) + (values == nullptr ? 0 : values->size()));
    // Defaults first, so that a value replaces the default of its setting.
    if (defaults != nullptr) {
        for (const boost::json::value& entry : *defaults) {
            // Each step passes null on, so an entry of the wrong shape is skipped and the rest of
            // the listing still counts.
            const boost::json::object* outer = entry.if_object();
            const boost::json::value* inner = outer == nullptr ? nullptr : outer->if_contains("setting");
            const boost::json::object* setting = inner == nullptr ? nullptr : inner->if_object();
            const boost::json::string* name = setting == nullptr ? nullptr : stringMember(*setting, "name");
            const boost::json::string* fallback = setting == nullptr ? nullptr : stringMember(*setting, "default");
            if (name != nullptr && fallback != nullptr) {
                settings.insert_or_assign(std::string(*name), std::string(*fallback));
            }
        }
    }
    if (values != nullptr) {
        for (const boost::json::value& entry : *values) {
            const boost::json::object* result = entry.if_object();
            const boost::json::string* name = result == nullptr ? nullptr : stringMember(*result, "setting_name");
            const boost::json::string* value = result == nullptr ? nullptr : stringMember(*result, "value");
            if (name != nullptr && value != nullptr) {
                // With the default "light" already stored for a name, a value "dark" overwrites
                // it. Within one array the last entry of a name wins.
                settings.insert_or_assign(std::string(*name), std::string(*value));
            }
        }
    }
    return settings;
}

bool HandWrittenClient::clearPreference(std::string_view key) {
    // Clears a body left by an earlier write; the custom method then turns the bodiless GET into a
    // DELETE, so the order of request kinds does not matter.
    setOption(m_handle, CURLOPT_HTTPGET, 1L);
    setOption(m_handle, CURLOPT_CUSTOMREQUEST, "DELETE");
    setOption(m_handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    usePreferenceUrl(key);
    return perform(m_url) && successful(m_status);
}

std::string HandWrittenClient::describeLastOutcome() const {
    return describeOutcome(m_status, m_result, m_errorText.data(), m_response);
}

IdiomaticClient::IdiomaticClient(std::string baseUrl, std::string scope, std::string user, const std::string& userAgent,
                                 const std::string& caBundlePath)
    : m_handle(curl_easy_init()), m_baseUrl(std::move(baseUrl)), m_scope(std::move(scope)), m_user(std::move(user)) {
    if (!m_handle) {
        throw std::bad_alloc();
    }
    // If this throws, the already constructed m_handle member releases the handle, so no catch
    // block is needed.
    setUpHandle(m_handle.get(), m_errorText.data(), userAgent, caBundlePath);
}

std::string IdiomaticClient::writeBody(std::string_view value) {
    return boost::json::serialize(boost::json::object{{"value", value}});
}

std::string IdiomaticClient::preferenceUrl(std::string_view key) const {
    return m_baseUrl + "/v1/preference/" + m_scope + "/user/" + m_user + "/" + std::string(key);
}

// A null body means a request without body or write headers, and a null method then leaves curl's
// plain GET. The result is the body of any completed exchange, whatever its status; nullopt means
// the transfer failed.
std::optional<std::string> IdiomaticClient::perform(const std::string& url, const char* method, const std::string* body,
                                                    bool compressed) {
    CURL* handle = m_handle.get();
    std::string response;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
    setOption(handle, CURLOPT_URL, url.c_str());
    // response is local to this call, so the handle must be pointed at the new one each time.
    setOption(handle, CURLOPT_WRITEDATA, static_cast<void*>(&response));
    setOption(handle, CURLOPT_ACCEPT_ENCODING, compressed ? "gzip" : static_cast<const char*>(nullptr));
    if (body != nullptr) {
        for (const char* line : kWriteHeaderLines) {
            curl_slist* head = curl_slist_append(headers.get(), line);
            if (head == nullptr) {
                throw std::bad_alloc();
            }
            // Appending to a non-empty list returns the same head. Ownership is let go first,
            // since reset would otherwise free the list it is being given.
            static_cast<void>(headers.release());
            headers.reset(head);
        }
        setOption(handle, CURLOPT_CUSTOMREQUEST, method);
        setOption(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        // curl reads the caller's string in place, so it must outlive the transfer; setPreference
        // holds it in a local.
        setOption(handle, CURLOPT_POSTFIELDS, body->data());
    } else {
        setOption(handle, CURLOPT_HTTPGET, 1L);
        setOption(handle, CURLOPT_CUSTOMREQUEST, method);
    }
    setOption(handle, CURLOPT_HTTPHEADER, headers.get());
    m_errorText[0] = '\0';
    m_status = 0;
    m_result = curl_easy_perform(handle);
    // The list goes with this call; the handle must not point at it.
    setOption(handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    // Whatever part of the body arrived before the failure is dropped.
    if (m_result != CURLE_OK) {
        return std::nullopt;
    }
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &m_status);
    return response;
}

bool IdiomaticClient::setPreference(std::string_view key, std::string_view value) {
    const std::string body = writeBody(value);
    return perform(preferenceUrl(key), "PUT", &body) && successful(m_status);
}

std::optional<std::string> IdiomaticClient::getPreference(std::string_view key) {
    const std::optional<std::string> response = perform(preferenceUrl(key), nullptr, nullptr);
    if (!response || m_status != kStatusOk) {
        return std::nullopt;
    }
    // Bad JSON, a missing "value" and a value that is not a string all throw, and all end as
    // nullopt.
    try {
        const boost::json::value document = boost::json::parse(*response);
        return std::string(document.as_object().at("value").as_string());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<IdiomaticClient::Settings> IdiomaticClient::getAllSettings(bool compressed) {
    const std::optional<std::string> response =
        perform(m_baseUrl + "/v2/preferences/" + m_scope + "/user/" + m_user, nullptr, nullptr, compressed);
    if (!response || (m_status != kStatusOk && m_status != kStatusBadRequest)) {
        return std::nullopt;
    }
    // One entry of the wrong shape throws and discards the whole listing. An object with neither
    // array gives an empty map.
    try {
        const boost::json::value document = boost::json::parse(*response);
        const boost::json::object& object = document.as_object();
        Settings settings;
        // Defaults first, so that a value replaces the default of its setting.
        if (const boost::json::value* defaults = object.if_contains("errors")) {
            for (const boost::json::value& entry : defaults->as_array()) {
                const boost::json::object& setting = entry.as_object().at("setting").as_object();
                settings[std::string(setting.at("name").as_string())] = std::string(setting.at("default").as_string());
            }
        }
        if (const boost::json::value* values = object.if_contains("results")) {
            for (const boost::json::value& entry : values->as_array()) {
                const boost::json::object& result = entry.as_object();
                settings[std::string(result.at("setting_name").as_string())] =
                    std::string(result.at("value").as_string());
            }
        }
        return settings;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool IdiomaticClient::clearPreference(std::string_view key) {
    return perform(preferenceUrl(key), "DELETE", nullptr) && successful(m_status);
}

std::string IdiomaticClient::describeLastOutcome() const {
    // The answer's body is not kept after perform, so only the status and curl's error can be
    // described.
    return describeOutcome(m_status, m_result, m_errorText.data(), {});
}

} // namespace SideBySide
