
/*
 * Checks the URL each operation builds from the base URL, scope, user and key. Every row creates
 * its own client over a scripted HTTP client, runs all four operations and reads the addresses
 * from the recorded requests. The three operations on one preference must share one URL, and the
 * bulk read has another with a different version and no key. One set of rows covers how the parts
 * are joined, the other how their bytes are encoded.
 */
#include <BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDK.h>
#include <BrisvaneUserPreferencesSDK/testing/ScriptedHttpClient.h>
#include <TestSupport/RowName.h>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

namespace {

using Qelt::BrisvaneUserPreferencesSDK::BrisvaneUserPreferencesSDKImpl;
using Qelt::BrisvaneUserPreferencesSDK::Testing::ScriptedHttpClient;
using TestSupport::rowName;

// The four inputs of a client and a key, with the two URLs they must lead to.
struct UrlCase {
    // Handed to the generator that names the test, so it must differ between the rows of a suite.
    std::string name;
    std::string base, scope, user, key;
    std::string preferenceUrl;     // what the single-preference operations address
    std::string allPreferencesUrl; // what the bulk read addresses
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of UrlCase.
// Without it a failing row would be shown as raw bytes.
void PrintTo(const UrlCase& c, std::ostream* os) {
    *os << c.preferenceUrl;
}

class ServiceUrls : public ::testing::TestWithParam<UrlCase> {};

// No answer is scripted and the results are dropped: a request is recorded with its URL whether or
// not the operation succeeds.
TEST_P(ServiceUrls, EveryOperationAddressesItsResource) {
    const UrlCase& c = GetParam();
    const auto http = std::make_shared<ScriptedHttpClient>();
    const BrisvaneUserPreferencesSDKImpl client(c.base, c.scope, c.user, http);

    // The order matters to the checks below: the three calls that take a key come first, as
    // requests 0 to 2, and the bulk read is request 3.
    static_cast<void>(client.setPreference(c.key, "v"));
    static_cast<void>(client.getPreference(c.key));
    static_cast<void>(client.clearPreference(c.key));
    static_cast<void>(client.getAllSettings());

    // Stops the test when a request is missing, since the lines below index up to 3.
    ASSERT_EQ(http->requests().size(), 4U);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(http->requests()[i].getURL(), c.preferenceUrl);
    }
    EXPECT_EQ(http->requests()[3].getURL(), c.allPreferencesUrl);
}

// Scope, user and key each become exactly one path segment: every byte outside
// the unreserved set is percent-encoded, and all-dot segments are encoded so
// that no normalisation can squash them. The base URL is used as given but for
// its trailing slashes: the paths after it bring their own.
INSTANTIATE_TEST_SUITE_P(
    Layout, ServiceUrls,
    ::testing::Values(
        UrlCase{"plain base", "http://svc", "S", "U", "K", "http://svc/v1/preference/S/user/U/K",
                "http://svc/v2/preferences/S/user/U"},
        UrlCase{"base with a trailing slash", "http://svc/", "S", "U", "K", "http://svc/v1/preference/S/user/U/K",
                "http://svc/v2/preferences/S/user/U"},
        UrlCase{"base path with two trailing slashes", "http://svc/base//", "S", "U", "K",
                "http://svc/base/v1/preference/S/user/U/K", "http://svc/base/v2/preferences/S/user/U"},
        UrlCase{"scheme alone", "http://", "S", "U", "K", "http:///v1/preference/S/user/U/K",
                "http:///v2/preferences/S/user/U"},
        UrlCase{"slash alone", "/", "S", "U", "K", "/v1/preference/S/user/U/K", "/v2/preferences/S/user/U"},
        UrlCase{"empty scope", "http://svc", "", "U", "K", "http://svc/v1/preference//user/U/K",
                "http://svc/v2/preferences//user/U"},
        UrlCase{"empty user and key", "http://svc", "S", "", "", "http://svc/v1/preference/S/user//",
                "http://svc/v2/preferences/S/user/"},
        UrlCase{"empty base", "", "S", "U", "K", "/v1/preference/S/user/U/K", "/v2/preferences/S/user/U"},
        UrlCase{"base with port path and query", "https://h:8443/base?x", "S", "U", "K",
                "https://h:8443/base?x/v1/preference/S/user/U/K", "https://h:8443/base?x/v2/preferences/S/user/U"},
        UrlCase{"unreserved characters as they are", "http://svc", "a-b_c.d~9", "Zz", "k.v",
                "http://svc/v1/preference/a-b_c.d~9/user/Zz/k.v", "http://svc/v2/preferences/a-b_c.d~9/user/Zz"}),
    rowName<UrlCase>);

// Encoding works on bytes: the two bytes C3 A9 become %C3%A9, and a percent sign in the input
// becomes %25, so input that looks encoded is encoded again. Dots are encoded only when the whole
// segment consists of them: the user .. becomes %2E%2E, but k/../other keeps its dots because its
// slashes become %2F and it remains one segment. The NUL row gives its length, 8, so that the
// bytes after the NUL are part of the key.
INSTANTIATE_TEST_SUITE_P(
    Encoding, ServiceUrls,
    ::testing::Values(UrlCase{"slash question mark and hash", "http://svc", "a/b", "u?x#y", "k/../other",
                              "http://svc/v1/preference/a%2Fb/user/u%3Fx%23y/k%2F..%2Fother",
                              "http://svc/v2/preferences/a%2Fb/user/u%3Fx%23y"},
                      UrlCase{"percent space and semicolon", "http://svc", "100%", "sp ace", "semi;colon",
                              "http://svc/v1/preference/100%25/user/sp%20ace/semi%3Bcolon",
                              "http://svc/v2/preferences/100%25/user/sp%20ace"},
                      UrlCase{"line break and non-ASCII", "http://svc", "s", "u\r\nX-Injected: 1", "\xC3\xA9",
                              "http://svc/v1/preference/s/user/u%0D%0AX-Injected%3A%201/%C3%A9",
                              "http://svc/v2/preferences/s/user/u%0D%0AX-Injected%3A%201"},
                      UrlCase{"all-dot segments", "http://svc", ".", "..", "...",
                              "http://svc/v1/preference/%2E/user/%2E%2E/%2E%2E%2E",
                              "http://svc/v2/preferences/%2E/user/%2E%2E"},
                      UrlCase{"NUL byte", "http://svc", "s", "u", std::string("nul\0byte", 8),
                              "http://svc/v1/preference/s/user/u/nul%00byte", "http://svc/v2/preferences/s/user/u"},
                      UrlCase{"sub-delimiters", "http://svc", "s", "u", "+&=@:!$'()*,",
                              "http://svc/v1/preference/s/user/u/%2B%26%3D%40%3A%21%24%27%28%29%2A%2C",
                              "http://svc/v2/preferences/s/user/u"}),
    rowName<UrlCase>);

} // namespace
