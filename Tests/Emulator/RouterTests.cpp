/*
 * Checks which status, headers, body and stored state a Router gives for requests built in memory
 * and passed straight to it. The RouterTest fixture covers paths, bodies and listings with default
 * options; the later suites build their own routers to switch on a token, host names, a stop
 * callback, faults or a memory budget. Tests use handle() where the response alone matters, and
 * answer() where the fault outcome or the held memory matters too. Most then look into the
 * PreferenceStore they share with the router, so a refusal is checked both by its status and by
 * what it left unwritten. Several tables run against one store or counter, so the order of their
 * rows counts.
 */
#include "Router.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace BrisvaneEmulator {
namespace {
namespace http = boost::beast::http;
namespace json = boost::json;
using ::testing::HasSubstr;

// Builds an HTTP/1.1 request; 11 is Beast's notation for that version. The target goes in exactly
// as given, still percent-encoded, so a test decides every byte the router has to parse.
Request makeRequest(http::verb method, const std::string& target, const std::string& body = {}) {
    Request request{method, target, 11};
    request.body() = body;
    // Has to come after the body is assigned, because it derives the Content-Length header from
    // the body's size.
    request.prepare_payload();
    return request;
}

// GoogleTest creates a new fixture object for each test, so each one starts with an empty store
// and what one test writes is not seen by the next.
class RouterTest : public ::testing::Test {
protected:
    // Goes through handle(), which returns just the response. A test that needs other options
    // builds its own Router and calls makeRequest directly.
    Response send(http::verb method, const std::string& target, const std::string& body = {}) const {
        return m_router.handle(makeRequest(method, target, body));
    }
    // Lets the JSON serializer quote and escape the value, so the body is well formed for any
    // UTF-8 text. Tests of malformed bodies use send() with raw text instead.
    Response put(const std::string& target, const std::string& value) const {
        return send(http::verb::put, target, json::serialize(json::object{{"value", value}}));
    }

    // The store and the catalog must be declared before m_router: members are initialized in
    // declaration order, and the router's initializer uses both. Tests also write to m_store
    // directly and expect the router to see it.
    PreferenceStore m_store;
    // The first list holds defaults that count in every scope, the second those of single scopes.
    // In scopeA a user who has set nothing therefore lacks beta (off), fontSize (12) and theme
    // (dark, not light), while scopeB lacks just fontSize and theme.
    SettingsCatalog m_catalog{{{"theme", "light"}, {"fontSize", "12"}},
                              {{"scopeA", {{"beta", "off"}, {"theme", "dark"}}}}};
    Router m_router{m_store, m_catalog, RouterOptions{}};
};

// Every error answer carries {"error": text} as JSON.
void expectJsonError(const Response& response) {
    EXPECT_EQ(response[http::field::content_type], "application/json");
    // A body that is not JSON makes parse throw, which GoogleTest reports as a failure of the
    // running test.
    const json::value body = json::parse(response.body());
    // The ASSERT lines guard the calls below them, which need an object and an existing member. A
    // failing ASSERT leaves this helper only; the calling test goes on with its next statement.
    ASSERT_TRUE(body.is_object());
    ASSERT_TRUE(body.get_object().contains("error"));
    EXPECT_TRUE(body.get_object().at("error").is_string());
}

// Runs a table of requests against one store. The seeded key "set" separates a 200 from the 404 of
// "unset", and the rows show the line between 404 (no such path), 405 (known path, wrong method,
// with an Allow list) and 400 (a target or key that cannot be used).
TEST_F(RouterTest, RoutesEachPathAndMethodToItsStatus) {
    m_store.set("s", "u", "set", "v");
    struct Case {
        http::verb method;
        std::string target;
        std::string body;
        unsigned status;
        // The exact Allow header expected; empty means the header must be absent, since Beast
        // returns an empty string for a missing field.
        std::string allow;
    };
    const std::string valueBody = R"({"value":"x"})";
    const std::vector<Case> cases = {
        {http::verb::get, "/v1/preference/s/user/u/set", "", 200, ""},
        {http::verb::get, "/v1/preference/s/user/u/unset", "", 404, ""},
        {http::verb::delete_, "/v1/preference/s/user/u/unset", "", 404, ""},
        {http::verb::put, "/v1/preference/s/user/u/new", valueBody, 204, ""},
        {http::verb::post, "/v1/preference/s/user/u/set", valueBody, 405, "GET, PUT, DELETE"},
        {http::verb::patch, "/v1/preference/s/user/u/set", valueBody, 405, "GET, PUT, DELETE"},
        {http::verb::head, "/v1/preference/s/user/u/set", "", 405, "GET, PUT, DELETE"},
        {http::verb::get, "/v2/preferences/s/user/u", "", 400, ""}, // declared settings are unset
        {http::verb::put, "/v2/preferences/s/user/u", valueBody, 405, "GET"},
        {http::verb::delete_, "/v2/preferences/s/user/u", "", 405, "GET"},
        {http::verb::get, "/v1/preference/s/user/u/", "", 400, ""}, // empty key
        {http::verb::put, "/v1/preference/s/user/u/", valueBody, 400, ""},
        {http::verb::get, "/v1/preference/s/user/u", "", 404, ""},
        {http::verb::get, "/v1/preference/s/user/u/k/extra", "", 404, ""},
        {http::verb::get, "/v1/preferences/s/user/u/k", "", 404, ""},
        {http::verb::get, "/v2/preference/s/user/u", "", 404, ""},
        {http::verb::get, "/v1/preference/s/users/u/k", "", 404, ""},
        {http::verb::get, "/V1/preference/s/user/u/set", "", 404, ""},
        {http::verb::get, "/", "", 404, ""},
        {http::verb::get, "//v1/preference/s/user/u/set", "", 404, ""},
        {http::verb::get, "/v1/preference/s/user/u/set?x=1#", "", 400, ""}, // '#' is not allowed in a target
        {http::verb::get, "/v1/preference/s/user/u/bad%zz", "", 400, ""},
        {http::verb::get, "http://host/v1/preference/s/user/u/set", "", 400, ""}, // not origin-form
        {http::verb::get, "*", "", 400, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
        const Response response = send(c.method, c.target, c.body);
        EXPECT_EQ(response.result_int(), c.status);
        EXPECT_EQ(response[http::field::allow], c.allow);
        // rfind with position 0 tests for a prefix. A v2 request answered with 400 carries results
        // and errors of the listing instead of an error text, so it is left out here; the 405 and
        // 404 answers under /v2/ are still checked.
        if (c.status >= 400 && !(c.status == 400 && c.target.rfind("/v2/", 0) == 0)) { // a v2 400 is a listing
            expectJsonError(response);
        }
    }
}

// Takes one key through its whole life over HTTP and ends by asking the store itself, so a 404
// that merely hid a value still stored would be noticed.
TEST_F(RouterTest, WriteReadAndRemoveOnePreference) {
    EXPECT_EQ(put("/v1/preference/s/user/u/k", "first").result_int(), 204);
    EXPECT_EQ(put("/v1/preference/s/user/u/k", "").result_int(), 204); // an empty value is still a value

    const Response read = send(http::verb::get, "/v1/preference/s/user/u/k");
    EXPECT_EQ(read.result_int(), 200);
    EXPECT_EQ(read[http::field::content_type], "application/json");
    // Both sides are parsed before comparing, so spacing in the serialized body does not matter.
    EXPECT_EQ(json::parse(read.body()), json::parse(R"({"value":""})"));

    EXPECT_EQ(send(http::verb::delete_, "/v1/preference/s/user/u/k").result_int(), 204);
    EXPECT_EQ(send(http::verb::get, "/v1/preference/s/user/u/k").result_int(), 404);
    EXPECT_FALSE(m_store.get("s", "u", "k"));
}

// The path must be split at its literal slashes before anything is decoded. For x%2Fuser%2Fy this
// gives the single scope "x/user/y"; decoding first would give extra segments and another route.
// Decoded dots are plain text too: "%2E%2E" is a key named "..", not a step up the path.
TEST_F(RouterTest, DecodesEachSegmentOnItsOwn) {
    struct Case {
        std::string target;
        std::string scope, user, key;
    };
    const std::vector<Case> cases = {
        {"/v1/preference/s/user/u/a%2Fb", "s", "u", "a/b"},
        {"/v1/preference/s/user/u/%2E%2E", "s", "u", ".."},
        {"/v1/preference/s/user/u/%2E%2E%2F%2E%2E%2Fother", "s", "u", "../../other"},
        {"/v1/preference/s/user/a%2Fb/k", "s", "a/b", "k"},
        {"/v1/preference/x%2Fuser%2Fy/user/u/k", "x/user/y", "u", "k"},
        {"/v1/preference//user/u/k", "", "u", "k"}, // empty scope and user are names like any other
        {"/v1/preference/s/user//k", "s", "", "k"},
        {"/v1/preference/s/user/u/caf%C3%A9%20au%20lait", "s", "u", "caf\xC3\xA9 au lait"},
        {"/v1/preference/s/user/u/k%3Fq%23f?ignored=1", "s", "u", "k?q#f"},
        {"/v1/preference/s/user/u/%00", "s", "u", std::string(1, '\0')},
    };
    // A new store for each row lets the size check prove that the write created exactly one
    // preference, under the expected scope and user and nowhere else.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        PreferenceStore store;
        const Router router(store, m_catalog, RouterOptions{});
        ASSERT_EQ(router.handle(makeRequest(http::verb::put, c.target, R"({"value":"v"})")).result_int(), 204);
        EXPECT_EQ(store.get(c.scope, c.user, c.key), "v");
        EXPECT_EQ(store.userPreferences(c.scope, c.user).size(), 1U);
    }
}

// Decoding the percent signs is not enough: the resulting bytes must be valid UTF-8. %FF never
// occurs in UTF-8, and %E2%82 is a three-byte sequence cut off after two. The last target puts the
// bad byte in the scope of a listing, so the rule is not limited to keys or to v1.
TEST_F(RouterTest, RefusesSegmentsThatAreNotUtf8) {
    for (const char* target : {"/v1/preference/s/user/u/%FF", "/v1/preference/s/user/u/%C0%AF", // overlong '/'
                               "/v1/preference/s/user/u/%ED%A0%80",                             // surrogate
                               "/v1/preference/s/user/u/%E2%82", "/v2/preferences/%80/user/u"}) {
        SCOPED_TRACE(target);
        const Response response = send(http::verb::get, target);
        EXPECT_EQ(response.result_int(), 400);
        expectJsonError(response);
    }
}

// A write needs a JSON object with a string member named exactly "value". Other members are
// ignored, and whitespace around the tokens is allowed, but text after the object is not.
TEST_F(RouterTest, RefusesBadWriteBodies) {
    struct Case {
        std::string body;
        unsigned status;
    };
    // The rows answered with 204 must stay last. They store the key that each 400 row expects to
    // be absent, so a refused body placed after them would fail the check on the store.
    const std::vector<Case> cases = {
        {"", 400},
        {"not json", 400},
        {R"({"value":"x")", 400},
        {R"(["value","x"])", 400},
        {R"("x")", 400},
        {"{}", 400},
        {R"({"Value":"x"})", 400},
        {R"({"value":3})", 400},
        {R"({"value":null})", 400},
        {R"({"value":{"nested":"x"}})", 400},
        {R"({"value":"x"} trailing)", 400},
        {R"({"value":"\ud800"})", 400}, // a lone surrogate is not a text
        {R"({"value":"x","other":1})", 204},
        {R"( {"value" : "x"} )", 204},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const Response response = send(http::verb::put, "/v1/preference/s/user/u/k", c.body);
        EXPECT_EQ(response.result_int(), c.status);
        if (c.status == 400) {
            expectJsonError(response);
            EXPECT_FALSE(m_store.get("s", "u", "k"));
        }
    }
}

// The limit is inclusive. {"value":"1234"} is 10 bytes up to the value, 4 for the value and 2 to
// close, which makes 16 and passes; one more digit makes 17 and is answered with 413.
TEST_F(RouterTest, RefusesBodiesOverTheLimit) {
    RouterOptions options;
    options.maxBodyBytes = 16;
    const Router router(m_store, m_catalog, options);
    EXPECT_EQ(
        router.handle(makeRequest(http::verb::put, "/v1/preference/s/user/u/k", R"({"value":"1234"})")).result_int(),
        204); // exactly 16 bytes
    const Response response =
        router.handle(makeRequest(http::verb::put, "/v1/preference/s/user/u/k", R"({"value":"12345"})"));
    EXPECT_EQ(response.result_int(), 413);
    expectJsonError(response);
    // The earlier value is still there, so the refused write did not replace it.
    EXPECT_EQ(m_store.get("s", "u", "k"), "1234");
}

// A listing reports what the user has stored in the scope as results, declared or not, and each
// declared setting without a value as an error with its default. One missing setting is enough for
// status 400, although the body is still the full listing.
TEST_F(RouterTest, ListsValuesAndUnsetDeclaredSettings) {
    m_store.set("scopeA", "u", "theme", "blue");
    m_store.set("scopeA", "u", "undeclared", "x");
    m_store.set("scopeA", "other", "fontSize", "99"); // another user's value changes nothing
    m_store.set("scopeB", "u", "fontSize", "99");     // nor does the same user's in another scope

    const Response response = send(http::verb::get, "/v2/preferences/scopeA/user/u");
    EXPECT_EQ(response.result_int(), 400); // declared settings are still unset
    EXPECT_EQ(response[http::field::content_type], "application/json");
    // Sorted by name; the scope's own declarations join the global ones.
    EXPECT_EQ(json::parse(response.body()), json::parse(R"({
        "results": [{"setting_name": "theme", "value": "blue"}, {"setting_name": "undeclared", "value": "x"}],
        "errors": [{"setting": {"name": "beta", "default": "off"}},
                   {"setting": {"name": "fontSize", "default": "12"}}]})"));

    // The scope overrides a global default of the same name.
    const Response other = send(http::verb::get, "/v2/preferences/scopeA/user/nobody");
    // This user has stored nothing, so all three names are missing. Sorted, they are beta,
    // fontSize and theme, which puts theme at index 2.
    EXPECT_EQ(json::parse(other.body()).at("errors").at(2),
              json::parse(R"({"setting":{"name":"theme","default":"dark"}})"));
}

// ScopeB has no declarations of its own, so the two global settings are all that it needs for a
// 200.
TEST_F(RouterTest, ListingIsOkOnceEveryDeclaredSettingIsSet) {
    m_store.set("scopeB", "u", "theme", "blue");
    m_store.set("scopeB", "u", "fontSize", "14");
    const Response response = send(http::verb::get, "/v2/preferences/scopeB/user/u");
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(json::parse(response.body()).at("errors"), json::array{});

    // With an empty catalog nothing can be missing, so a scope and user that were never written
    // get 200 and two empty lists, not 404.
    const SettingsCatalog nothingDeclared;
    const Router bare(m_store, nothingDeclared, RouterOptions{});
    const Response empty = bare.handle(makeRequest(http::verb::get, "/v2/preferences/none/user/none"));
    EXPECT_EQ(empty.result_int(), 200);
    EXPECT_EQ(json::parse(empty.body()), json::parse(R"({"results":[],"errors":[]})"));
}

// The scheme name may differ in case and be followed by several spaces, but the token itself must
// match in full: one character less, one more or another case is refused.
TEST(RouterTokenTest, RequiresTheConfiguredBearerToken) {
    PreferenceStore store;
    store.set("s", "u", "k", "v");
    const SettingsCatalog catalog;
    RouterOptions options;
    options.token = "s3cret-token";
    const Router router(store, catalog, options);

    struct Case {
        const char* authorization; // nullptr: no header
        unsigned status;
    };
    const std::vector<Case> cases = {
        {nullptr, 401},
        {"", 401},
        {"Bearer", 401},
        {"Bearer ", 401},
        {"Bearer s3cret-toke", 401},
        {"Bearer s3cret-token2", 401},
        {"Bearer S3CRET-TOKEN", 401},
        {"Basic s3cret-token", 401},
        {"Bearers3cret-token", 401},
        {"s3cret-token", 401},
        {"Bearer s3cret-token", 200},
        {"bearer s3cret-token", 200}, // the scheme name is case-insensitive
        {"Bearer   s3cret-token", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.authorization == nullptr ? "(none)" : c.authorization);
        // Reads a key that exists, so a 200 can only be had by passing the token check and a 401
        // cannot be confused with a missing preference.
        Request request = makeRequest(http::verb::get, "/v1/preference/s/user/u/k");
        if (c.authorization != nullptr) {
            request.set(http::field::authorization, c.authorization);
        }
        const Response response = router.handle(request);
        EXPECT_EQ(response.result_int(), c.status);
        if (c.status == 401) {
            EXPECT_EQ(response[http::field::www_authenticate], "Bearer");
            expectJsonError(response);
            // The refusal must repeat neither the configured token nor the similar one that was
            // sent; all the near misses in lower case contain this text.
            EXPECT_EQ(response.body().find("s3cret"), std::string::npos);
        }
    }

    // The token is checked before anything else, so a stranger learns nothing
    // about which paths exist.
    EXPECT_EQ(router.handle(makeRequest(http::verb::get, "/nothing")).result_int(), 401);
}

// A stop needs the token, the PUT method and no sign of coming from another site. Each row changes
// one of these, and the status tells which check refused it: 401, 405 or 403.
TEST(RouterShutdownTest, AStopIsAskedOnlyByPutWithTheTokenAndNotByAnotherSite) {
    PreferenceStore store;
    const SettingsCatalog catalog;
    // Declared before the options and the router because the callback keeps a reference to it; it
    // must outlive every call that may run the callback.
    int asked = 0;
    RouterOptions options;
    options.token = "s3cret-token";
    options.onShutdown = [&asked] { ++asked; };
    FaultSettings everyRequestFails;
    // With this rate a request open to faults would get a 503, so the statuses expected below also
    // show that the stop path is exempt.
    everyRequestFails.failureRate = 1.0;
    options.faults = std::make_shared<FaultInjector>(1, everyRequestFails);
    const Router router(store, catalog, options);

    struct Case {
        http::verb method;
        bool withToken;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
        // The running total after this row, not the calls of this row alone: the two accepted
        // requests give 1 and then 2, so moving or adding rows changes the later numbers.
        int asked;
    };
    const std::vector<Case> cases = {
        {http::verb::put, false, {}, 401, 0},
        {http::verb::get, true, {}, 405, 0},
        {http::verb::delete_, true, {}, 405, 0},
        // What another site's page can send without asking first.
        {http::verb::post, true, {}, 405, 0},
        {http::verb::put, true, {{"Sec-Fetch-Site", "cross-site"}}, 403, 0},
        {http::verb::put, true, {{"Sec-Fetch-Site", "same-site"}}, 403, 0},
        {http::verb::put, true, {{"Origin", "http://evil.example"}}, 403, 0},
        {http::verb::put, true, {{"Origin", "null"}}, 403, 0},
        {http::verb::put, true, {}, 202, 1},
        {http::verb::put, true, {{"Origin", "http://127.0.0.1:8080"}, {"Sec-Fetch-Site", "same-origin"}}, 202, 2},
    };
    for (const Case& c : cases) {
        // Only the first header is named in the trace, so the last row appears by its Origin.
        SCOPED_TRACE(std::string(http::to_string(c.method)) + (c.withToken ? " with the token" : " without") +
                     (c.headers.empty() ? "" : ", " + c.headers.front().first + ": " + c.headers.front().second));
        Request request = makeRequest(c.method, "/_emulator/shutdown");
        // The last row's Origin names this same host and port, which is what makes it count as the
        // same site.
        request.set(http::field::host, "127.0.0.1:8080");
        if (c.withToken) {
            request.set(http::field::authorization, "Bearer s3cret-token");
        }
        for (const auto& [name, value] : c.headers) {
            request.set(name, value);
        }
        // Not a service resource: faults never take it.
        const Answer answer = router.answer(request);
        EXPECT_EQ(answer.response.result_int(), c.status);
        EXPECT_EQ(asked, c.asked);
    }

    // Without a way to stop, the path is like any other unknown one.
    const Router withoutStop(store, catalog, RouterOptions{});
    EXPECT_EQ(withoutStop.handle(makeRequest(http::verb::put, "/_emulator/shutdown")).result_int(), 404);
}

// Listening on loopback, the router answers only requests addressed to this
// machine by name or address; elsewhere any name is fine.
TEST(RouterHostTest, OnLoopbackEveryPathRefusesOtherHostNames) {
    PreferenceStore store;
    const SettingsCatalog catalog;
    // Both routers below add to this counter, so it must still be 0 when the loopback router has
    // refused everything and reach 1 only through the other one.
    int asked = 0;
    RouterOptions onLoopback;
    // Setting this list turns the host check on and adds a name to the loopback ones accepted
    // anyway. The other router leaves it unset and takes any Host.
    onLoopback.hostNames = std::vector<std::string>{"prefs.test"};
    onLoopback.onShutdown = [&asked] { ++asked; };
    const Router router(store, catalog, onLoopback);
    RouterOptions elsewhere;
    elsewhere.onShutdown = [&asked] { ++asked; };
    const Router anyName(store, catalog, elsewhere);

    // A null host sends no Host header at all, while "" sends an empty one. The two differ: the
    // first is served and the second refused.
    const auto send = [](const Router& to, http::verb method, const std::string& target, const char* host) {
        Request request = makeRequest(method, target, method == http::verb::put ? R"({"value":"v"})" : "");
        if (host != nullptr) {
            request.set(http::field::host, host);
        }
        return to.handle(request).result_int();
    };
    const std::string key = "/v1/preference/app/user/u/k";
    // Names are compared without regard to case and a port is allowed. The vector type is spelled
    // out because a braced list mixing string literals with nullptr has no type that could be
    // deduced.
    for (const char* host :
         std::vector<const char*>{"127.0.0.1:8080", "[::1]:8080", "localhost:8080", "PREFS.test", nullptr}) {
        SCOPED_TRACE(host == nullptr ? "(no Host)" : host);
        EXPECT_EQ(send(router, http::verb::put, key, host), 204);
        EXPECT_EQ(send(router, http::verb::get, key, host), 200);
    }
    // Removes what the accepted hosts wrote; otherwise the check after the next loop would find
    // that value instead of proving that the refused writes stored nothing.
    store.clear();
    for (const char* host : {"evil.example", "evil.example:8080", "localhost.evil", "user@127.0.0.1", ""}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(send(router, http::verb::put, key, host), 403);
        EXPECT_EQ(send(router, http::verb::get, key, host), 403);
        EXPECT_EQ(send(router, http::verb::get, "/v2/preferences/app/user/u", host), 403);
        EXPECT_EQ(send(router, http::verb::put, "/_emulator/shutdown", host), 403);
    }
    EXPECT_FALSE(store.get("app", "u", "k"));
    EXPECT_EQ(asked, 0);

    EXPECT_EQ(send(anyName, http::verb::put, key, "prefs-emulator"), 204);
    // Returns 200 because the line before has just stored this key, under a different host name.
    EXPECT_EQ(send(anyName, http::verb::get, key, "evil.example"), 200);
    EXPECT_EQ(send(anyName, http::verb::put, "/_emulator/shutdown", "prefs-emulator:8080"), 202);
    EXPECT_EQ(asked, 1);
}

// A router whose every service request fails by chance, behind a token and a
// small body limit: what comes before the faults is refused as ever, and a
// request that a fault takes never reaches the store.
TEST(RouterFaultTest, DecidesFaultsAfterTheRefusalsAndBeforeTheStore) {
    PreferenceStore store;
    const SettingsCatalog catalog;
    RouterOptions options;
    options.token = "t0ken";
    options.maxBodyBytes = 32;
    FaultSettings everyRequestFails;
    everyRequestFails.failureRate = 1;
    options.faults = std::make_shared<FaultInjector>(1, everyRequestFails);
    const Router router(store, catalog, options);

    const std::string key = "/v1/preference/s/user/u/k";
    const std::string value = R"({"value":"v"})";
    struct Case {
        const char* name;
        http::verb method;
        std::string target;
        std::string body;
        bool withToken;
        // An instruction takes the place of the chance: "none" lets a request through although
        // every other one fails, "status=500" replaces the 503, and "drop" leaves no response to
        // check. One that cannot be read, such as "status=5O3" with a letter O, or a second one
        // beside the first, is a 400.
        std::vector<std::string> instructions; // one X-Emulator-Fault header each
        unsigned status;                       // 0: dropped
    };
    const std::vector<Case> cases = {
        {"no token", http::verb::put, key, value, false, {}, 401},
        {"no token, with an instruction", http::verb::put, key, value, false, {"drop"}, 401},
        {"no token, with a malformed instruction", http::verb::put, key, value, false, {"explode"}, 401},
        {"body over the limit", http::verb::put, key, std::string(33, ' '), true, {}, 413},
        {"unknown path", http::verb::get, "/elsewhere", "", true, {}, 404},
        {"unknown path, with an instruction", http::verb::get, "/elsewhere", "", true, {"status=500"}, 404},
        {"malformed target", http::verb::get, key + "%zz", "", true, {}, 400},
        {"write", http::verb::put, key, value, true, {}, 503},
        {"listing", http::verb::get, "/v2/preferences/s/user/u", "", true, {}, 503},
        {"method not allowed", http::verb::post, key, value, true, {}, 503},
        {"malformed instruction", http::verb::put, key, value, true, {"status=5O3"}, 400},
        {"two instructions", http::verb::put, key, value, true, {"none", "none"}, 400},
        {"instruction to fail", http::verb::put, key, value, true, {"status=500"}, 500},
        {"instruction to drop", http::verb::put, key, value, true, {"drop"}, 0},
        {"instruction to serve", http::verb::put, key, value, true, {"none"}, 204},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts without the key, so finding it afterwards can only come from that row's
        // own request.
        store.erase("s", "u", "k");
        Request request = makeRequest(c.method, c.target, c.body);
        if (c.withToken) {
            request.set(http::field::authorization, "Bearer t0ken");
        }
        for (const std::string& instruction : c.instructions) {
            // insert() adds a further field of the same name where set() would replace it, so the
            // row with two instructions really sends two headers.
            request.insert(FaultInjector::headerName, instruction);
        }
        const Answer answer = router.answer(request);
        if (c.status == 0) {
            EXPECT_EQ(answer.fault.outcome, Fault::Outcome::Drop);
        } else {
            EXPECT_NE(answer.fault.outcome, Fault::Outcome::Drop);
            EXPECT_EQ(answer.response.result_int(), c.status);
            if (c.status >= 400) {
                expectJsonError(answer.response);
            }
        }
        // Checked for every row, dropped ones included: the key exists exactly when the write was
        // answered with 204.
        EXPECT_EQ(store.get("s", "u", "k").has_value(), c.status == 204);
    }
    // Without faults the same router serves the write.
    Request request = makeRequest(http::verb::put, key, value);
    request.set(http::field::authorization, "Bearer t0ken");
    // handle() leaves the configured faults out, so this succeeds although answer() gave 503 for
    // the same write.
    EXPECT_EQ(router.handle(request).result_int(), 204);
}

// Sends one request again and again with a different instruction. set() replaces the header each
// time, so each answer reflects a single instruction.
TEST(RouterFaultTest, InjectedFailuresSayTheyWereInjected) {
    PreferenceStore store;
    const SettingsCatalog catalog;
    RouterOptions options;
    options.faults = std::make_shared<FaultInjector>(1);
    const Router router(store, catalog, options);

    Request request = makeRequest(http::verb::get, "/v1/preference/s/user/u/k");
    request.insert(FaultInjector::headerName, "status=503; retry-after=2");
    Answer answer = router.answer(request);
    EXPECT_EQ(answer.response.result_int(), 503);
    EXPECT_EQ(answer.response[http::field::retry_after], "2");
    EXPECT_TRUE(answer.response.keep_alive()); // the connection goes on as after any answer
    EXPECT_THAT(json::parse(answer.response.body()).at("error").as_string().c_str(), HasSubstr("injected"));

    request.set(FaultInjector::headerName, "status=460"); // a code without a standard reason phrase
    answer = router.answer(request);
    EXPECT_EQ(answer.response.result_int(), 460);
    EXPECT_EQ(answer.response.reason(), "Injected Failure");
    // Retry-After appears only when the instruction asks for it; this one did not, and nothing is
    // left over from the answer before.
    EXPECT_EQ(answer.response.count(http::field::retry_after), 0U);

    // An instruction is taken whole or not at all: the valid status=503 is not applied when its
    // second part is wrong.
    request.set(FaultInjector::headerName, "status=503; retry-after=two");
    answer = router.answer(request);
    EXPECT_EQ(answer.response.result_int(), 400);
    EXPECT_THAT(std::string(answer.response.body()),
                HasSubstr("X-Emulator-Fault: retry-after must be a whole number from 0 to 86400, not 'two'"));

    // A header may hold bytes that are not UTF-8; the message quoting them
    // is still JSON.
    request.set(FaultInjector::headerName, "status=\xFF");
    answer = router.answer(request);
    EXPECT_EQ(answer.response.result_int(), 400);
    // These three bytes are U+FFFD, the replacement character, which stands in the message where
    // the byte FF was quoted.
    EXPECT_THAT(json::parse(answer.response.body()).at("error").as_string().c_str(), HasSubstr("\xEF\xBF\xBD"));
}

// Covers a difference in the last byte, a prefix on either side, and empty texts.
TEST(ConstantTimeEqualsTest, ComparesWholeTexts) {
    EXPECT_TRUE(constantTimeEquals("", ""));
    EXPECT_TRUE(constantTimeEquals("abc", "abc"));
    EXPECT_FALSE(constantTimeEquals("abc", "abd"));
    EXPECT_FALSE(constantTimeEquals("ab", "abc"));
    EXPECT_FALSE(constantTimeEquals("abcd", "abc"));
    EXPECT_FALSE(constantTimeEquals("", "abc"));
    EXPECT_FALSE(constantTimeEquals("abc", ""));
    // The explicit length keeps the NUL as a third byte. A plain literal would end at it, become
    // "ab" and compare equal.
    EXPECT_FALSE(constantTimeEquals(std::string("ab\0", 3), "ab"));
}

// Reads waiting to be sent hold at most their budget together, however many
// clients ask for them and read slowly; one larger than all of it is still
// sent, alone.
TEST(RouterBudgetTest, ReadsWaitingToBeSentStayWithinTheirBudget) {
    PreferenceStore store;
    const SettingsCatalog catalog;
    store.set("s", "u", "a", std::string(400, 'a'));
    RouterOptions options;
    // Each read of "a" holds at least its 400 bytes. Two fit into 1000, while a third would need
    // 1200 or more and is told to try again.
    options.answerBudgetBytes = 1000;
    const Router router(store, catalog, std::move(options));
    const auto get = [&router](const std::string& target) {
        return router.answer(Request{http::verb::get, target, 11});
    };
    const std::string value = "/v1/preference/s/user/u/a";
    const std::string listing = "/v2/preferences/s/user/u";

    Answer first = get(value);
    Answer second = get(value);
    EXPECT_EQ(first.response.result_int(), 200);
    EXPECT_EQ(second.response.result_int(), 200);
    const Answer refused = get(value);
    EXPECT_EQ(refused.response.result_int(), 503);
    EXPECT_EQ(refused.response[http::field::retry_after], "1");
    expectJsonError(refused.response);
    first.heldMemory.reset(); // sent
    Answer third = get(value);
    EXPECT_EQ(third.response.result_int(), 200);

    store.set("s", "u", "b", std::string(2000, 'b'));
    // The listing now carries both values, at least 2400 bytes, so it can never fit beside others.
    // It has to wait until nothing else is held, and then goes out although it exceeds the budget.
    EXPECT_EQ(get(listing).response.result_int(), 503) << "larger than the budget, and others are held";
    second.heldMemory.reset();
    third.heldMemory.reset();
    Answer alone = get(listing);
    EXPECT_EQ(alone.response.result_int(), 200);
    EXPECT_GT(alone.response.body().size(), 2000U);
    EXPECT_EQ(get(value).response.result_int(), 503) << "nothing beside the one larger than the budget";
    alone.heldMemory.reset();
    // Once the large answer is released its whole share is free again, so an ordinary read
    // succeeds.
    EXPECT_EQ(get(value).response.result_int(), 200);
}

} // namespace
} // namespace BrisvaneEmulator
