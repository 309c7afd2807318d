#include "BrisvaneUserPreferencesSDK.h"

#include "LibraryVersion.h"

#include <Qelt/AppLogMgr.h>
#include <Qelt/HTTPClient.h>
#include <Qelt/HTTPRequest.h>
#include <Qelt/HTTPResponse.h>
#include <Qelt/JSONNode.h>

#include <boost/assert/source_location.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace Qelt::BrisvaneUserPreferencesSDK {

namespace {

// Field names of the service's JSON documents.
constexpr std::string_view kFieldDefault = "default";
constexpr std::string_view kFieldErrors = "errors";
constexpr std::string_view kFieldName = "name";
constexpr std::string_view kFieldResults = "results";
constexpr std::string_view kFieldSetting = "setting";
constexpr std::string_view kFieldSettingName = "setting_name";
constexpr std::string_view kFieldValue = "value";

// Pieces of the service's URLs.
constexpr std::string_view kPreferencePath = "/v1/preference/";
constexpr std::string_view kAllPreferencesPath = "/v2/preferences/";
constexpr std::string_view kUserPath = "user";

constexpr std::string_view kContentTypeHeader = "Content-Type";
constexpr std::string_view kAcceptHeader = "Accept";
constexpr std::string_view kJsonMediaType = "application/json";

constexpr std::string_view kSetPreferenceRequest = "BrisvaneUserPreferencesSDK.setPreference";
constexpr std::string_view kGetPreferenceRequest = "BrisvaneUserPreferencesSDK.getPreference";
constexpr std::string_view kClearPreferenceRequest = "BrisvaneUserPreferencesSDK.clearPreference";
constexpr std::string_view kGetAllPreferencesRequest = "BrisvaneUserPreferencesSDK.getAllPreferences";

constexpr std::string_view kValueFieldMissing = " field missing in response json";
constexpr std::string_view kNoResultsFound = "No results found in response json";
constexpr std::string_view kLogErrorEntryWithoutSetting =
    "BrisvaneUserPreferencesSDK: error entry does not contain setting field";
constexpr std::string_view kLogSettingWithoutNameOrDefault =
    "BrisvaneUserPreferencesSDK: setting entry does not contain name or default field";
constexpr std::string_view kLogResultWithoutNameOrValue =
    "BrisvaneUserPreferencesSDK: result entry does not contain setting_name or value field";

constexpr std::string_view kNoHttpClient =
    "BrisvaneUserPreferencesSDK: this client has no HTTP client (it was moved from)";

// HTTP statuses that the reads accept; 400 carries defaults for unset settings.
constexpr std::int32_t kStatusOk = 200;
constexpr std::int32_t kStatusBadRequest = 400;
constexpr std::int32_t kStatusNotFound = 404;

// The fixed front of an outcome's message for an HTTP answer, which
// httpStatus() reads back: "Code: <status>", then " Message: <body>".
constexpr std::string_view kStatusPrefix = "Code: ";
constexpr std::string_view kBodySeparator = " Message: ";

// Every log entry of the library is a warning about a malformed answer.
constexpr Qelt::AppLogInforTypes kLogType = Qelt::AppLogInforTypes::Warning;

std::string text(std::string_view view) {
    return std::string(view);
}

// The host classes take texts as std::string. A named text that every call
// passes is made into one on first use and kept, so no call builds it anew.
template <const std::string_view& kText> const std::string& hostText() {
    static const std::string made(kText);
    return made;
}

bool isOnlyDots(std::string_view identifier) {
    return !identifier.empty() && std::all_of(identifier.begin(), identifier.end(), [](char c) { return c == '.'; });
}

// RFC 3986's unreserved characters, which a path segment carries as they are.
bool isUnreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Whether the identifier goes into a URL unchanged: the common case, which
// needs no encoder.
bool isPlainSegment(std::string_view identifier) {
    return std::all_of(identifier.begin(), identifier.end(), isUnreserved) && !isOnlyDots(identifier);
}

// The length of the identifier once appendPathSegment has encoded it.
std::size_t encodedSegmentSize(std::string_view identifier) {
    if (isPlainSegment(identifier)) {
        return identifier.size();
    }
    if (isOnlyDots(identifier)) {
        return identifier.size() * 3;
    }
    return boost::urls::encoded_size(identifier, boost::urls::unreserved_chars);
}

// Appends an identifier from outside to a URL as exactly one path segment:
// every byte outside RFC 3986's unreserved set is percent-encoded, so that
// "/", "?", "#", "%", spaces, CR, LF and non-ASCII bytes cannot change which
// resource is addressed or split the request. A segment of only dots would be
// squashed as "." or ".." by URL normalisation on either side, so its dots are
// encoded too.
void appendPathSegment(std::string& url, std::string_view identifier) {
    if (isPlainSegment(identifier)) {
        url += identifier;
        return;
    }
    if (isOnlyDots(identifier)) {
        for (std::size_t i = 0; i < identifier.size(); ++i) {
            url += "%2E";
        }
        return;
    }
    const std::size_t at = url.size();
    const std::size_t size = boost::urls::encoded_size(identifier, boost::urls::unreserved_chars);
    url.resize(at + size);
    boost::urls::encode(url.data() + at, size, identifier, boost::urls::unreserved_chars);
}

// The base URL without its trailing slashes: the paths appended to it start
// with one, and a second in a row addresses another resource, which the
// service answers with 404, as it does an unset key. Only slashes after the
// authority's "//" are dropped; the rest of the base is kept as given.
std::string_view withoutTrailingSlashes(std::string_view baseUrl) {
    const std::size_t authority = baseUrl.find("//");
    const std::size_t kept = authority == std::string_view::npos ? 0 : authority + 2;
    while (baseUrl.size() > kept && baseUrl.back() == '/') {
        baseUrl.remove_suffix(1);
    }
    return baseUrl;
}

std::string preferenceResourceUrl(const std::string& preferenceUrl, const std::string& key) {
    std::string url;
    url.reserve(preferenceUrl.size() + 1 + encodedSegmentSize(key));
    url += preferenceUrl;
    url += '/';
    appendPathSegment(url, key);
    return url;
}

template <const std::string_view& kMessage> void logMalformedEntry() {
    // The text is made once, so nothing is built here: with warnings below the
    // log's minimum, appLog drops each of a listing's millions at once.
    Qelt::AppLogMgr::get().appLog(kLogType, hostText<kMessage>());
}

// How many entries of a listing can be stored at most: the walks reserve room
// for them at once, and a body of mostly malformed entries cannot make that
// room larger than its valid entries could fill.
std::size_t storableEntries(const Qelt::JSONRef& errors, const Qelt::JSONRef& results, std::size_t bodySize) {
    // The shortest entry that stores a setting, {"setting_name":1,"value":1},
    // takes 28 bytes (one "errors" entry takes more).
    constexpr std::size_t kShortestStoredEntry = 28;
    const auto entries = static_cast<std::size_t>(std::distance(errors.begin(), errors.end()) +
                                                  std::distance(results.begin(), results.end()));
    return std::min(entries, bodySize / kShortestStoredEntry + 1);
}

} // namespace

// ---------------------------------------------------------------------------
// Error

// NOLINTNEXTLINE(modernize-pass-by-value): the factories hand in texts they keep
Error::Error(ErrorCode errorCode, const std::string& errorMessage) : code(errorCode), message(errorMessage) {}

Error::Error(const Error& other) = default;

// The fields are const, so a move can only copy; the source keeps its values.
Error::Error(Error&& other) // NOLINT(performance-noexcept-move-constructor): copying may throw
    : code(other.code), message(other.message) {}

Error::~Error() = default;

Error Error::create(ErrorCode errorCode, const std::string& errorMessage) {
    return {errorCode, errorMessage};
}

Error Error::create(ErrorCode errorCode, const Qelt::HTTPResponse& response) {
    std::string built(kStatusPrefix);
    built += std::to_string(response.getCode());
    const std::string& body = response.getData();
    if (!body.empty()) {
        built += kBodySeparator;
        built += body;
    }
    return {errorCode, built};
}

Error Error::createOk() {
    return {ErrorCode::Ok, std::string()};
}

Error Error::createUnknown() {
    return {ErrorCode::Unknown, std::string()};
}

bool Error::isOk() const {
    return code == ErrorCode::Ok;
}

std::optional<int> httpStatus(const Error& error) noexcept {
    std::string_view rest = error.message;
    if (!rest.starts_with(kStatusPrefix)) {
        return std::nullopt;
    }
    rest.remove_prefix(kStatusPrefix.size());
    // ASCII digits only, whatever the locale.
    const std::string_view digits = rest.substr(0, rest.find_first_not_of("0123456789"));
    rest.remove_prefix(digits.size());
    if (!rest.empty() && !rest.starts_with(kBodySeparator)) {
        return std::nullopt;
    }
    if (digits == "0") {
        return 0;
    }
    // Three digits without a leading zero, as std::to_string writes 100 to
    // 999; anything else no HTTP answer has.
    if (digits.size() != 3 || digits.front() == '0') {
        return std::nullopt;
    }
    return (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
}

bool isNotFound(const Error& error) noexcept {
    return error.code == ErrorCode::RequestFailed && httpStatus(error) == kStatusNotFound;
}

// ---------------------------------------------------------------------------
// Version

const char* versionString() noexcept {
    // The macro as the library is compiled, so the text is the version of
    // this build whatever headers the application has.
    return BRISVANE_PREFERENCES_SDK_VERSION_STRING;
}

// ---------------------------------------------------------------------------
// BrisvaneUserPreferencesSDKInterface

BrisvaneUserPreferencesSDKInterface::BrisvaneUserPreferencesSDKInterface() = default;

BrisvaneUserPreferencesSDKInterface::BrisvaneUserPreferencesSDKInterface(
    const BrisvaneUserPreferencesSDKInterface& /*other*/) = default;

BrisvaneUserPreferencesSDKInterface&
BrisvaneUserPreferencesSDKInterface::operator=(const BrisvaneUserPreferencesSDKInterface& /*other*/) = default;

BrisvaneUserPreferencesSDKInterface::~BrisvaneUserPreferencesSDKInterface() = default;

// ---------------------------------------------------------------------------
// BrisvaneUserPreferencesSDKBase

// The handle comes by const reference, as the exported signature has it.
// NOLINTNEXTLINE(modernize-pass-by-value)
BrisvaneUserPreferencesSDKBase::BrisvaneUserPreferencesSDKBase(const std::shared_ptr<Qelt::IHTTPClient>& httpClient)
    : m_httpClient(httpClient) {
    if (!m_httpClient) {
        m_httpClient = std::make_shared<Qelt::HTTPClient>(true);
    }
}

BrisvaneUserPreferencesSDKBase::BrisvaneUserPreferencesSDKBase(const BrisvaneUserPreferencesSDKBase& other) = default;

BrisvaneUserPreferencesSDKBase::BrisvaneUserPreferencesSDKBase(BrisvaneUserPreferencesSDKBase&& other) noexcept
    : BrisvaneUserPreferencesSDKInterface(other), m_httpClient(std::move(other.m_httpClient)) {}

BrisvaneUserPreferencesSDKBase&
BrisvaneUserPreferencesSDKBase::operator=(const BrisvaneUserPreferencesSDKBase& other) = default;

BrisvaneUserPreferencesSDKBase&
BrisvaneUserPreferencesSDKBase::operator=(BrisvaneUserPreferencesSDKBase&& other) noexcept {
    if (this != &other) {
        m_httpClient = std::move(other.m_httpClient);
    }
    return *this;
}

BrisvaneUserPreferencesSDKBase::~BrisvaneUserPreferencesSDKBase() = default;

const std::shared_ptr<Qelt::IHTTPClient>& BrisvaneUserPreferencesSDKBase::httpClient() const {
    return m_httpClient;
}

// ---------------------------------------------------------------------------
// BrisvaneUserPreferencesSDKImpl

BrisvaneUserPreferencesSDKImpl::BrisvaneUserPreferencesSDKImpl(const std::string& baseUrl, const std::string& scopeId,
                                                               const std::string& userId,
                                                               const std::shared_ptr<Qelt::IHTTPClient>& httpClient)
    : BrisvaneUserPreferencesSDKBase(httpClient), m_serviceUrls(buildServiceUrls(baseUrl, scopeId, userId)) {}

BrisvaneUserPreferencesSDKImpl::BrisvaneUserPreferencesSDKImpl(const BrisvaneUserPreferencesSDKImpl& other) = default;

// The handle is taken over first; the URLs, which a move leaves in place, are
// then copied from the source.
// NOLINTNEXTLINE(performance-noexcept-move-constructor): copying the URLs may throw
BrisvaneUserPreferencesSDKImpl::BrisvaneUserPreferencesSDKImpl(BrisvaneUserPreferencesSDKImpl&& other)
    : BrisvaneUserPreferencesSDKBase(std::move(other)),
      m_serviceUrls(other.m_serviceUrls) // NOLINT(bugprone-use-after-move): the Base move leaves the URLs
{}

BrisvaneUserPreferencesSDKImpl::~BrisvaneUserPreferencesSDKImpl() = default;

BrisvaneUserPreferencesSDKImpl::ServiceUrls
BrisvaneUserPreferencesSDKImpl::buildServiceUrls(const std::string& baseUrl, const std::string& scopeId,
                                                 const std::string& userId) {
    std::string tail;
    tail.reserve(encodedSegmentSize(scopeId) + kUserPath.size() + 2 + encodedSegmentSize(userId));
    appendPathSegment(tail, scopeId);
    tail += '/';
    tail += kUserPath;
    tail += '/';
    appendPathSegment(tail, userId);

    const std::string_view base = withoutTrailingSlashes(baseUrl);
    ServiceUrls urls;
    urls.preferenceUrl.reserve(base.size() + kPreferencePath.size() + tail.size());
    urls.preferenceUrl += base;
    urls.preferenceUrl += kPreferencePath;
    urls.preferenceUrl += tail;
    urls.allPreferencesUrl.reserve(base.size() + kAllPreferencesPath.size() + tail.size());
    urls.allPreferencesUrl += base;
    urls.allPreferencesUrl += kAllPreferencesPath;
    urls.allPreferencesUrl += tail;
    return urls;
}

Qelt::HTTPResponse BrisvaneUserPreferencesSDKImpl::performRequest(Qelt::HTTPRequest request) const {
    request.setAuthType(Qelt::HTTPRequest::AuthType::HostCredentials);
    request.timeoutMs = 0;

    Qelt::HTTPResponse response;
    // Holds only the response's address, so it fits the callback's inline
    // storage; the host delivers before queueRequest returns.
    request.setCallback([&response](const Qelt::HTTPResponse& delivered) { response = delivered; });

    const std::shared_ptr<Qelt::IHTTPClient>& client = httpClient();
    if (!client) {
        return {0, text(kNoHttpClient)};
    }
    client->queueRequest(request);
    return response;
}

Error BrisvaneUserPreferencesSDKImpl::setPreference(const std::string& key, const std::string& value) const {
    Qelt::HTTPRequest request(BOOST_CURRENT_LOCATION);
    request.setHeader(hostText<kContentTypeHeader>(), hostText<kJsonMediaType>());
    request.setHeader(hostText<kAcceptHeader>(), hostText<kJsonMediaType>());
    request.setMethod(Qelt::HTTPRequest::Method::Put);
    request.setURL(preferenceResourceUrl(m_serviceUrls.preferenceUrl, key));

    {
        // The document and its text go before the transfer: for a large
        // value they would otherwise hold twice its size for its whole length.
        Qelt::JSONNode body("{}");
        body[hostText<kFieldValue>()] = value;
        const std::string bodyText = body.stringify(false);
        request.setData(bodyText);
    }

    request.reqInfo({}, hostText<kSetPreferenceRequest>(), true);

    const Qelt::HTTPResponse response = performRequest(request);
    if (response.isSuccessful()) {
        return Error::createOk();
    }
    return Error::create(ErrorCode::RequestFailed, response);
}

std::pair<std::string, Error> BrisvaneUserPreferencesSDKImpl::getPreference(const std::string& key) const {
    Qelt::HTTPRequest request(BOOST_CURRENT_LOCATION);
    request.setMethod(Qelt::HTTPRequest::Method::Get);
    request.setURL(preferenceResourceUrl(m_serviceUrls.preferenceUrl, key));
    request.reqInfo({}, hostText<kGetPreferenceRequest>(), true);

    const Qelt::HTTPResponse response = performRequest(request);
    if (response.getCode() != kStatusOk) {
        return {std::string(), Error::create(ErrorCode::RequestFailed, response)};
    }

    const Qelt::JSONNode document(response.getData());
    const std::optional<Qelt::JSONRef> value = document.get(hostText<kFieldValue>());
    if (value) {
        return {value->asHString(std::string()), Error::createOk()};
    }
    return {std::string(), Error::create(ErrorCode::MissingData, text(kFieldValue) + text(kValueFieldMissing))};
}

std::pair<SettingsMap, Error> BrisvaneUserPreferencesSDKImpl::getAllSettings() const {
    Qelt::HTTPRequest request(BOOST_CURRENT_LOCATION);
    request.setMethod(Qelt::HTTPRequest::Method::Get);
    request.setURL(m_serviceUrls.allPreferencesUrl);
    request.reqInfo({}, hostText<kGetAllPreferencesRequest>(), true);

    Qelt::HTTPResponse response = performRequest(request);
    const std::int32_t status = response.getCode();
    if (status != kStatusOk && status != kStatusBadRequest) {
        return {SettingsMap(), Error::create(ErrorCode::RequestFailed, response)};
    }

    const Qelt::JSONNode document(response.getData());
    if (!document.isValid()) {
        return {SettingsMap(), Error::create(ErrorCode::InvalidJson, response)};
    }
    if (!document.exists(hostText<kFieldResults>()) && !document.exists(hostText<kFieldErrors>())) {
        return {SettingsMap(), Error::create(ErrorCode::MissingData, response)};
    }
    // The body is not needed past here: releasing it before the settings are
    // built keeps a large listing from holding its text, its document and
    // its map at once.
    const std::size_t bodySize = response.getData().size();
    response = Qelt::HTTPResponse();

    const Qelt::JSONRef errors = document[hostText<kFieldErrors>()];
    const Qelt::JSONRef results = document[hostText<kFieldResults>()];
    SettingsMap settings;
    settings.reserve(storableEntries(errors, results, bodySize));
    const std::string fallback;

    // Defaults first, so that a value of the same setting replaces its default
    // whatever the order of the two lists in the body.
    // Members are read as text straight into the map's strings, without a
    // reference made to each.
    for (const Qelt::JSONRef entry : errors) {
        const std::optional<Qelt::JSONRef> setting = entry.get(hostText<kFieldSetting>());
        if (!setting) {
            logMalformedEntry<kLogErrorEntryWithoutSetting>();
            continue;
        }
        std::string name;
        std::string defaultValue;
        if (!setting->readMemberText(hostText<kFieldName>(), name, fallback) ||
            !setting->readMemberText(hostText<kFieldDefault>(), defaultValue, fallback)) {
            logMalformedEntry<kLogSettingWithoutNameOrDefault>();
            continue;
        }
        settings.insert_or_assign(std::move(name), std::move(defaultValue));
    }

    for (const Qelt::JSONRef entry : results) {
        std::string name;
        std::string value;
        if (!entry.readMemberText(hostText<kFieldSettingName>(), name, fallback) ||
            !entry.readMemberText(hostText<kFieldValue>(), value, fallback)) {
            logMalformedEntry<kLogResultWithoutNameOrValue>();
            continue;
        }
        settings.insert_or_assign(std::move(name), std::move(value));
    }

    if (settings.empty()) {
        return {SettingsMap(), Error::create(ErrorCode::MissingData, text(kNoResultsFound))};
    }
    return {std::move(settings), Error::createOk()};
}

Error BrisvaneUserPreferencesSDKImpl::clearPreference(const std::string& key) const {
    Qelt::HTTPRequest request(BOOST_CURRENT_LOCATION);
    request.setMethod(Qelt::HTTPRequest::Method::Delete);
    request.setURL(preferenceResourceUrl(m_serviceUrls.preferenceUrl, key));
    request.reqInfo({}, hostText<kClearPreferenceRequest>(), true);

    const Qelt::HTTPResponse response = performRequest(request);
    if (response.isSuccessful()) {
        return Error::createOk();
    }
    return Error::create(ErrorCode::RequestFailed, response);
}

} // namespace Qelt::BrisvaneUserPreferencesSDK
