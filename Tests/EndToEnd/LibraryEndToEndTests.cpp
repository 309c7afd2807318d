// The client library over the real HTTP client against the local preferences
// service.

#include "EmulatorProcess.h"

#include <BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDK.h>
#include <Qelt/HTTPClient.h>
#include <TestSupport/LoopbackSocket.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace BrisvaneEndToEnd {
namespace {

using Qelt::BrisvaneUserPreferencesSDK::BrisvaneUserPreferencesSDKImpl;
using Qelt::BrisvaneUserPreferencesSDK::ErrorCode;
using Qelt::BrisvaneUserPreferencesSDK::SettingsMap;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

// The map's own pairs have a const key; copying them into plain pairs gives the matcher the same
// element type as the expected list.
std::vector<std::pair<std::string, std::string>> entries(const SettingsMap& settings) {
    return {settings.begin(), settings.end()};
}

// The lambda holds its own copy of the token, so the provider does not depend on the caller's
// argument. A nullopt makes a client that has no token to offer.
std::shared_ptr<Qelt::IHTTPClient> clientWithToken(const std::optional<std::string>& token) {
    Qelt::HTTPClientOptions options;
    options.setTokenProvider([token]() { return token; });
    return std::make_shared<Qelt::HTTPClient>(true, options);
}

class LibraryEndToEnd : public ::testing::Test {
protected:
    // A fresh directory for each test, so settings and state files of tests that run at the same
    // time cannot meet.
    TempDir m_dir;
};

TEST_F(LibraryEndToEnd, EachOperationRoundTripsThroughTheDefaultHttpClient) {
    const EmulatorProcess emulator;
    // No HTTP client is passed here, unlike in the token tests, so the library uses its default
    // one.
    const BrisvaneUserPreferencesSDKImpl client(emulator.url(), "app", "alice");

    const auto written = client.setPreference("theme", "dark");
    ASSERT_TRUE(written.isOk()) << written.message;
    EXPECT_EQ(written.message, "");

    const auto [value, read] = client.getPreference("theme");
    ASSERT_TRUE(read.isOk()) << read.message;
    EXPECT_EQ(value, "dark");

    const auto [settings, listed] = client.getAllSettings();
    ASSERT_TRUE(listed.isOk()) << listed.message;
    EXPECT_THAT(entries(settings), UnorderedElementsAreArray({std::pair<std::string, std::string>{"theme", "dark"}}));

    const auto cleared = client.clearPreference("theme");
    ASSERT_TRUE(cleared.isOk()) << cleared.message;

    const auto [gone, missing] = client.getPreference("theme");
    EXPECT_EQ(missing.code, ErrorCode::RequestFailed);
    EXPECT_THAT(missing.message, StartsWith("Code: 404"));
    // A failed read also hands back an empty value, so callers must look at the error to tell a
    // missing key from a stored empty string.
    EXPECT_EQ(gone, "");

    // Removal is not idempotent for the caller: the second one reports 404 instead of passing
    // quietly.
    const auto clearedAgain = client.clearPreference("theme");
    EXPECT_EQ(clearedAgain.code, ErrorCode::RequestFailed);
    EXPECT_THAT(clearedAgain.message, StartsWith("Code: 404"));

    // This emulator has no declared defaults, so once the last key is gone the listing is empty.
    // The library reports that as MissingData, with a message that carries no status code.
    const auto [nothing, empty] = client.getAllSettings();
    EXPECT_EQ(empty.code, ErrorCode::MissingData);
    EXPECT_EQ(empty.message, "No results found in response json");
    EXPECT_TRUE(nothing.empty());
}

TEST_F(LibraryEndToEnd, ValuesComeBackByteForByte) {
    const EmulatorProcess emulator;
    const BrisvaneUserPreferencesSDKImpl client(emulator.url(), "app", "alice");
    // Several values look like JSON literals or like a JSON object with a value field; they must
    // come back as the strings they are, not parsed. The last is 64 * 1024 = 65536 characters
    // long.
    const std::vector<std::string> values = {
        "",
        "42",
        "true",
        "null",
        R"({"value":"x"})",
        "quote\" back\\slash",
        "line\nbreak\ttab\r",
        "é ключ 🙂",
        std::string(std::size_t{64} * 1024, 'x'),
    };

    SettingsMap expected;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The keys are plain ASCII, so a mismatch here points at the handling of the value.
        // Awkward keys have a test of their own.
        const std::string key = "value" + std::to_string(i);
        expected[key] = values[i];
        const auto written = client.setPreference(key, values[i]);
        ASSERT_TRUE(written.isOk()) << key << ": " << written.message;
        const auto [value, read] = client.getPreference(key);
        ASSERT_TRUE(read.isOk()) << key << ": " << read.message;
        EXPECT_EQ(value, values[i]) << key;
    }
    // The listing carries the values in another response than the single reads do, so they are
    // compared once more, together.
    const auto [settings, listed] = client.getAllSettings();
    ASSERT_TRUE(listed.isOk()) << listed.message;
    EXPECT_EQ(settings, expected);
}

// The order of precedence is stored value, then the scope's default, then the general default. For
// theme in scopeA that means "dark" over "blue" over "light".
TEST_F(LibraryEndToEnd, AllSettingsMergeStoredValuesOverDeclaredDefaults) {
    const auto settingsFile = m_dir.path() / "settings.json";
    writeFile(settingsFile, R"({
        "settings": {"theme": "light", "fontSize": "12"},
        "scopes": {"scopeA": {"beta": "off", "theme": "blue"}}
    })");
    const EmulatorProcess emulator({"--settings", settingsFile.string()});
    const BrisvaneUserPreferencesSDKImpl inScopeA(emulator.url(), "scopeA", "alice");
    const BrisvaneUserPreferencesSDKImpl inScopeB(emulator.url(), "scopeB", "alice");

    // Nothing stored yet: the service answers with defaults only.
    const auto [defaultsA, listedA] = inScopeA.getAllSettings();
    ASSERT_TRUE(listedA.isOk()) << listedA.message;
    // fontSize comes from the general settings, beta from the scope, and the scope's "blue" hides
    // the general "light".
    EXPECT_EQ(defaultsA, (SettingsMap{{"theme", "blue"}, {"fontSize", "12"}, {"beta", "off"}}));

    ASSERT_TRUE(inScopeA.setPreference("theme", "dark").isOk());
    ASSERT_TRUE(inScopeA.setPreference("custom", "x").isOk());
    const auto [mergedA, mergedListed] = inScopeA.getAllSettings();
    ASSERT_TRUE(mergedListed.isOk()) << mergedListed.message;
    // A stored key need not be declared: custom is listed beside the defaults.
    EXPECT_EQ(mergedA, (SettingsMap{{"theme", "dark"}, {"fontSize", "12"}, {"beta", "off"}, {"custom", "x"}}));

    const auto [defaultsB, listedB] = inScopeB.getAllSettings();
    ASSERT_TRUE(listedB.isOk()) << listedB.message;
    // scopeB is not named in the settings file, so it gets the general defaults alone. The same
    // user's writes in scopeA do not show here.
    EXPECT_EQ(defaultsB, (SettingsMap{{"theme", "light"}, {"fontSize", "12"}}));

    // A default is not a stored value: the single read does not see it.
    const auto [unset, read] = inScopeA.getPreference("fontSize");
    EXPECT_EQ(read.code, ErrorCode::RequestFailed);
    EXPECT_THAT(read.message, StartsWith("Code: 404"));
}

// Every one of these reaches the service as the very key it is, and none is
// mistaken for another: "a/b" is not the key "b" under "a", "%2F" is not
// decoded twice, "." and ".." are not squashed away.
TEST_F(LibraryEndToEnd, KeysWithAwkwardBytesArriveIntactAndApart) {
    const EmulatorProcess emulator;
    const BrisvaneUserPreferencesSDKImpl client(emulator.url(), "app", "alice");
    // Many keys are chosen in pairs that a wrong encoding would merge, such as "a+b" with "a b"
    // and "a/b" with "a%2Fb". The one with a line break followed by header-like text must stay a
    // key and not become a header.
    const std::vector<std::string> keys = {"a/b",  "a",  "b",    "a%2Fb",  "%2F", "..",   ".",    "...",
                                           "?x#y", "?x", "100%", "sp ace", "é",   "ключ", "\r\n", "k\r\nX-Injected: 1",
                                           "a+b",  "a b"};

    SettingsMap expected;
    // The whole set is written before any of it is read, so two merged keys show up as an
    // overwritten value: if "a+b" (index 16) arrived as "a b" (index 17), reading it would give
    // "value 17" instead of "value 16".
    for (std::size_t i = 0; i < keys.size(); ++i) {
        expected[keys[i]] = "value " + std::to_string(i);
        const auto written = client.setPreference(keys[i], expected[keys[i]]);
        ASSERT_TRUE(written.isOk()) << "key [" << keys[i] << "]: " << written.message;
    }
    for (const std::string& key : keys) {
        const auto [value, read] = client.getPreference(key);
        ASSERT_TRUE(read.isOk()) << "key [" << key << "]: " << read.message;
        EXPECT_EQ(value, expected[key]) << "key [" << key << "]";
    }
    const auto [settings, listed] = client.getAllSettings();
    ASSERT_TRUE(listed.isOk()) << listed.message;
    EXPECT_EQ(settings, expected);

    for (const std::string& key : keys) {
        // The removals go one at a time, so a removal that also took another key would make that
        // key's own removal fail later in the loop.
        ASSERT_TRUE(client.clearPreference(key).isOk()) << "key [" << key << "]";
        const auto [gone, read] = client.getPreference(key);
        EXPECT_EQ(read.code, ErrorCode::RequestFailed) << "key [" << key << "]";
    }
}

TEST_F(LibraryEndToEnd, ScopesAndUsersWithAwkwardBytesStayApart) {
    const EmulatorProcess emulator;
    // These pairs would fall together if the dots or slashes were resolved as a path: user
    // "u/../v" would become "v", and scope "app/../other" would become "other". Both of those
    // plain owners are in the list too.
    const std::vector<std::pair<std::string, std::string>> owners = {
        {"app", "v"},    {"app", "u/../v"}, {"app", "u/v"},    {"app", ".."},         {"app", "."},
        {"app", "?x#y"}, {"app", "100%"},   {"app", "sp ace"}, {"app", "é"},          {"app", "ключ"},
        {"app", "\r\n"}, {"app", "v%2F"},   {"other", "v"},    {"app/../other", "v"}, {"app/user/v", "w"},
    };
    // The value names its owner, so a mix-up shows whose data was returned.
    const auto valueOf = [](const std::string& scope, const std::string& user) { return "of " + scope + " " + user; };

    // The writes for every owner come before the first check; otherwise a later owner could
    // overwrite an earlier one unnoticed.
    for (const auto& [scope, user] : owners) {
        const BrisvaneUserPreferencesSDKImpl client(emulator.url(), scope, user);
        const auto written = client.setPreference("k", valueOf(scope, user));
        ASSERT_TRUE(written.isOk()) << "[" << scope << "][" << user << "]: " << written.message;
    }
    for (const auto& [scope, user] : owners) {
        const BrisvaneUserPreferencesSDKImpl client(emulator.url(), scope, user);
        const auto [settings, listed] = client.getAllSettings();
        ASSERT_TRUE(listed.isOk()) << "[" << scope << "][" << user << "]: " << listed.message;
        // Exactly one entry is expected, so another owner's key leaking into the listing would
        // fail as well.
        EXPECT_EQ(settings, (SettingsMap{{"k", valueOf(scope, user)}})) << "[" << scope << "][" << user << "]";
    }
}

TEST_F(LibraryEndToEnd, TheServiceRefusesRequestsWithoutTheRightToken) {
    const std::string token = "e2e-Secret.Token_123";
    // The token goes in through the environment argument. The launcher drops inherited BRISVANE_
    // variables, so the other tests' emulators do not pick up a token from the shell.
    const EmulatorProcess emulator({}, {{"BRISVANE_EMULATOR_TOKEN", token}});

    const BrisvaneUserPreferencesSDKImpl authorised(emulator.url(), "app", "alice", clientWithToken(token));
    ASSERT_TRUE(authorised.setPreference("theme", "dark").isOk());
    const auto [value, read] = authorised.getPreference("theme");
    ASSERT_TRUE(read.isOk()) << read.message;
    EXPECT_EQ(value, "dark");

    // Besides no token, an empty one and a plainly wrong one, the list has near misses: the right
    // token with one character added, and with its first character missing. A comparison of only a
    // prefix or a suffix would let one of them through.
    const std::vector<std::optional<std::string>> refused = {std::nullopt, std::string(), "wrong-token", token + "x",
                                                             token.substr(1)};
    for (const auto& wrong : refused) {
        SCOPED_TRACE("token [" + wrong.value_or("<none>") + "]");
        const BrisvaneUserPreferencesSDKImpl client(emulator.url(), "app", "alice", clientWithToken(wrong));
        // Writes "light" for the same user and scope as the authorised client, so a write that got
        // through in spite of its error would show in the final read.
        const auto written = client.setPreference("theme", "light");
        EXPECT_EQ(written.code, ErrorCode::RequestFailed);
        EXPECT_THAT(written.message, StartsWith("Code: 401"));
        const auto [nothing, denied] = client.getPreference("theme");
        EXPECT_EQ(denied.code, ErrorCode::RequestFailed);
        EXPECT_THAT(denied.message, StartsWith("Code: 401"));
        const auto [none, listDenied] = client.getAllSettings();
        EXPECT_EQ(listDenied.code, ErrorCode::RequestFailed);
        EXPECT_THAT(listDenied.message, StartsWith("Code: 401"));
        EXPECT_EQ(client.clearPreference("theme").code, ErrorCode::RequestFailed);
    }

    // The refused writes and removals changed nothing.
    const auto [still, readAgain] = authorised.getPreference("theme");
    ASSERT_TRUE(readAgain.isOk()) << readAgain.message;
    EXPECT_EQ(still, "dark");
}

// Each thread runs random operations on keys of its own and keeps a map of what the service must
// hold for them. Any answer that disagrees with the map is recorded as a fault, so lost or crossed
// responses between threads come to light.
TEST_F(LibraryEndToEnd, ManyThreadsShareOneClient) {
    const EmulatorProcess emulator;
    const BrisvaneUserPreferencesSDKImpl client(emulator.url(), "app", "shared");
    constexpr int kThreads = 8;
    constexpr int kOperationsPerThread = 400;
    constexpr int kKeysPerThread = 6;

    // One list per thread, sized before the threads start, so they can write without a lock: no
    // thread touches another's list and the outer vector never reallocates.
    std::vector<std::vector<std::string>> faults(kThreads);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop changes it while the threads run. The things captured by
        // reference live until after the joins.
        threads.emplace_back([&, t] {
            // A fixed seed per thread makes its sequence of operations the same in every run,
            // though the interleaving of threads still varies.
            std::mt19937 random(static_cast<std::mt19937::result_type>(t + 1));
            std::map<std::string, std::string> model;
            auto& mine = faults[static_cast<std::size_t>(t)];
            const auto fault = [&](const std::string& what) {
                mine.push_back("thread " + std::to_string(t) + ": " + what);
            };
            for (int n = 0; n < kOperationsPerThread; ++n) {
                // The thread number is part of the key, as in "t3-k5", so no two threads write the
                // same key. With only 6 keys per thread, sets, reads and removals often meet on
                // one key.
                const std::string key = "t" + std::to_string(t) + "-k" + std::to_string(random() % kKeysPerThread);
                const auto modelled = model.find(key);
                // Of the eight outcomes three set, three read, one removes and one lists, so 400
                // operations come to about 150, 150, 50 and 50.
                switch (random() % 8) {
                case 0:
                case 1:
                case 2: {
                    const std::string value = "v" + std::to_string(n);
                    const auto written = client.setPreference(key, value);
                    if (!written.isOk()) {
                        fault("set " + key + ": " + written.message);
                    }
                    model[key] = value;
                    break;
                }
                case 3:
                case 4:
                case 5: {
                    const auto [value, read] = client.getPreference(key);
                    // A key in the model must be read back with its exact value; a key not in it
                    // must fail with RequestFailed.
                    if (modelled != model.end() ? (!read.isOk() || value != modelled->second)
                                                : read.code != ErrorCode::RequestFailed) {
                        fault(std::string("get ").append(key).append(" gave [").append(value).append("] ").append(
                            read.message));
                    }
                    break;
                }
                case 6: {
                    const auto cleared = client.clearPreference(key);
                    // Success must match presence in both directions: removing a held key has to
                    // work, and removing an absent one has to fail.
                    if (cleared.isOk() != (modelled != model.end())) {
                        fault("clear " + key + ": " + cleared.message);
                    }
                    if (modelled != model.end()) {
                        model.erase(modelled);
                    }
                    break;
                }
                default: {
                    // Other threads' keys come and go; this thread's own keys
                    // must be exactly what it left.
                    const auto [settings, listed] = client.getAllSettings();
                    // A listing with nothing in it is reported as MissingData. That is acceptable
                    // only while this thread holds no keys, since a held key would have to be
                    // listed.
                    if (!listed.isOk() && !(model.empty() && listed.code == ErrorCode::MissingData)) {
                        fault("list: " + listed.message);
                        break;
                    }
                    // The closing dash keeps one thread's prefix from matching a longer number:
                    // "t1-" does not match "t10-k0", whereas "t1" would.
                    const std::string prefix = "t" + std::to_string(t) + "-";
                    std::map<std::string, std::string> own;
                    for (const auto& [name, value] : settings) {
                        if (name.rfind(prefix, 0) == 0) {
                            own[name] = value;
                        }
                    }
                    if (own != model) {
                        fault("list showed another state of this thread's keys");
                    }
                    break;
                }
                }
            }
        });
    }
    // The joins must come before the fault lists are read, as the threads write to them without a
    // lock.
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& mine : faults) {
        EXPECT_THAT(mine, ::testing::IsEmpty());
    }
}

TEST_F(LibraryEndToEnd, StoredValuesSurviveARestartWithTheStateFile) {
#ifdef _WIN32
    GTEST_SKIP() << "the state is saved on a clean stop, which takes a console signal on Windows, and the tests "
                    "share no console with the service; the save itself is covered by the emulator's tests";
#else
    const std::string state = (m_dir.path() / "state.json").string();
    {
        EmulatorProcess emulator({"--state", state});
        // The client lives in the inner block with its emulator; the restarted process chooses a
        // new port, so a new client is made from the new URL.
        const BrisvaneUserPreferencesSDKImpl client(emulator.url(), "app", "alice");
        ASSERT_TRUE(client.setPreference("theme", "dark").isOk());
        ASSERT_TRUE(client.setPreference("ключ", "значение").isOk());
        ASSERT_TRUE(client.setPreference("gone", "soon").isOk());
        ASSERT_TRUE(client.clearPreference("gone").isOk());
        // The state is saved on a clean stop, so the test calls stop instead of leaving it to the
        // destructor, which kills. Status 0 also shows that the emulator ended by itself: being
        // killed after the stop timeout would give 137.
        ASSERT_EQ(emulator.stop(), 0);
    }
    ASSERT_TRUE(std::filesystem::exists(state));

    const EmulatorProcess restarted({"--state", state});
    const BrisvaneUserPreferencesSDKImpl client(restarted.url(), "app", "alice");
    const auto [settings, listed] = client.getAllSettings();
    ASSERT_TRUE(listed.isOk()) << listed.message;
    // The comparison covers a key and value outside ASCII, and shows that the removed key was not
    // brought back from the file.
    EXPECT_EQ(settings, (SettingsMap{{"theme", "dark"}, {"ключ", "значение"}}));
    const auto [gone, read] = client.getPreference("gone");
    EXPECT_EQ(read.code, ErrorCode::RequestFailed);
#endif
}

TEST_F(LibraryEndToEnd, AnUnreachableServiceGivesRequestFailedWithStatusZero) {
    // The socket keeps its port bound without listening while the test runs, so no other program
    // can take the port and answer in its place.
    const TestSupport::LoopbackSocket refusing(TestSupport::LoopbackSocket::Mode::Refusing);
    const BrisvaneUserPreferencesSDKImpl client(refusing.url(), "app", "alice");
    const auto written = client.setPreference("theme", "dark");
    EXPECT_EQ(written.code, ErrorCode::RequestFailed);
    // With no HTTP response there is no real status, so the library reports 0 in the usual place
    // at the front of the message.
    EXPECT_THAT(written.message, StartsWith("Code: 0"));
    const auto [settings, listed] = client.getAllSettings();
    EXPECT_EQ(listed.code, ErrorCode::RequestFailed);
    EXPECT_THAT(listed.message, StartsWith("Code: 0"));
}

// A listing asked for compressed crosses the wire as a fraction of itself and
// reads back whole; the inspector shows both sizes.
TEST_F(LibraryEndToEnd, AListingComesCompressedWhenAskedAndTheInspectorShowsBothSizes) {
    const EmulatorProcess emulator;
    Qelt::HTTPClientOptions options;
    options.setAcceptCompression(true);
    const BrisvaneUserPreferencesSDKImpl client(emulator.url(), "app", "alice",
                                                std::make_shared<Qelt::HTTPClient>(true, options));
    constexpr int settings = 50;
    // 50 values of 1000 equal characters make at least 50,000 bytes of listing, large and
    // repetitive enough to compress very well.
    for (int i = 0; i < settings; ++i) {
        ASSERT_TRUE(client.setPreference("setting" + std::to_string(i), std::string(1000, 'v')).isOk());
    }
    const auto [listing, listed] = client.getAllSettings();
    ASSERT_TRUE(listed.isOk()) << listed.message;
    ASSERT_EQ(listing.size(), std::size_t{settings});
    EXPECT_EQ(listing.at("setting7"), std::string(1000, 'v'));

    // The journal is fetched with a separate client that does not have the compression option set.
    Qelt::HTTPClient plain(false);
    Qelt::HTTPRequest ask(BOOST_CURRENT_LOCATION);
    ask.setURL(emulator.url() + "/_inspector/api/requests");
    Qelt::HTTPResponse journal;
    ask.setCallback([&journal](const Qelt::HTTPResponse& response) { journal = response; });
    plain.queueRequest(ask);
    // The response is read straight after queueRequest, so the test relies on the callback having
    // run by the time that call returns.
    ASSERT_EQ(journal.getCode(), 200);
    // The first entry is taken to be the listing made just before; the check that its method is
    // GET guards against having picked up one of the writes.
    const boost::json::object newest =
        boost::json::parse(journal.getData()).at("requests").as_array().at(0).as_object();
    EXPECT_EQ(newest.at("method"), "GET");
    const std::int64_t decoded = newest.at("response").at("size").to_number<std::int64_t>();
#ifdef _WIN32
    if (newest.at("responseOnWire").is_null()) {
        GTEST_SKIP() << "this Windows build of the emulator was made without zlib, and answers uncompressed";
    }
#endif
    ASSERT_TRUE(newest.at("responseOnWire").is_object()) << boost::json::serialize(newest);
    EXPECT_EQ(newest.at("responseOnWire").at("encoding"), "gzip");
    // Asks for at least a tenfold saving: a listing of 51,000 bytes must have crossed the wire in
    // fewer than 5,100.
    EXPECT_LT(newest.at("responseOnWire").at("size").to_number<std::int64_t>() * 10, decoded);
}

} // namespace
} // namespace BrisvaneEndToEnd
