// brisvane-prefs as run() performs it in this process: for each command line
// (and environment), the exit status and what goes to stdout and stderr,
// against real servers on 127.0.0.1.

#include "PreferencesCli.h"

// The local preferences service's own core.
#include "HttpServer.h"
#include "Logger.h"
#include "PreferenceStore.h"
#include "Router.h"
#include "SettingsCatalog.h"

#include <BrisvaneUserPreferencesSDK/Version.h>
#include <TestSupport/LoopbackHttpServer.h>
#include <TestSupport/LoopbackSocket.h>
#include <TestSupport/RowName.h>
#include <TestSupport/ScratchFiles.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using TestSupport::LoopbackSocket;

// A row that expects success leaves its exit status out, since Row defaults it to 0. These
// constants name the other outcomes the rows wait for, so a change to the tool's exit statuses has
// to be matched here.
constexpr int kMissingData = 3;
// Used both as an exit status and as the "codeValue" member of the JSON error object, so the JSON
// row for a missing preference also checks that the two agree.
constexpr int kRequestFailed = 4;
constexpr int kUsage = 64;
constexpr int kToolFailure = 1;

// The token the service with a token demands, and one it refuses.
constexpr const char* kToken = "cli-Secret.Token_42";
// Must not contain kToken or be contained in it: the token rows search the output for both texts,
// and a hit should point to one of them.
constexpr const char* kWrongToken = "not-the-Secret_99";

// Replaced in a row's arguments, environment and expected texts: the service's
// base URL, and the folder holding the row's files (token files, a folder, a
// FIFO). An argument "$WHERE" stands for --url $URL --scope app --user alice.
constexpr const char* kUrl = "$URL";
// Replaced after $URL and wherever it occurs inside a text, so "$DIR/good-token" becomes the full
// path of that file in the fixture's temporary folder.
constexpr const char* kDir = "$DIR";
// Recognised only when it is the whole argument; inside a longer one it would be passed to the
// tool as written. It expands to six arguments, which is why it cannot be handled by text
// replacement as the other two are.
constexpr const char* kWhere = "$WHERE";

// Chosen by each row and started by CliRun::startService before the command runs. The three kinds
// named Emulator have a PreferenceStore behind them, so rows with storedBefore or storedAfter must
// use one of those.
enum class Service {
    Refusing,             // a port of the test's that refuses every connection
    Silent,               // a port that takes connections and never answers
    Emulator,             // the local service, nothing declared
    EmulatorWithDefaults, // the local service, theme = light and fontSize = 12 declared
    EmulatorWithToken,    // the local service, demanding kToken
    FailingReads,         // answers PUT with 204, anything else with 500 "oops " and the row's answerBytes
};

// How a stream's text is checked.
struct Expect {
    // Anything is the default, so a row that does not mention a stream makes no claim about it. To
    // demand silence a row has to say exactly("").
    enum class How { Anything, Exactly, Containing, JsonObject, JsonMembers };
    How how = How::Anything;
    // JSON is kept as text rather than as an object so that $URL and $DIR can be replaced in it
    // like in any other expected text; check() parses it again afterwards.
    std::string text; // the text, or the JSON object serialised
    // JsonMembers: what the "message" member starts with.
    std::string messagePrefix;
};

Expect exactly(std::string text) {
    return {Expect::How::Exactly, std::move(text), {}};
}
Expect containing(std::string text) {
    return {Expect::How::Containing, std::move(text), {}};
}
// One JSON object on one line, equal to this one.
Expect jsonObject(const boost::json::object& object) {
    return {Expect::How::JsonObject, boost::json::serialize(object), {}};
}
// One JSON object holding these members, and a message that starts so.
Expect jsonMembers(const boost::json::object& members, std::string messagePrefix = {}) {
    // With an empty prefix the message is not looked at. With no members, as in jsonMembers({},
    // "Code: 0"), the output must still be one JSON object, but only the start of its message is
    // compared.
    return {Expect::How::JsonMembers, boost::json::serialize(members), std::move(messagePrefix)};
}

// A preference of scope "app": stored before the run, or looked for after it
// (no value: not stored).
struct Preference {
    // Must be the user the command line names for the row to mean anything; $WHERE always names
    // alice.
    std::string user;
    std::string key;
    // In storedBefore a value is required: the test calls value() on it, which throws when there
    // is none. In storedAfter an empty optional demands that the key is absent.
    std::optional<std::string> value;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// Rows are written with designated initialisers, which must follow the order of declaration, so
// moving a member here breaks the rows that name it. The default on every member lets a row leave
// out whatever it does not care about.
struct Row {
    std::string name{};
    // Refusing is the default because it suits rows that must finish without any request: if the
    // tool did try to connect, the row would end with a failed request instead of the status it
    // expects.
    Service service = Service::Refusing;
    std::vector<std::string> args{};
    Environment env{};
    int exitStatus = 0;
    Expect out{};
    Expect err{};
    std::vector<Preference> storedBefore{};
    std::vector<Preference> storedAfter{};
    // Never in stdout or stderr.
    std::vector<std::string> neverShown{};
    // Used only with Service::FailingReads, where it becomes the end of the body of the 500
    // answer. It may hold bytes that are not valid UTF-8.
    std::string answerBytes{};
    // Makes the test skip the row on Windows. The row is still built and listed there, so the set
    // of rows is the same on each platform.
    bool posixOnly = false;
};

// How GoogleTest shows a row: by its name, not its bytes.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

// The search resumes behind the text just inserted, so a replacement that itself contains the
// placeholder is not expanded again and the loop ends. The placeholder must not be empty, since an
// empty text is found at every position.
std::string replaced(std::string text, const std::string& placeholder, const std::string& by) {
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + by.size())) {
        text.replace(at, placeholder.size(), by);
    }
    return text;
}

// Sets a variable of this process's environment, or removes it, for as long as
// it lives; then puts back what was there.
class ScopedVariable {
public:
    ScopedVariable(std::string name, const std::optional<std::string>& value) : m_name(std::move(name)) {
        // The old value is copied into a string at once, because the pointer getenv returns may
        // stop being valid when the variable is changed, which set() does next.
        if (const char* old = std::getenv(m_name.c_str())) { // NOLINT(concurrency-mt-unsafe): set up before any thread
            m_old = old;
        }
        set(value);
    }
    // Neither copied nor moved: a second object for the same change would write the old value back
    // a second time, perhaps over a newer one. Collections therefore hold these through
    // unique_ptr.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;
    ScopedVariable(ScopedVariable&&) = delete;
    ScopedVariable& operator=(ScopedVariable&&) = delete;
    ~ScopedVariable() { set(m_old); }

private:
    // Used in both directions: the constructor passes the wanted value and the destructor passes
    // m_old. An empty optional means that the variable is removed, which on POSIX differs from
    // setting it to an empty text.
    void set(const std::optional<std::string>& value) const {
#ifdef _WIN32
        // An empty value removes the variable.
        _putenv_s(m_name.c_str(), value ? value->c_str() : "");
#else
        if (value) {
            ::setenv(m_name.c_str(), value->c_str(), 1); // NOLINT(concurrency-mt-unsafe): no thread reads it now
        } else {
            ::unsetenv(m_name.c_str()); // NOLINT(concurrency-mt-unsafe): no thread reads it now
        }
#endif
    }

    std::string m_name;
    // Empty when the variable did not exist before, so the destructor removes it rather than
    // leaving it behind with an empty value.
    std::optional<std::string> m_old;
};

// The local preferences service in this process, on 127.0.0.1 with a free
// port, served by a thread of its own.
class InProcessEmulator {
public:
    // Port 0 lets the operating system pick a free port, so tests running side by side do not
    // collide; url() asks the server which one it got. An empty token means that the service
    // demands none.
    InProcessEmulator(BrisvaneEmulator::SettingsCatalog catalog, std::optional<std::string> token)
        : m_catalog(std::move(catalog)), m_logger(BrisvaneEmulator::LogLevel::Off),
          m_router(m_store, m_catalog, routerOptions(std::move(token))),
          m_server(m_context, tcp::endpoint(asio::ip::address_v4::loopback(), 0), m_router, m_logger, {}) {
        // Started before the thread exists, because io_context::run() returns as soon as there is
        // no work, and a thread that began first could find nothing to do and end.
        m_server.start();
        m_thread = std::thread([this] { m_context.run(); });
    }
    InProcessEmulator(const InProcessEmulator&) = delete;
    InProcessEmulator& operator=(const InProcessEmulator&) = delete;
    InProcessEmulator(InProcessEmulator&&) = delete;
    InProcessEmulator& operator=(InProcessEmulator&&) = delete;
    // Stopping the context makes run() return, which lets the join finish. The join must come
    // before the members go away, since the thread uses them, and destroying a thread that is
    // still joinable would terminate the process.
    ~InProcessEmulator() {
        m_server.stop();
        m_context.stop();
        m_thread.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_server.localEndpoint().port()); }
    // Gives a test direct access to the stored preferences, past HTTP and the tool. The reference
    // is valid only as long as this object lives.
    BrisvaneEmulator::PreferenceStore& store() { return m_store; }

private:
    // Static because it runs in the constructor's initialiser list, where the object is not
    // complete yet and must not be relied on.
    static BrisvaneEmulator::RouterOptions routerOptions(std::optional<std::string> token) {
        BrisvaneEmulator::RouterOptions options;
        options.token = std::move(token);
        return options;
    }

    // The order of the members matters. They are built from top to bottom, and the router is given
    // the store and the catalog, the server the context, the router and the logger. Each must be
    // declared after what it is given, and is then destroyed before it.
    BrisvaneEmulator::PreferenceStore m_store;
    BrisvaneEmulator::SettingsCatalog m_catalog;
    BrisvaneEmulator::Logger m_logger;
    asio::io_context m_context;
    BrisvaneEmulator::Router m_router;
    BrisvaneEmulator::HttpServer m_server;
    std::thread m_thread;
};

// Lets a row check a successful set and a failed read against the same server, with no preference
// stored anywhere. For answerBytes "\xFF" a PUT gets 204 with an empty body, and a GET gets 500
// with the body "oops \xFF". The handler keeps its own copy of the bytes, so it does not depend on
// the argument's lifetime.
std::unique_ptr<TestSupport::LoopbackHttpServer> failingReads(const std::string& answerBytes) {
    return std::make_unique<TestSupport::LoopbackHttpServer>(
        [answerBytes](const TestSupport::RecordedRequest& request) {
            TestSupport::ScriptedResponse response;
            response.status = request.method == "PUT" ? 204 : 500;
            response.body = request.method == "PUT" ? "" : "oops " + answerBytes;
            return response;
        });
}

// Strict: Boost.JSON's parser refuses text that is not valid UTF-8 unless told
// otherwise.
std::optional<boost::json::object> parsedObject(const std::string& text) {
    // With an error code parse() reports bad input instead of throwing, so broken output becomes a
    // failed assertion with the text in it. Text after the first value is an error too, apart from
    // white space such as the closing newline.
    boost::system::error_code error;
    boost::json::value parsed = boost::json::parse(text, error);
    // A valid array, string or number is refused as well, since callers go on to look up members
    // by name.
    if (error || !parsed.is_object()) {
        return std::nullopt;
    }
    return parsed.as_object();
}

// The fatal assertions in here leave only this function, not the test, so a bad stdout does not
// keep stderr and the stored preferences from being checked. The trace adds the stream's name to
// each failure.
void check(const char* stream, const Expect& expected, const std::string& actual) {
    SCOPED_TRACE(stream);
    switch (expected.how) {
    case Expect::How::Anything:
        return;
    case Expect::How::Exactly:
        EXPECT_EQ(actual, expected.text);
        return;
    case Expect::How::Containing:
        EXPECT_THAT(actual, HasSubstr(expected.text));
        return;
    case Expect::How::JsonObject:
    case Expect::How::JsonMembers:
        // Both JSON kinds share the steps below: the closing newline, the parse and the demand for
        // an object. They part ways only at the comparison.
        break;
    }
    // back() on an empty string is undefined, so empty output is turned into '\0', which differs
    // from the newline and fails with the message.
    ASSERT_EQ(actual.empty() ? '\0' : actual.back(), '\n') << "not one line: [" << actual << "]";
    const std::optional<boost::json::object> object = parsedObject(actual);
    ASSERT_TRUE(object) << "not one JSON object: [" << actual << "]";
    // Parsing the expected text again gives its numbers the same kind as those in the output, so 4
    // compares equal to 4. A broken expected text would throw here, which shows up as a failure of
    // the row.
    const boost::json::object wanted = boost::json::parse(expected.text).as_object();
    if (expected.how == Expect::How::JsonObject) {
        // Objects compare equal whatever the order of their members, but an extra or a missing
        // member on either side makes them differ.
        EXPECT_EQ(*object, wanted);
        return;
    }
    for (const auto& [name, value] : wanted) {
        // A missing member is compared as JSON null, so it fails against any wanted value but
        // null, and no lookup throws. The check is not fatal, so each differing member is reported
        // under its name.
        EXPECT_EQ(object->contains(name) ? object->at(name) : boost::json::value(), value) << name;
    }
    if (!expected.messagePrefix.empty()) {
        // Fatal, because the next line reads the member as a string and would throw if it were
        // absent or of another kind.
        ASSERT_TRUE(object->contains("message") && object->at("message").is_string());
        EXPECT_THAT(std::string(object->at("message").as_string()), StartsWith(expected.messagePrefix));
    }
}

// U+FFFD in UTF-8, which takes three bytes, so replacing a single invalid byte makes the text
// longer.
constexpr const char* kReplacement = "\xEF\xBF\xBD";

// Option lines everyone gets wrong once, with what the tool says about them.
std::vector<Row> usageErrorRows() {
    // Ends just before the offending value, which each timeout case adds in quotes. The largest
    // value allowed, 86400000, is 24 hours in milliseconds, and the cases try 0 and 86400001, the
    // nearest values outside the range.
    const std::string timeoutRange = "--timeout-ms must be a whole number of milliseconds from 1 to 86400000, not ";
    const std::string subcommands = "expected set, get, clear or list";
    // Pairs of a command line and the message it must give, without the program's prefix. Several
    // cases also fix which complaint comes first: "frob" alone is reported as an unknown
    // subcommand although --url, --scope and --user are missing too, and a misspelt --ur is
    // reported instead of the --url it leaves missing.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{kWhere, "--no-such-option", "get", "theme"}, "unknown option --no-such-option"},
        {{kWhere, "--frob=1", "-x", "list"}, "unknown options --frob, -x"},
        {{kWhere, "--a\x1b[2J", "list"}, "unknown option --a\\x1b[2J"},
        // The misspelt --url leaves --url missing; the misspelling is what to fix.
        {{"--ur", kUrl, "--scope", "app", "--user", "alice", "get", "theme"},
         "unknown option --ur; 1 unexpected argument (not shown, since it may be a secret)"},
        {{kWhere, "get", "theme", "--timeout-ms"}, "--timeout-ms needs a value"},
        {{kWhere, "--timeout-ms", "soon", "get", "theme"}, timeoutRange + "'soon'"},
        {{kWhere, "--timeout-ms", "0", "get", "theme"}, timeoutRange + "'0'"},
        {{kWhere, "--timeout-ms", "86400001", "get", "theme"}, timeoutRange + "'86400001'"},
        {{kWhere, "--timeout-ms", "-1", "get", "theme"}, timeoutRange + "'-1'"},
        {{kWhere, "--timeout-ms", "0x10", "get", "theme"}, timeoutRange + "'0x10'"},
        {{kWhere, "--json=yes", "list"}, "--json takes no value"},
        {{kWhere, "--url", kUrl, "list"}, "--url may be given only once"},
        {{"--scope", "app", "--user", "alice", "get", "theme"}, "--url is required (or set BRISVANE_PREFS_URL)"},
        {{"--url", kUrl, "--scope", "app", "list"}, "--user is required (or set BRISVANE_PREFS_USER)"},
        {{kWhere, "frob"}, "unknown subcommand 'frob'; " + subcommands},
        {{"frob"}, "unknown subcommand 'frob'; " + subcommands},
        {{kWhere, "c2VjcmV0LXRva2Vu.x"}, "unknown subcommand (not shown, since it may be a secret); " + subcommands},
        {{kWhere}, "a subcommand is required: set, get, clear or list"},
        {{kWhere, "get"}, "get needs KEY"},
        {{kWhere, "set", "theme"}, "set needs KEY and VALUE"},
        {{kWhere, "get", "theme", "extra"}, "1 unexpected argument (not shown, since it may be a secret)"},
        {{kWhere, "list", "a", "b"}, "2 unexpected arguments (not shown, since they may be secrets)"},
        {{kWhere, "get", ""}, "KEY must not be empty"},
        {{"--url", kUrl, "--scope", "", "--user", "alice", "list"}, "--scope must not be empty"},
        {{kWhere, "--token-file", "", "list"}, "--token-file must not be empty"},
        {{"--url", "127.0.0.1:8080", "--scope", "app", "--user", "alice", "list"},
         "--url must be an absolute URL such as http://127.0.0.1:8080, not '127.0.0.1:8080'"},
        {{"--url", "ftp://127.0.0.1/", "--scope", "app", "--user", "alice", "list"},
         "--url must start with http:// or https://, not 'ftp://127.0.0.1/'"},
        {{"--url", std::string(kUrl) + "/?x=1", "--scope", "app", "--user", "alice", "list"},
         "--url must be a base URL without a query or fragment, not '" + std::string(kUrl) + "/?REDACTED'"},
        {{kWhere, "--token", "t0ken", "list"},
         "--token is not accepted: a token on the command line is visible to other users; use "
         "BRISVANE_PREFS_TOKEN or --token-file"},
    };
    // Matched to the cases by position, so a case added or moved above needs the same change here.
    // If a name is missing, at() throws while the rows are being built; a name too many would go
    // unnoticed and could leave the others shifted.
    const std::vector<std::string> names = {
        "unknown option",
        "unknown options, one with a value joined",
        "control characters in an unknown option",
        "misspelt option with its value",
        "missing value",
        "timeout not a number",
        "timeout below the range",
        "timeout above the range",
        "timeout negative",
        "timeout hexadecimal",
        "a value for a flag",
        "an option twice",
        "required option missing",
        "another required option missing",
        "unknown subcommand",
        "unknown subcommand and nothing else",
        "unknown subcommand that may be a token",
        "missing subcommand",
        "missing key",
        "missing value to set",
        "one argument too many",
        "two arguments too many",
        "empty key",
        "empty scope",
        "empty token file name",
        "URL that is not absolute",
        "URL of another scheme",
        "URL with a query",
        "token on the command line",
    };
    std::vector<Row> rows;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The port refuses connections: a case that got past the checks
        // would fail with RequestFailed instead of reaching anything.
        rows.push_back({.name = "usage error: " + names.at(i),
                        .service = Service::Refusing,
                        .args = cases[i].first,
                        .exitStatus = kUsage,
                        .out = exactly(""),
                        .err = exactly("brisvane-prefs: " + cases[i].second + "\nRun with --help for usage.\n")});
    }
    return rows;
}

// A session against the local service, in text and in JSON.
std::vector<Row> sessionRows() {
    // The value differs from the declared default "light", so output showing "dark" can only come
    // from the stored preference.
    const Preference dark = {"alice", "theme", "dark"};
    const Preference notStored = {"alice", "theme", std::nullopt};
    const boost::json::object darkTheme = {{"ok", true}, {"key", "theme"}, {"value", "dark"}};
    // The defaults let the rows tell the subcommands apart. With only theme = dark stored, list
    // also shows fontSize = 12 from the catalog.
    const Service service = Service::EmulatorWithDefaults;
    // Each row runs a single command. What it needs is stored directly beforehand and what it
    // leaves behind is read back directly, so a broken set does not make the get or clear rows
    // fail. With nothing stored, get and clear must fail with 404 even though a default for theme
    // is declared, and a list with nothing stored or declared ends with MissingData, not with an
    // empty success.
    return {
        {.name = "set stores the value silently",
         .service = service,
         .args = {kWhere, "set", "theme", "dark"},
         .out = exactly(""),
         .err = exactly(""),
         .storedAfter = {dark}},
        {.name = "get prints the value alone",
         .service = service,
         .args = {kWhere, "get", "theme"},
         .out = exactly("dark\n"),
         .err = exactly(""),
         .storedBefore = {dark}},
        {.name = "list prints stored values over declared defaults",
         .service = service,
         .args = {kWhere, "list"},
         .out = exactly("fontSize = 12\ntheme = dark\n"),
         .err = exactly(""),
         .storedBefore = {dark}},
        {.name = "clear removes the value silently",
         .service = service,
         .args = {kWhere, "clear", "theme"},
         .out = exactly(""),
         .err = exactly(""),
         .storedBefore = {dark},
         .storedAfter = {notStored}},
        {.name = "get of a value not stored",
         .service = service,
         .args = {kWhere, "get", "theme"},
         .exitStatus = kRequestFailed,
         .out = exactly(""),
         .err = containing("Code: 404")},
        {.name = "clear of a value not stored",
         .service = service,
         .args = {kWhere, "clear", "theme"},
         .exitStatus = kRequestFailed},
        {.name = "JSON set",
         .service = service,
         .args = {kWhere, "--json", "set", "theme", "dark"},
         .out = jsonObject(darkTheme),
         .storedAfter = {dark}},
        // Options of the tool may follow the subcommand.
        {.name = "JSON get with the option after the subcommand",
         .service = service,
         .args = {kWhere, "get", "theme", "--json"},
         .out = jsonObject(darkTheme),
         .storedBefore = {dark}},
        {.name = "JSON list",
         .service = service,
         .args = {kWhere, "--json", "list"},
         .out = jsonObject({{"ok", true}, {"settings", {{"fontSize", "12"}, {"theme", "dark"}}}}),
         .storedBefore = {dark}},
        {.name = "JSON clear",
         .service = service,
         .args = {kWhere, "--json", "clear", "theme"},
         .out = jsonObject({{"ok", true}, {"key", "theme"}}),
         .storedBefore = {dark},
         .storedAfter = {notStored}},
        // The message is on stderr too, for whoever watches the terminal.
        {.name = "JSON get of a value not stored",
         .service = service,
         .args = {kWhere, "--json", "get", "theme"},
         .exitStatus = kRequestFailed,
         .out = jsonMembers({{"ok", false}, {"code", "RequestFailed"}, {"codeValue", kRequestFailed}}, "Code: 404"),
         .err = containing("Code: 404")},
        {.name = "JSON list with nothing stored or declared",
         .service = Service::Emulator,
         .args = {kWhere, "--json", "list"},
         .exitStatus = kMissingData,
         .out = jsonMembers({{"code", "MissingData"}, {"message", "No results found in response json"}})},
    };
}

// Keys and values are passed on unchanged; "--" lets a value start with "-".
std::vector<Row> awkwardNameRows() {
    // Holds characters that have a meaning of their own in a URL (slash, question mark, hash,
    // percent, space), a letter of two bytes in UTF-8 and a line break. A key that is not encoded
    // properly on its way to the service would arrive cut short or changed.
    const std::string key = "a/b?c#d %\xC3\xA9\r\n";
    // The leading dash would make the parser take it for an option without the "--" in the set
    // row. The quotes have to be escaped in the JSON output. The tab is expected unchanged in the
    // text list, unlike the carriage return and line feed of the key.
    const std::string value = "-starts with a dash\t\"quoted\"";
    // Serves as the expected result of the set row and as the starting point of the others, so all
    // of them speak of the same bytes.
    const Preference stored = {"alice", key, value};
    return {
        {.name = "awkward key and value: set after --",
         .service = Service::Emulator,
         .args = {kWhere, "set", key, "--", value},
         .storedAfter = {stored}},
        {.name = "awkward key and value: get",
         .service = Service::Emulator,
         .args = {kWhere, "get", key},
         .out = exactly(value + "\n"),
         .storedBefore = {stored}},
        {.name = "awkward key and value: JSON list",
         .service = Service::Emulator,
         .args = {kWhere, "--json", "list"},
         .out = jsonObject({{"ok", true}, {"settings", {{key, value}}}}),
         .storedBefore = {stored}},
        // Control characters from the service are shown escaped on a terminal,
        // so each setting stays on one line.
        {.name = "awkward key and value: text list",
         .service = Service::Emulator,
         .args = {kWhere, "list"},
         .out = exactly("a/b?c#d %\xC3\xA9\\x0d\\x0a = " + value + "\n"),
         .storedBefore = {stored}},
    };
}

// Bytes that are not UTF-8 reach the JSON output from the command line (a key,
// a value) and from the service (an error body); each invalid byte becomes
// U+FFFD, so the output stays JSON.
std::vector<Row> invalidUtf8Rows() {
    // The bytes go in raw, on the command line and in the service's answer; shown is what the JSON
    // output must hold in their place.
    struct Case {
        const char* name;
        std::string bytes;
        std::string shown;
    };
    const std::string r = kReplacement;
    // The number of replacements is what counts here: one for each invalid byte, not one for each
    // broken sequence. "\xE2\x82" is a three-byte character without its last byte and must come
    // out as two replacements. The last case makes sure that complete characters of two, three and
    // four bytes are left alone.
    const std::vector<Case> cases = {
        {"lone continuation byte", "\x80", r},
        {"truncated sequence", "\xE2\x82", r + r},
        {"overlong encoding of slash", "\xC0\xAF", r + r},
        {"surrogate encoded in UTF-8", "\xED\xA0\x80", r + r + r},
        {"0xFF", "\xFF", r},
        {"valid text is kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    };
    std::vector<Row> rows;
    for (const Case& c : cases) {
        // The key has a "z" behind the bytes, to check that a broken sequence does not swallow the
        // character after it; with "\xE2\x82" the key is shown as k, two replacements, z. In the
        // value the bytes come last, so the text ends in the middle of a sequence. The PUT is
        // answered with 204, so the command succeeds.
        rows.push_back({.name = std::string(c.name) + " in a key and a value",
                        .service = Service::FailingReads,
                        .args = {kWhere, "--json", "set", "k" + c.bytes + "z", "v" + c.bytes},
                        .out = jsonObject({{"ok", true}, {"key", "k" + c.shown + "z"}, {"value", "v" + c.shown}}),
                        .answerBytes = c.bytes});
        // Here the bytes come back from the server: the GET gets a 500 whose body ends in them,
        // and the tool puts that body into its message. The row's answerBytes have to be the same
        // bytes as in shown for the comparison to hold.
        rows.push_back({.name = std::string(c.name) + " in an error message",
                        .service = Service::FailingReads,
                        .args = {kWhere, "--json", "get", "theme"},
                        .exitStatus = kRequestFailed,
                        .out = jsonMembers({{"message", "Code: 500 Message: oops " + c.shown}}),
                        .answerBytes = c.bytes});
    }
    return rows;
}

std::vector<Row> helpAndVersionRows() {
    std::vector<Row> rows;
    // These rows name no service and so run with the refusing port; expecting status 0 shows that
    // help is printed without asking the service anything.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}}) {
        rows.push_back({.name = "help " + args.front(), .args = args, .out = containing("Usage"), .err = exactly("")});
    }
    for (const char* subcommand : {"set", "get", "clear", "list"}) {
        // Looks for the usage line of this very subcommand, so the general help printed in its
        // place would fail.
        rows.push_back({.name = std::string("help of ") + subcommand,
                        .args = {subcommand, "--help"},
                        .out = containing(std::string("Usage: brisvane-prefs ") + subcommand),
                        .err = exactly("")});
    }
    // The required options need not be given; after a subcommand it still works.
    const std::vector<std::vector<std::string>> versions = {
        {"--version"}, {"--json", "--version"}, {"list", "--version"}};
    for (const std::vector<std::string>& args : versions) {
        // The version is the same plain line in every case, even with --json, so a caller that
        // passes --json cannot count on JSON here.
        rows.push_back({.name = "version after " + args.front(),
                        .args = args,
                        .out = exactly(std::string("brisvane-prefs ") + BRISVANE_PREFERENCES_SDK_VERSION_STRING + "\n"),
                        .err = exactly("")});
    }
    return rows;
}

// The token is sent, from the environment or a file, and never shown.
std::vector<Row> tokenRows() {
    const Preference dark = {"alice", "theme", "dark"};
    // A string, not the constant itself, so that file names can be joined on with +. The
    // placeholder stays in the rows until the fixture knows its folder.
    const std::string dir = kDir;
    // Several rows rest on the service refusing any token but kToken. In "token file wins over the
    // environment" the environment holds the wrong token, so status 0 is possible only if the
    // file's token was sent. An absent file or one with a second line ends with kToolFailure,
    // whereas a readable file with the wrong token gets as far as the service's 401.
    std::vector<Row> rows = {
        {.name = "token from the environment",
         .args = {kWhere, "--json", "set", "theme", "dark"},
         .env = {{"BRISVANE_PREFS_TOKEN", kToken}},
         .err = exactly(""),
         .storedAfter = {dark}},
        {.name = "token from a file",
         .args = {kWhere, "--token-file", dir + "/good-token", "--json", "get", "theme"},
         .err = exactly(""),
         .storedBefore = {dark}},
        {.name = "token file wins over the environment",
         .args = {kWhere, "--token-file", dir + "/good-token", "get", "theme"},
         .env = {{"BRISVANE_PREFS_TOKEN", kWrongToken}},
         .err = exactly(""),
         .storedBefore = {dark}},
        {.name = "wrong token from the environment",
         .args = {kWhere, "--json", "get", "theme"},
         .env = {{"BRISVANE_PREFS_TOKEN", kWrongToken}},
         .exitStatus = kRequestFailed,
         .err = containing("Code: 401")},
        {.name = "wrong token from a file",
         .args = {kWhere, "--token-file", dir + "/wrong-token", "get", "theme"},
         .exitStatus = kRequestFailed,
         .err = containing("Code: 401")},
        {.name = "no token",
         .args = {kWhere, "--json", "list"},
         .exitStatus = kRequestFailed,
         .err = containing("Code: 401")},
        {.name = "token file that cannot be read",
         .args = {kWhere, "--json", "--token-file", dir + "/absent", "get", "theme"},
         .exitStatus = kToolFailure,
         .err = containing("token file")},
#ifndef _WIN32
        // Windows has no such mode: a file's ACL is not read.
        {.name = "token file that others may read is used, with a warning",
         .args = {kWhere, "--token-file", dir + "/shared-token", "get", "theme"},
         .out = exactly("dark\n"),
         .err = exactly("brisvane-prefs: warning: the token file " + dir +
                        "/shared-token can be read or written by other users; restrict it (chmod 600)\n"),
         .storedBefore = {dark}},
#endif
        {.name = "token file with a second line",
         .args = {kWhere, "--token-file", dir + "/bad-token", "get", "theme"},
         .exitStatus = kToolFailure,
         .err = containing("token")},
        {.name = "token on the command line",
         .args = {kWhere, "--token", kToken, "get", "theme"},
         .exitStatus = kUsage,
         .err = containing("--token")},
        {.name = "token on the command line joined",
         .args = {kWhere, "--token=" + std::string(kToken), "get", "theme"},
         .exitStatus = kUsage,
         .err = containing("--token")},
        {.name = "token on the command line and a usage error",
         .args = {kWhere, "--token", kToken, "get"},
         .exitStatus = kUsage,
         .err = containing("--token")},
    };
    // Applied to the whole group so that no row can forget it; a service or neverShown written in
    // a row above would be overwritten. Both tokens are looked for in each row, including those
    // that succeed.
    for (Row& row : rows) {
        row.service = Service::EmulatorWithToken;
        row.neverShown = {kToken, kWrongToken};
    }
    return rows;
}

// What may be a secret (a password in a URL, the value after a misspelt token
// option) is never shown, whichever check refuses the command line.
std::vector<Row> secretRows() {
    const std::string secret = "Pa55-Secret";
    // A fixed address instead of $URL: these command lines must be refused before a request is
    // made, so nothing needs to listen there.
    const std::string port1 = "http://127.0.0.1:1";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Environment env;
        // The part of the message that must still be there. Checking only that the secret is
        // absent would also pass if the tool said nothing or complained about something else.
        const char* inStderr;
    };
    const std::vector<Case> cases = {
        {"a password in a URL of another scheme", {"--url", "ftp://u:" + secret + "@h", "get", "k"}, {}, "ftp://***@h"},
        {"a space in the password", {"--url", "http://u:" + secret + " x@h", "get", "k"}, {}, "http://***@h"},
        {"a password in a URL with a query",
         {"--url", "https://u:" + secret + "@h/?q=1", "get", "k"},
         {},
         "user name or password"},
        {"a query, which may hold a signature", {"--url", port1 + "/?sig=" + secret, "list"}, {}, "/?REDACTED'"},
        {"a fragment", {"--url", port1 + "/#" + secret, "list"}, {}, "/#REDACTED'"},
        {"a query in a URL that does not parse", {"--url", "http://[bad/?sig=" + secret, "list"}, {}, "/?REDACTED'"},
        {"a password in a URL from the environment",
         {"get", "k"},
         {{"BRISVANE_PREFS_URL", "ftp://u:" + secret + "@h"}},
         "ftp://***@h"},
        {"--Token and its value", {"--url", port1, "--Token", secret, "get", "k"}, {}, "unknown option --Token"},
        {"--Token= with a joined value",
         {"--url", port1, "get", "k", "--Token=" + secret},
         {},
         "unknown option --Token"},
        {"-t and its value", {"--url", port1, "-t", secret, "get", "k"}, {}, "unknown option -t"},
        {"-t with a joined value", {"--url", port1, "-t" + secret, "get", "k"}, {}, "unknown option -t"},
        {"a stray argument", {"--url", port1, "get", "k", secret}, {}, "1 unexpected argument"},
        {"where the subcommand goes", {"--url", port1, secret, "k"}, {}, "unknown subcommand (not"},
        {"after a misspelt option, without a subcommand", {"--Token", secret}, {}, "unknown option --Token; 1"},
    };
    std::vector<Row> rows;
    for (const Case& c : cases) {
        // Scope and user are supplied so that their absence cannot be what the tool complains
        // about. The URL is left to each case, since it is often the thing being tested.
        std::vector<std::string> args = {"--scope", "app", "--user", "alice"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        rows.push_back({.name = std::string("no secret shown for ") + c.name,
                        .args = args,
                        .env = c.env,
                        .exitStatus = kUsage,
                        .err = containing(c.inStderr),
                        .neverShown = {secret}});
    }
    return rows;
}

// A token file must be a regular file of at most 64 KiB; anything else is
// refused at once, by name, without reading from it. Nobody ever writes to
// the FIFO: opening it for reading in the usual way would wait forever.
std::vector<Row> tokenFileRows() {
    const std::string dir = kDir;
    // Builds a row whose failure must appear on both streams: JSON with the code on stdout, and on
    // stderr the file's path followed by the problem. The problem text begins with a space because
    // it is joined straight to the path, as in "$DIR/folder is not a regular file". The service
    // demands no token, so a failure can come only from the file.
    const auto refused = [&dir](const char* name, const char* file, const char* problem) {
        return Row{.name = std::string("token file that is ") + name,
                   .service = Service::Emulator,
                   .args = {kWhere, "--token-file", dir + "/" + file, "--json", "get", "theme"},
                   .exitStatus = kToolFailure,
                   .out = jsonMembers({{"code", "ToolFailure"}}),
                   .err = containing(dir + "/" + file + problem)};
    };
    std::vector<Row> rows = {
        refused("a folder", "folder", " is not a regular file"),
        refused("over 64 KiB", "oversized", " is too large"),
        refused("a FIFO", "fifo", " is not a regular file"),
    };
    // Refers to the FIFO row, which therefore has to stay last in the list above; a row added
    // after it would be the one skipped on Windows.
    rows.back().posixOnly = true;
    return rows;
}

std::vector<Row> unreachableServiceRows() {
    // "Code: 0" stands where an HTTP status would be, as no answer was received in either case.
    // The silent port accepts the connection, so without a limit of its own on the wait the second
    // row would depend on the tool's default.
    return {
        {.name = "service refuses the connection",
         .service = Service::Refusing,
         .args = {kWhere, "get", "theme"},
         .exitStatus = kRequestFailed,
         .err = containing("Code: 0")},
        // --timeout-ms bounds the wait.
        {.name = "service never answers",
         .service = Service::Silent,
         .args = {kWhere, "--timeout-ms", "200", "--json", "get", "theme"},
         .exitStatus = kRequestFailed,
         .out = jsonMembers({}, "Code: 0")},
    };
}

std::vector<Row> allRows() {
    std::vector<Row> rows;
    // The loop variable is a copy on purpose: the elements of an initialiser list are const and
    // cannot be moved from. The rows are then moved out of the copy.
    for (std::vector<Row> group :
         {sessionRows(), awkwardNameRows(), invalidUtf8Rows(), usageErrorRows(), helpAndVersionRows(), tokenRows(),
          secretRows(), tokenFileRows(), unreachableServiceRows()}) {
        rows.insert(rows.end(), std::make_move_iterator(group.begin()), std::make_move_iterator(group.end()));
    }
    return rows;
}

// GoogleTest builds a new fixture for each row, so every row has its own folder, service and
// store, and no row sees what another has stored.
class CliRun : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        // What the developer's shell holds must not change what a row sees.
        for (const char* name :
             {"BRISVANE_PREFS_URL", "BRISVANE_PREFS_SCOPE", "BRISVANE_PREFS_USER", "BRISVANE_PREFS_TOKEN"}) {
            // Kept in m_variables because the removal lasts only as long as the object does; a
            // local would undo it before the test body runs.
            m_variables.push_back(std::make_unique<ScopedVariable>(name, std::nullopt));
        }
        writeFiles();
        // Sets m_url, without which neither $WHERE nor $URL can be resolved, so nothing may call
        // resolved() before this.
        startService(GetParam());
    }

    // Stands for $URL and $DIR in text.
    std::string resolved(const std::string& text) const {
        // Also applied to expected texts, so a row can name the same file in its arguments and in
        // the message it waits for.
        return replaced(replaced(text, kUrl, m_url), kDir, m_dir.path().string());
    }

    std::vector<std::string> resolvedArgs(const std::vector<std::string>& args) const {
        std::vector<std::string> result;
        for (const std::string& arg : args) {
            if (arg == kWhere) {
                // Added as separate arguments, just as a shell would pass them, with m_url already
                // filled in.
                result.insert(result.end(), {"--url", m_url, "--scope", "app", "--user", "alice"});
            } else {
                result.push_back(resolved(arg));
            }
        }
        return result;
    }

    void setEnvironment(const Environment& env) {
        // Called from the test body, after SetUp has cleared the tool's variables and started the
        // service, because a value may contain $URL or $DIR.
        for (const auto& [name, value] : env) {
            m_variables.push_back(std::make_unique<ScopedVariable>(name, resolved(value)));
        }
    }

    // Null for the refusing, silent and failing services, which keep no preferences. Callers have
    // to check before they use it.
    BrisvaneEmulator::PreferenceStore* store() { return m_emulator ? &m_emulator->store() : nullptr; }

private:
    void writeFiles() const {
        const std::filesystem::path& dir = m_dir.path();
        // Ends in a newline, as an editor would leave it, while the wrong token below has none.
        // The rows using them need both forms to be accepted as a token.
        TestSupport::writeFile(dir / "good-token", std::string(kToken) + "\n");
        TestSupport::writeFile(dir / "wrong-token", kWrongToken);
        // Holds the right token, so that its row can show that the permissions cause a warning and
        // not a refusal.
        TestSupport::writeFile(dir / "shared-token", std::string(kToken) + "\n");
        // As a token file should be; the one others may read is the shared one.
        for (const char* owned : {"good-token", "wrong-token"}) {
            // Set explicitly because the mode of a new file depends on the process's umask. If
            // others could read these files, the rows that expect an empty stderr would find the
            // warning about permissions there.
            std::filesystem::permissions(dir / owned,
                                         std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        }
        // Also explicit, for the opposite reason: under a strict umask the file would not be
        // readable by others and the warning would not appear.
        std::filesystem::permissions(dir / "shared-token",
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                         std::filesystem::perms::group_read | std::filesystem::perms::others_read);
        // The right token followed by a second line in the form of an HTTP header. The row expects
        // the file to be refused, not cut off after the first line, so nothing from it can end up
        // in a request.
        TestSupport::writeFile(dir / "bad-token", std::string(kToken) + "\r\nX-Injected: 1\n");
        // 65537 bytes, one more than the 65536 that are allowed, so the row tests the limit
        // itself.
        TestSupport::writeFile(dir / "oversized", std::string((64 * 1024) + 1, 'a'));
        std::filesystem::create_directory(dir / "folder");
#ifndef _WIN32
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
#endif
    }

    // Every path has to set m_url. The sockets and the scripted server set it and return, while
    // the emulators break out and share the last line, which needs m_emulator. A new kind that
    // breaks without creating an emulator would dereference null there.
    void startService(const Row& row) {
        switch (row.service) {
        case Service::Refusing:
        case Service::Silent:
            m_port.emplace(row.service == Service::Silent ? LoopbackSocket::Mode::Silent
                                                          : LoopbackSocket::Mode::Refusing);
            m_url = m_port->url();
            return;
        case Service::Emulator:
            m_emulator = std::make_unique<InProcessEmulator>(BrisvaneEmulator::SettingsCatalog(), std::nullopt);
            break;
        case Service::EmulatorWithDefaults:
            m_emulator = std::make_unique<InProcessEmulator>(
                BrisvaneEmulator::SettingsCatalog({{"theme", "light"}, {"fontSize", "12"}}, {}), std::nullopt);
            break;
        case Service::EmulatorWithToken:
            // Declares no defaults, so whatever the token rows read must have been stored by the
            // row itself.
            m_emulator = std::make_unique<InProcessEmulator>(BrisvaneEmulator::SettingsCatalog(), kToken);
            break;
        case Service::FailingReads:
            // The bytes come from the row, so each row has a server that gives its own answer.
            m_scripted = failingReads(row.answerBytes);
            m_url = m_scripted->baseUrl();
            return;
        }
        m_url = m_emulator->url();
    }

    // Declared first and so destroyed last, after the services and the variables that may refer to
    // the folder.
    TestSupport::TempDir m_dir{"brisvane-cli"};
    // Declared before the services, so the emulator's thread has been joined by the time these
    // objects are destroyed and change the environment.
    std::vector<std::unique_ptr<ScopedVariable>> m_variables;
    std::optional<LoopbackSocket> m_port;
    // Exactly one of m_port, m_emulator and m_scripted is filled for a row; store() tells from
    // this one whether there are preferences to look at.
    std::unique_ptr<InProcessEmulator> m_emulator;
    std::unique_ptr<TestSupport::LoopbackHttpServer> m_scripted;
    std::string m_url;
};

TEST_P(CliRun, ExitStatusAndOutput) {
    const Row& row = GetParam();
#ifdef _WIN32
    if (row.posixOnly) {
        // Returns from the test body here, before anything is stored or run.
        GTEST_SKIP() << "Windows has no FIFOs at file-system paths";
    }
#endif
    for (const Preference& preference : row.storedBefore) {
        ASSERT_NE(store(), nullptr) << "only the local service stores preferences";
        // Written to the store directly, under scope "app" as in $WHERE, so the row depends on
        // none of the tool's other subcommands.
        store()->set("app", preference.user, preference.key, preference.value.value());
    }
    setEnvironment(row.env);

    std::vector<std::string> args = resolvedArgs(row.args);
    // The program's name goes first, where main() would find it. It has to be inserted before the
    // pointers below are taken, since inserting moves the strings.
    args.insert(args.begin(), "brisvane-prefs");
    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const std::string& arg : args) {
        // Points into args, which must therefore stay unchanged until run() has returned.
        argv.push_back(arg.c_str());
    }
    std::ostringstream out;
    std::ostringstream err;
    // Runs in this process with streams of its own, so the output is captured without starting a
    // program, and the tool sees the environment set above.
    const int status = BrisvanePrefsCli::run(static_cast<int>(argv.size()), argv.data(), out, err);

    // Not fatal, so the streams are still checked after a wrong status. Both are printed with it,
    // since they usually tell why the tool ended differently.
    EXPECT_EQ(status, row.exitStatus) << "stdout: " << out.str() << "\nstderr: " << err.str();
    // Rebuilt because the row is const and its text still holds the placeholders. The message
    // prefix is passed on as it is, so a placeholder in it would not be replaced.
    check("stdout", {row.out.how, resolved(row.out.text), row.out.messagePrefix}, out.str());
    check("stderr", {row.err.how, resolved(row.err.text), row.err.messagePrefix}, err.str());
    for (const std::string& secret : row.neverShown) {
        // Both streams are searched for each secret, as an error message may appear in the JSON on
        // stdout as well as on stderr.
        EXPECT_THAT(out.str(), Not(HasSubstr(secret)));
        EXPECT_THAT(err.str(), Not(HasSubstr(secret)));
    }
    for (const Preference& preference : row.storedAfter) {
        ASSERT_NE(store(), nullptr) << "only the local service stores preferences";
        // Compared as optionals: after a clear the row's empty value matches only if the key is
        // gone, and a value left in the store fails the row.
        EXPECT_EQ(store()->get("app", preference.user, preference.key), preference.value) << preference.key;
    }
}

// Makes one test of each row, so a new row in any of the groups runs without further registration,
// provided its function is listed in allRows().
INSTANTIATE_TEST_SUITE_P(Rows, CliRun, ::testing::ValuesIn(allRows()), TestSupport::rowName<Row>);

} // namespace
