/*
 * Drives the router and its inspector in-process, with no sockets: a test builds a request, hands
 * it to Router::answer and checks the Answer that comes back. The main fixture keeps hold of the
 * store, journal and fault injector that the router and inspector use, so a test can set up state
 * beforehand or look at the effects of a request afterwards. The router itself records nothing in
 * the journal here, so tests that list requests first put entries in themselves. Tests that need
 * other limits, or no inspector, build their own router.
 */
#include "InspectorAssets.h"
#include "Router.h"

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace BrisvaneEmulator {
namespace {
namespace http = boost::beast::http;
namespace json = boost::json;
using ::testing::HasSubstr;

// Builds the value of an Authorization header for HTTP Basic from "user:password". The text is
// encoded just as given, so callers can also pass malformed credentials, such as one without a
// colon.
std::string basic(const std::string& userAndPassword) {
    namespace base64 = boost::beast::detail::base64;
    // The encoder writes into raw memory without checking for room, so the string is first sized
    // for the padded result: 14 bytes make five groups of four, 20 characters.
    std::string encoded(base64::encoded_size(userAndPassword.size()), '\0');
    // encode returns how many characters it wrote, and the string is cut to that so that no filler
    // zeros end up in the header.
    encoded.resize(base64::encode(encoded.data(), userAndPassword.data(), userAndPassword.size()));
    return "Basic " + encoded;
}

// A router with the inspector in front of a store, a catalog that declares
// a global setting and one scope's own, and fault injection.
class InspectorTest : public ::testing::Test {
protected:
    // The members' own initializers have run before this body, so the journal and injector already
    // exist. Both are passed on as shared pointers, and the injector goes to the inspector and the
    // router alike: a change made through the inspector's API therefore alters how the router
    // answers service requests. The token is given to the router alone, which still has to guard
    // the inspector's routes with it.
    explicit InspectorTest(std::optional<std::string> token = std::nullopt) {
        InspectorOptions inspector;
        inspector.journal = m_journal;
        inspector.faults = m_faults;
        inspector.hostNames = {"prefs.test"};
        RouterOptions options;
        options.token = std::move(token);
        options.faults = m_faults;
        options.inspector = std::make_shared<const Inspector>(m_store, m_catalog, std::move(inspector));
        m_router = std::make_unique<Router>(m_store, m_catalog, std::move(options));
    }

    // The Host is a loopback address because the inspector refuses names it does not know; tests
    // about Host build their requests by hand. An authorization of nullptr leaves that header out,
    // which differs from sending an empty one.
    Answer send(http::verb method, const std::string& target, const std::string& body = {},
                const char* authorization = nullptr) const {
        Request request{method, target, 11};
        request.set(http::field::host, "127.0.0.1:8080");
        if (authorization != nullptr) {
            request.set(http::field::authorization, authorization);
        }
        request.body() = body;
        // Has to follow the assignment of the body, since it derives Content-Length from it.
        request.prepare_payload();
        return m_router->answer(request);
    }

    // Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a
    // function that returns one. After a wrong status it still goes on to parse, and a body that
    // is not JSON then throws, which also fails the test.
    json::value getJson(const std::string& target) const {
        const Answer answer = send(http::verb::get, target);
        EXPECT_EQ(answer.response.result_int(), 200) << answer.response.body();
        EXPECT_EQ(answer.response[http::field::content_type], "application/json");
        return json::parse(answer.response.body());
    }

    // Tests change the store after the router has been built and expect the router to see it. It
    // is declared before m_router so that it is destroyed after it.
    PreferenceStore m_store;
    // The first argument holds the defaults for every scope, the second those of single scopes.
    // Merged, "app" declares language=en and theme=light, while a scope not named here declares
    // only the language.
    SettingsCatalog m_catalog{{{"language", "en"}},
                              {{"declared-only", {{"beta", "off"}}}, {"app", {{"theme", "light"}}}}};
    // Room for ten entries. A test that records more than that loses its oldest ones and can no
    // longer match entries by position.
    std::shared_ptr<RequestJournal> m_journal = std::make_shared<RequestJournal>(10);
    // The argument is the seed, which the faults API reports back as "seed": 1. The tests do not
    // rely on the sequence it gives: they use a failure rate of 1 or ask for a fault by header.
    std::shared_ptr<FaultInjector> m_faults = std::make_shared<FaultInjector>(1);
    std::unique_ptr<Router> m_router;
};

TEST_F(InspectorTest, ServesThePageItsFilesAndNoOthers) {
    const Answer page = send(http::verb::get, "/_inspector/");
    ASSERT_EQ(page.response.result_int(), 200);
    EXPECT_EQ(page.response[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_THAT(std::string(page.response["Content-Security-Policy"]), HasSubstr("script-src 'self'"));
    EXPECT_EQ(page.response["X-Frame-Options"], "DENY");
    EXPECT_EQ(page.response["X-Content-Type-Options"], "nosniff");
    // Looking at the inspector must not fill the journal it displays, so its answers are marked as
    // not to be recorded.
    EXPECT_FALSE(page.recorded);

    // Runs over the asset table itself, so an asset added there is covered without a change here.
    for (const InspectorAsset& asset : inspectorAssets()) {
        SCOPED_TRACE(std::string(asset.name));
        const Answer answer = send(http::verb::get, "/_inspector/" + std::string(asset.name));
        EXPECT_EQ(answer.response.result_int(), 200);
        EXPECT_EQ(answer.response[http::field::content_type], asset.contentType);
        EXPECT_EQ(answer.response.body(), asset.content);
    }

    // Browsers resolve relative links against the last slash: from /_inspector the name
    // inspector.js would lead to /inspector.js, from /_inspector/ to a path beneath it.
    const Answer bare = send(http::verb::get, "/_inspector");
    EXPECT_EQ(bare.response.result_int(), 308);
    EXPECT_EQ(bare.response[http::field::location], "/_inspector/");
    EXPECT_EQ(send(http::verb::get, "/_inspector/missing.js").response.result_int(), 404);
    // An encoded slash must not turn a file name into a path that climbs out of the inspector's
    // directory.
    EXPECT_EQ(send(http::verb::get, "/_inspector/..%2Findex.html").response.result_int(), 404);
    EXPECT_EQ(send(http::verb::get, "/_inspector/api/nothing").response.result_int(), 404);
    EXPECT_EQ(send(http::verb::post, "/_inspector/").response.result_int(), 405);
    // Changes take PUT or DELETE, which another site's page cannot send here.
    EXPECT_EQ(send(http::verb::post, "/_inspector/api/preferences").response.result_int(), 405);
    EXPECT_EQ(send(http::verb::post, "/_inspector/api/faults", R"({"enabled":false})").response.result_int(), 405);
}

TEST_F(InspectorTest, AnswersOnlyRequestsAddressedToThisMachine) {
    struct Case {
        const char* host; // nullptr: no Host header
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:8080", 200},
        {"127.0.0.1", 200},
        {"[::1]:8080", 200},
        {"10.1.2.3:80", 200},
        {"localhost:8080", 200},
        {"LocalHost", 200},
        {"prefs.test:8080", 200},
        {nullptr, 200},
        {"evil.example", 403},
        {"localhost.evil", 403},
        {"127.0.0.1.evil.test", 403},
        {"user@127.0.0.1", 403},
        {"", 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host == nullptr ? "(none)" : c.host);
        Request request{http::verb::get, "/_inspector/api/preferences", 11};
        if (c.host != nullptr) {
            request.set(http::field::host, c.host);
        }
        EXPECT_EQ(m_router->answer(request).response.result_int(), c.status);
    }
    // The service's own paths are not the inspector's to guard.
    Request service{http::verb::get, "/v1/preference/app/user/u/k", 11};
    service.set(http::field::host, "evil.example");
    // 404 shows that the request got as far as the lookup, where nothing is stored under k; the
    // inspector's check would have answered 403.
    EXPECT_EQ(m_router->answer(service).response.result_int(), 404);
}

// GoogleTest creates fixtures with their default constructor, so a router with a token needs a
// fixture class of its own that passes the token on.
class InspectorTokenTest : public InspectorTest {
protected:
    InspectorTokenTest() : InspectorTest("s3cret") {}
};

TEST_F(InspectorTokenTest, EveryRouteTakesTheTokenAsBearerOrAsABrowsersPassword) {
    const std::string rightPassword = basic("anyone:s3cret");
    const std::string noUserName = basic(":s3cret");
    const std::string wrongPassword = basic("anyone:s3cre");
    // The token stands before the colon and the password is empty, so a check that looked at the
    // whole text or at the user name would wrongly accept it.
    const std::string tokenAsUserName = basic("s3cret:");
    const std::string noColon = basic("s3cret");
    std::string unpadded = basic("someone:s3cret"); // 14 bytes: the last group is partial
    // 14 bytes leave two over after four groups of three, so the encoding ends in a single '=',
    // which is cut off here. The length matters: a text of 15 bytes has no padding, find would
    // return npos and erase would throw.
    unpadded.erase(unpadded.find('='));
    struct Case {
        const char* authorization;
        unsigned status;
    };
    // The cases point into the strings above, which therefore must outlive the table and stay
    // unchanged from here on.
    const std::vector<Case> cases = {
        {nullptr, 401},
        {"Bearer s3cret", 200},
        {rightPassword.c_str(), 200},
        {noUserName.c_str(), 200},
        {wrongPassword.c_str(), 401},
        {tokenAsUserName.c_str(), 401},
        {noColon.c_str(), 401},
        {unpadded.c_str(), 200},
        {"Basic QUJDRUZH", 401},
        {"Basic QUJDRUZHS", 401}, // a partial group longer than any could be
        {"Basic ###", 401},
        {"Basic", 401},
    };
    // One target of each kind, the page, a file and the API, so that no kind of route can skip the
    // check.
    for (const char* target : {"/_inspector/", "/_inspector/inspector.js", "/_inspector/api/requests"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(target) + " with " + (c.authorization ? c.authorization : "(none)"));
            const Answer answer = send(http::verb::get, target, {}, c.authorization);
            EXPECT_EQ(answer.response.result_int(), c.status);
            if (c.status == 401) {
                // What makes a browser ask its user for the credentials.
                EXPECT_EQ(answer.response[http::field::www_authenticate],
                          R"(Basic realm="brisvane-prefs-emulator inspector", charset="UTF-8")");
                EXPECT_FALSE(answer.recorded);
            }
        }
    }
    // The service itself still takes Bearer tokens only.
    EXPECT_EQ(send(http::verb::get, "/v1/preference/app/user/u/k", {}, rightPassword.c_str()).response.result_int(),
              401);
    // 404 and not 401: the token was accepted and the lookup found nothing stored.
    EXPECT_EQ(send(http::verb::get, "/v1/preference/app/user/u/k", {}, "Bearer s3cret").response.result_int(), 404);
}

TEST_F(InspectorTest, ShowsEachUsersSettingsMergedWithTheDeclaredDefaults) {
    // Markup in a value has to come through the API as plain text, neither escaped for HTML nor
    // altered.
    m_store.set("app", "alice", "theme", "<script>alert(1)</script>");
    m_store.set("app", "alice", "extra", "1");
    m_store.set("app", "bob", "language", "fr");
    m_store.set("other app", "carol/x", "k", "v");

    // Comparing JSON ignores the order of an object's members but not that of arrays, so this also
    // fixes the order of scopes, users and settings by name. Bob stored only language=fr: his
    // theme is filled in from the default with "stored" false, while "default" stays "en" beside
    // his own language. A name that nobody declared, such as alice's "extra", has a null default.
    // A declared scope is listed even without users.
    const json::value expected = json::parse(R"({
        "settings": {"language": "en"},
        "scopes": [
          {"scope": "app", "declared": {"language": "en", "theme": "light"}, "users": [
            {"user": "alice", "settings": [
              {"name": "extra", "value": "1", "default": null, "stored": true},
              {"name": "language", "value": "en", "default": "en", "stored": false},
              {"name": "theme", "value": "<script>alert(1)</script>", "default": "light", "stored": true}]},
            {"user": "bob", "settings": [
              {"name": "language", "value": "fr", "default": "en", "stored": true},
              {"name": "theme", "value": "light", "default": "light", "stored": false}]}]},
          {"scope": "declared-only", "declared": {"beta": "off", "language": "en"}, "users": []},
          {"scope": "other app", "declared": {"language": "en"}, "users": [
            {"user": "carol/x", "settings": [
              {"name": "k", "value": "v", "default": null, "stored": true},
              {"name": "language", "value": "en", "default": "en", "stored": false}]}]}]})");
    EXPECT_EQ(getJson("/_inspector/api/preferences"), expected);
}

TEST_F(InspectorTest, ClearsOneUserOrEverything) {
    m_store.set("app", "alice", "a", "1");
    m_store.set("app", "alice", "b", "2");
    m_store.set("app", "bob/x", "a", "1");
    m_store.set("other", "alice", "a", "1");

    const Answer one = send(http::verb::delete_, "/_inspector/api/preferences/app/alice");
    EXPECT_EQ(one.response.result_int(), 200);
    EXPECT_EQ(json::parse(one.response.body()), json::parse(R"({"removed":2})"));
    EXPECT_TRUE(m_store.userPreferences("app", "alice").empty());
    // Same user name, different scope: clearing app/alice must leave this entry alone.
    EXPECT_EQ(m_store.get("other", "alice", "a"), "1");

    // Segments are decoded one by one, as the service's are.
    EXPECT_EQ(json::parse(send(http::verb::delete_, "/_inspector/api/preferences/app/bob%2Fx").response.body()),
              json::parse(R"({"removed":1})"));
    EXPECT_EQ(json::parse(send(http::verb::delete_, "/_inspector/api/preferences/app/nobody").response.body()),
              json::parse(R"({"removed":0})"));

    // Of the four settings stored at the start, two went with alice and one with bob/x, so a
    // single one is left to count.
    const Answer all = send(http::verb::delete_, "/_inspector/api/preferences");
    EXPECT_EQ(json::parse(all.response.body()), json::parse(R"({"removed":1})"));
    EXPECT_TRUE(m_store.snapshot().empty());
}

TEST_F(InspectorTest, TurnsFaultsOffAndOnAndChangesThem) {
    const auto put = [this](const std::string& body) { return send(http::verb::put, "/_inspector/api/faults", body); };
    // Nothing is stored under k, so 404 means that no fault fired, and another status is the
    // fault's own.
    const auto serviceStatus = [this](const char* instruction) {
        Request request{http::verb::get, "/v1/preference/app/user/u/k", 11};
        if (instruction != nullptr) {
            request.set(FaultInjector::headerName, instruction);
        }
        return m_router->answer(request).response.result_int();
    };

    // With a rate of 1 each request fails, whatever the random numbers are, which makes the
    // statuses below certain.
    Answer changed = put(R"({"failureRate": 1, "status": 429, "retryAfterSeconds": 3, "latency": "5-9"})");
    ASSERT_EQ(changed.response.result_int(), 200) << changed.response.body();
    const json::value state = json::parse(changed.response.body());
    EXPECT_EQ(state.at("enabled"), true);
    EXPECT_EQ(state.at("status"), 429);
    EXPECT_EQ(state.at("retryAfterSeconds"), 3);
    EXPECT_EQ(state.at("latency"), "5-9");
    // The answer to a change is the full state, including what the body did not mention, and
    // equals what a GET returns.
    EXPECT_EQ(state.at("seed"), 1);
    EXPECT_EQ(getJson("/_inspector/api/faults"), state);
    EXPECT_EQ(serviceStatus(nullptr), 429);

    // Off means no fault at all, not even one a request asks for.
    ASSERT_EQ(put(R"({"enabled": false})").response.result_int(), 200);
    EXPECT_EQ(serviceStatus(nullptr), 404);
    EXPECT_EQ(serviceStatus("status=500"), 404);
    EXPECT_EQ(getJson("/_inspector/api/faults").at("failureRate"), 1.0); // kept for when it is on again
    // Fields left out keep their values, so the rate of 1 and status 429 still apply, whereas an
    // explicit null removes retryAfterSeconds. Latency is taken as a number as well as a range in
    // text.
    ASSERT_EQ(put(R"({"enabled": true, "retryAfterSeconds": null, "latency": 0})").response.result_int(), 200);
    EXPECT_EQ(serviceStatus(nullptr), 429);
    EXPECT_EQ(m_faults->settings().retryAfterSeconds, std::nullopt);

    // A refused body must change nothing, not even through its valid part: {"failureRate": 0,
    // "unknown": 1} would otherwise leave the rate at 0. The dropRate case depends on this too, as
    // it is only invalid while the failure rate is still 1, giving 1.5 in all.
    const FaultSettings before = m_faults->settings();
    for (const char* body : {R"({"failureRate": 1.5})", R"({"failureRate": "half"})", R"({"status": 200})",
                             R"({"status": 503.5})", R"({"dropRate": 0.5})", // with failures at 1, over 1 in all
                             R"({"latency": "9-5"})", R"({"latency": -1})", R"({"retryAfterSeconds": 86401})",
                             R"({"enabled": "yes"})", R"({"failureRate": 0, "unknown": 1})", "[]", "not json"}) {
        SCOPED_TRACE(body);
        const Answer refused = put(body);
        EXPECT_EQ(refused.response.result_int(), 400);
        EXPECT_TRUE(json::parse(refused.response.body()).at("error").is_string());
        EXPECT_EQ(m_faults->settings(), before);
    }
}

// Only the listing's own 400, which returns the declared defaults, is marked
// as the normal answer it is; any other 400, on that path or elsewhere, is not.
TEST_F(InspectorTest, MarksAListingWithDefaultsButNoOther400) {
    // Both settings declared for "app" are stored for this user, so the listing has no default to
    // add and is answered with 200.
    m_store.set("app", "full", "language", "de");
    m_store.set("app", "full", "theme", "dark");
    for (int i = 0; i < 100; ++i) { // a listing longer than the journal keeps
        m_store.set("app", "long", "key" + std::to_string(i), std::string(100, 'v'));
    }
    struct Case {
        const char* name;
        http::verb method;
        const char* target;
        const char* faultHeader; // nullptr: none
        const char* body;
        unsigned status;
        bool defaultsIncluded;
    };
    // The checks below find entries by their position in this table, and its nine cases fit the
    // journal's ten places. A tenth would still fit; an eleventh would push out the first. The
    // three marked cases differ from the other 400s only in where the answer came from, so the
    // status alone cannot decide the mark.
    const std::vector<Case> cases = {
        {"listing with defaults", http::verb::get, "/v2/preferences/app/user/nobody", nullptr, "", 400, true},
        {"cut listing with defaults", http::verb::get, "/v2/preferences/app/user/long", nullptr, "", 400, true},
        {"delayed listing with defaults", http::verb::get, "/v2/preferences/app/user/nobody", "latency=1", "", 400,
         true},
        {"complete listing", http::verb::get, "/v2/preferences/app/user/full", nullptr, "", 200, false},
        {"listing, malformed fault header", http::verb::get, "/v2/preferences/app/user/nobody", "status=200", "", 400,
         false},
        {"listing, injected 400", http::verb::get, "/v2/preferences/app/user/nobody", "status=400", "", 400, false},
        {"listing path, wrong method", http::verb::put, "/v2/preferences/app/user/nobody", nullptr, "", 405, false},
        {"write, body not JSON", http::verb::put, "/v1/preference/app/user/nobody/theme", nullptr, "{", 400, false},
        {"path segment not UTF-8", http::verb::get, "/v2/preferences/app/user/%FF", nullptr, "", 400, false},
    };
    for (const Case& c : cases) {
        Request request{c.method, c.target, 11};
        if (c.faultHeader != nullptr) {
            request.set(FaultInjector::headerName, c.faultHeader);
        }
        request.body() = c.body;
        request.prepare_payload();
        // Recorded as the server records what it answers.
        Answer answer = m_router->answer(request);
        RecordedRequest entry;
        entry.method = std::string(request.method_string());
        entry.target = std::string(request.target());
        entry.resource = std::move(answer.resource);
        // The flag is carried over from the answer, because the body kept below may be cut and
        // could not show whether defaults were in it.
        entry.defaultsIncluded = answer.defaultsIncluded;
        entry.status = answer.response.result_int();
        entry.response = RequestJournal::excerpt(answer.response.body());
        entry.fault = answer.fault.describe();
        m_journal->record(std::move(entry));
    }
    const json::array listed = getJson("/_inspector/api/requests").at("requests").as_array();
    // Also shows that fetching the list added no entry of its own.
    ASSERT_EQ(listed.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // With nine entries, case 0 is at index 8 and case 8 at index 0.
        const json::value& entry = listed[cases.size() - 1 - i]; // newest first
        SCOPED_TRACE(c.name);
        EXPECT_EQ(entry.at("status"), c.status);
        EXPECT_EQ(entry.at("defaultsIncluded"), c.defaultsIncluded);
    }
    // Second from the end in a list of newest first is the second case of the table, the long
    // listing; moving that case breaks this check.
    EXPECT_EQ(listed[cases.size() - 2].at("response").at("truncated"), true) << "the long listing was cut";
}

TEST_F(InspectorTest, RefusesMalformedRequestFilters) {
    // A status filter is a full code or a class such as "4xx", so "4x" is neither. %FF decodes to
    // a byte that is not valid UTF-8, and the message quoting it must still be valid JSON, or the
    // parse below throws.
    for (const char* query : {"status=4x", "status=600", "status=abc", "after=-1", "after=x", "colour=red", "after=%FF",
                              "%FF=1"}) { // the last two quoted in the message, as text
        SCOPED_TRACE(query);
        const Answer answer = send(http::verb::get, std::string("/_inspector/api/requests?") + query);
        EXPECT_EQ(answer.response.result_int(), 400);
        EXPECT_TRUE(json::parse(answer.response.body()).at("error").is_string());
    }
    const json::value listing = getJson("/_inspector/api/requests?status=4xx&scope=a%20b&user=u&after=0");
    EXPECT_EQ(listing.at("capacity"), 10);
    EXPECT_EQ(listing.at("recorded"), 0);
    EXPECT_TRUE(listing.at("requests").as_array().empty());
}

// A history too long for one answer comes in several, oldest first from
// after=, each newest first and within its bounds; and the lists waiting to
// go out together stay within their budget, whatever the number of readers.
TEST(InspectorPagingTest, ListsALongHistoryInBoundedAnswers) {
    PreferenceStore store;
    const SettingsCatalog catalog;
    InspectorOptions inspector;
    inspector.journal = std::make_shared<RequestJournal>(50);
    inspector.pageEntries = 4;
    inspector.pageBytes = 3000;
    inspector.listBudgetBytes = 50'000;
    // Sixty entries into a journal of fifty: the ten oldest drop out and ids 11 to 60 remain.
    for (int i = 0; i < 60; ++i) {
        RecordedRequest entry;
        entry.method = "PUT";
        // Every tenth one large: alone it fills more than an answer's bytes.
        entry.request = RequestJournal::excerpt(std::string(i % 10 == 0 ? 4000 : 10, '\xff'));
        // The entries have to be recorded before the options are moved into the Inspector below,
        // which may leave this journal pointer empty.
        inspector.journal->record(std::move(entry));
    }
    RouterOptions options;
    options.inspector = std::make_shared<const Inspector>(store, catalog, std::move(inspector));
    const Router router(store, catalog, std::move(options));
    const auto list = [&router](const std::string& query) {
        return router.answer(Request{http::verb::get, "/_inspector/api/requests" + query, 11});
    };

    std::vector<std::int64_t> seen;
    std::int64_t after = 0;
    // Pages forward by id: if an answer's newest id is 15, the next request asks for after=15 and
    // starts at 16. "more" turns false with the answer that reaches the newest entry.
    for (bool more = true; more;) {
        SCOPED_TRACE("after=" + std::to_string(after));
        const Answer answer = list("?after=" + std::to_string(after));
        ASSERT_EQ(answer.response.result_int(), 200);
        const json::object listing = json::parse(answer.response.body()).as_object();
        const json::array& entries = listing.at("requests").as_array();
        // Has to end the test, not just mark it failed: ids.front() below needs an element, and an
        // empty answer would never move "after" forward.
        ASSERT_FALSE(entries.empty());
        EXPECT_LE(entries.size(), 4U);
        // An entry larger than the byte limit is still sent, but alone, as otherwise paging could
        // never get past it. The extra 100 bytes allow for the members around the entries.
        EXPECT_TRUE(entries.size() == 1 || answer.response.body().size() <= 3000 + 100);
        std::vector<std::int64_t> ids;
        for (const json::value& entry : entries) {
            ids.push_back(entry.at("id").as_int64());
        }
        EXPECT_TRUE(std::is_sorted(ids.rbegin(), ids.rend())) << "each answer lists its entries newest first";
        // Each page is turned round so that "seen" grows oldest first across all pages and can be
        // compared with one rising sequence.
        seen.insert(seen.end(), ids.rbegin(), ids.rend());
        after = ids.front();
        more = listing.at("more").as_bool();
    }
    std::vector<std::int64_t> kept(50);
    std::iota(kept.begin(), kept.end(), 11);
    EXPECT_EQ(seen, kept) << "every entry kept, once, in order";

    // Answers not yet sent hold the budget; beyond it the list waits.
    std::vector<Answer> unsent;
    // The answers are kept in the vector because each holds its share of the budget for as long as
    // it lives. The loop ends at the first refusal, or after 20 answers if none comes, in which
    // case the check for 503 fails.
    for (int i = 0; i < 20 && (unsent.empty() || unsent.back().response.result_int() == 200); ++i) {
        unsent.push_back(list(""));
    }
    ASSERT_EQ(unsent.back().response.result_int(), 503);
    EXPECT_EQ(unsent.back().response[http::field::retry_after], "1");
    // At least three answers must have succeeded before the refusal, so that the budget does not
    // serve just one reader at a time.
    EXPECT_GE(unsent.size(), 4U);
    // Destroying the answers gives their share back, and the next list is served at once.
    unsent.clear();
    EXPECT_EQ(list("").response.result_int(), 200);
}

TEST(InspectorOffTest, WithoutTheInspectorItsPathsAreUnknown) {
    PreferenceStore store;
    const SettingsCatalog catalog;
    const Router router(store, catalog, RouterOptions{});
    const Answer answer = router.answer(Request{http::verb::get, "/_inspector/", 11});
    EXPECT_EQ(answer.response.result_int(), 404);
    // With no resource set, the path is treated as unknown and not as one of the service's
    // preference paths.
    EXPECT_FALSE(answer.resource);
}

} // namespace
} // namespace BrisvaneEmulator
