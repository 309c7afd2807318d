#pragma once

#include <boost/json/serializer.hpp>
#include <curl/curl.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace SideBySide {

// The preferences client an application developer would write by hand with
// libcurl and Boost.JSON instead of using the SDK: one easy handle, set up
// once and reused, so one connection is kept alive across requests. Not
// thread-safe: each thread has a client of its own. The URLs have the SDK's
// layout; scope, user and key are placed in them as given. Given a user agent,
// it sends it with every request, as the SDK does by default. Over HTTPS it
// verifies the server's certificate and name, against the certificate
// authorities in caBundlePath when one is given.
class HandWrittenClient {
public:
    using Settings = std::unordered_map<std::string, std::string>;

    HandWrittenClient(const std::string& baseUrl, const std::string& scope, const std::string& user,
                      const std::string& userAgent, const std::string& caBundlePath);
    HandWrittenClient(const HandWrittenClient&) = delete;
    HandWrittenClient& operator=(const HandWrittenClient&) = delete;
    HandWrittenClient(HandWrittenClient&&) = delete;
    HandWrittenClient& operator=(HandWrittenClient&&) = delete;
    ~HandWrittenClient();

    // True for any 2xx answer.
    bool setPreference(std::string_view key, std::string_view value);
    // The "value" string of a 200 answer; nothing for any other outcome.
    std::optional<std::string> getPreference(std::string_view key);
    // Every setting, values over defaults, from a 200 or 400 answer; asked
    // for gzip-compressed, which curl decodes, when compressed is set.
    std::optional<Settings> getAllSettings(bool compressed = false);
    // True for any 2xx answer.
    bool clearPreference(std::string_view key);

    // What the last request ended with, for messages: its status (0 when no
    // answer came) and the transfer's error text or the answer's body.
    std::string describeLastOutcome() const;
    // Header and body bytes the last answer took on the wire.
    std::uint64_t lastBytesReceived() const;
    // The body of the last write, for checking what was sent.
    std::string_view lastWriteBody() const { return {m_body.data(), m_bodyLength}; }

private:
    bool perform(const std::string& url);
    void usePreferenceUrl(std::string_view key);
    void writeBody(std::string_view value);

    CURL* m_handle = nullptr;
    curl_slist* m_writeHeaders = nullptr;
    std::string m_preferencePrefix;
    std::string m_listingUrl;
    std::string m_url;
    // The request body lives in m_body's first m_bodyLength bytes; the buffer
    // keeps its size between requests so that writing it never zero-fills.
    std::string m_body;
    std::size_t m_bodyLength = 0;
    std::string m_response;
    boost::json::serializer m_serializer;
    long m_status = 0;
    CURLcode m_result = CURLE_OK;
    std::array<char, CURL_ERROR_SIZE> m_errorText{};
};

// The same client as a developer would write it first: the same libcurl
// options, the same headers and one easy handle per thread, so connections
// are reused alike, but per request a fresh URL, header list, body
// (boost::json::serialize of an object) and answer buffer, the answer parsed
// with boost::json::parse and walked with at(), and the listing's map grown
// as it fills.
class IdiomaticClient {
public:
    using Settings = HandWrittenClient::Settings;

    IdiomaticClient(std::string baseUrl, std::string scope, std::string user, const std::string& userAgent,
                    const std::string& caBundlePath);

    bool setPreference(std::string_view key, std::string_view value);
    std::optional<std::string> getPreference(std::string_view key);
    std::optional<Settings> getAllSettings(bool compressed = false);
    bool clearPreference(std::string_view key);
    std::string describeLastOutcome() const;

    // The body setPreference sends, for checking it.
    static std::string writeBody(std::string_view value);

private:
    struct EasyCleanup {
        void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
    };

    // The answer's body, or nothing when no answer came.
    std::optional<std::string> perform(const std::string& url, const char* method, const std::string* body,
                                       bool compressed = false);
    std::string preferenceUrl(std::string_view key) const;

    std::unique_ptr<CURL, EasyCleanup> m_handle;
    std::string m_baseUrl;
    std::string m_scope;
    std::string m_user;
    long m_status = 0;
    CURLcode m_result = CURLE_OK;
    std::array<char, CURL_ERROR_SIZE> m_errorText{};
};

} // namespace SideBySide
