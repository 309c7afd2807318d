// brisvane-prefs run as a process against the local preferences service: what
// it prints, and the exit status it ends with.

#include "EmulatorProcess.h"

#include <BrisvaneUserPreferencesSDK/Version.h>
#include <TestSupport/LoopbackHttpServer.h>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace BrisvaneEndToEnd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr int kRequestFailed = 4;
constexpr int kMissingData = 3;
constexpr int kUsage = 64;
constexpr int kToolFailure = 1;

std::string describe(const ProgramResult& result) {
    return "exit " + std::to_string(result.exitStatus) + "\nstdout: " + result.out + "\nstderr: " + result.err;
}

// Strict: Boost.JSON's parser refuses text that is not valid UTF-8 unless told
// otherwise.
boost::json::object parseObject(const std::string& text) {
    boost::system::error_code error;
    boost::json::value parsed = boost::json::parse(text, error);
    if (error || !parsed.is_object()) {
        ADD_FAILURE() << "not one JSON object: [" << text << "]";
        return {};
    }
    return parsed.as_object();
}

class CliEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { writeFile(m_settingsFile, R"({"settings": {"theme": "light", "fontSize": "12"}})"); }

    // Runs the tool with --url, --scope and --user of this fixture's service
    // before the given arguments.
    ProgramResult prefs(const std::vector<std::string>& args, const Environment& env = {}) const {
        std::vector<std::string> full = {"--url", m_emulator->url(), "--scope", "app", "--user", "alice"};
        full.insert(full.end(), args.begin(), args.end());
        return runProgram(cliProgram(), full, env);
    }

    void startEmulator(const std::vector<std::string>& args = {}, const Environment& env = {}) {
        m_emulator.emplace(args, env);
    }

    TempDir m_dir;
    std::filesystem::path m_settingsFile = m_dir.path() / "settings.json";
    std::optional<EmulatorProcess> m_emulator;
};

TEST_F(CliEndToEnd, HumanOutputOfASession) {
    startEmulator({"--settings", m_settingsFile.string()});

    const ProgramResult set = prefs({"set", "theme", "dark"});
    EXPECT_EQ(set.exitStatus, 0) << describe(set);
    EXPECT_EQ(set.out, "");
    EXPECT_EQ(set.err, "");

    const ProgramResult get = prefs({"get", "theme"});
    EXPECT_EQ(get.exitStatus, 0) << describe(get);
    EXPECT_EQ(get.out, "dark\n");

    const ProgramResult list = prefs({"list"});
    EXPECT_EQ(list.exitStatus, 0) << describe(list);
    EXPECT_EQ(list.out, "fontSize = 12\ntheme = dark\n");

    const ProgramResult clear = prefs({"clear", "theme"});
    EXPECT_EQ(clear.exitStatus, 0) << describe(clear);
    EXPECT_EQ(clear.out, "");

    const ProgramResult missing = prefs({"get", "theme"});
    EXPECT_EQ(missing.exitStatus, kRequestFailed) << describe(missing);
    EXPECT_EQ(missing.out, "");
    EXPECT_THAT(missing.err, HasSubstr("Code: 404"));

    const ProgramResult clearMissing = prefs({"clear", "theme"});
    EXPECT_EQ(clearMissing.exitStatus, kRequestFailed) << describe(clearMissing);
}

TEST_F(CliEndToEnd, JsonOutputOfASession) {
    startEmulator({"--settings", m_settingsFile.string()});

    const ProgramResult set = prefs({"--json", "set", "theme", "dark"});
    ASSERT_EQ(set.exitStatus, 0) << describe(set);
    EXPECT_EQ(parseObject(set.out), (boost::json::object{{"ok", true}, {"key", "theme"}, {"value", "dark"}}));

    // Options of the tool may follow the subcommand.
    const ProgramResult get = prefs({"get", "theme", "--json"});
    ASSERT_EQ(get.exitStatus, 0) << describe(get);
    EXPECT_EQ(parseObject(get.out), (boost::json::object{{"ok", true}, {"key", "theme"}, {"value", "dark"}}));

    const ProgramResult list = prefs({"--json", "list"});
    ASSERT_EQ(list.exitStatus, 0) << describe(list);
    EXPECT_EQ(parseObject(list.out),
              (boost::json::object{{"ok", true}, {"settings", {{"fontSize", "12"}, {"theme", "dark"}}}}));

    const ProgramResult clear = prefs({"--json", "clear", "theme"});
    ASSERT_EQ(clear.exitStatus, 0) << describe(clear);
    EXPECT_EQ(parseObject(clear.out), (boost::json::object{{"ok", true}, {"key", "theme"}}));

    const ProgramResult missing = prefs({"--json", "get", "theme"});
    ASSERT_EQ(missing.exitStatus, kRequestFailed) << describe(missing);
    const boost::json::object failure = parseObject(missing.out);
    EXPECT_EQ(failure.at("ok"), false);
    EXPECT_EQ(failure.at("code"), "RequestFailed");
    EXPECT_EQ(failure.at("codeValue"), kRequestFailed);
    const std::string message(failure.at("message").as_string());
    EXPECT_THAT(message, StartsWith("Code: 404"));
    // The message is on stderr too, for whoever watches the terminal.
    EXPECT_THAT(missing.err, HasSubstr("Code: 404"));
}

TEST_F(CliEndToEnd, ListWithNothingKnownExitsWithMissingData) {
    startEmulator();
    const ProgramResult list = prefs({"--json", "list"});
    EXPECT_EQ(list.exitStatus, kMissingData) << describe(list);
    const boost::json::object failure = parseObject(list.out);
    EXPECT_EQ(failure.at("code"), "MissingData");
    EXPECT_EQ(failure.at("message"), "No results found in response json");
}

TEST_F(CliEndToEnd, AwkwardKeysAndValuesRoundTrip) {
    startEmulator();
    const std::string key = "a/b?c#d %é\r\n";
    const std::string value = "-starts with a dash\t\"quoted\"";

    // "--" ends the options, so a value may start with "-".
    const ProgramResult set = prefs({"set", key, "--", value});
    ASSERT_EQ(set.exitStatus, 0) << describe(set);

    const ProgramResult get = prefs({"get", key});
    ASSERT_EQ(get.exitStatus, 0) << describe(get);
    EXPECT_EQ(get.out, value + "\n");

    const ProgramResult json = prefs({"--json", "list"});
    ASSERT_EQ(json.exitStatus, 0) << describe(json);
    EXPECT_EQ(parseObject(json.out), (boost::json::object{{"ok", true}, {"settings", {{key, value}}}}));

    // Control characters from the service are shown escaped on a terminal, so
    // each setting stays on one line.
    const ProgramResult human = prefs({"list"});
    ASSERT_EQ(human.exitStatus, 0) << describe(human);
    EXPECT_EQ(human.out, "a/b?c#d %é\\x0d\\x0a = " + value + "\n");
}

// Bytes that are not UTF-8 reach the JSON output from the command line (a key,
// a value) and from the service (an error body); each invalid byte becomes
// U+FFFD, so the output stays JSON.
TEST_F(CliEndToEnd, JsonOutputStaysValidForBytesThatAreNotUtf8) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string shown;
    };
    const std::string replacement = "\xEF\xBF\xBD";
    const std::vector<Case> cases = {
        {"lone continuation byte", "\x80", replacement},
        {"truncated sequence", "\xE2\x82", replacement + replacement},
        {"overlong encoding of /", "\xC0\xAF", replacement + replacement},
        {"surrogate encoded in UTF-8", "\xED\xA0\x80", replacement + replacement + replacement},
        {"0xFF", "\xFF", replacement},
        {"valid text is kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::LoopbackHttpServer service([&c](const TestSupport::RecordedRequest& request) {
            TestSupport::ScriptedResponse response;
            response.status = request.method == "PUT" ? 204 : 500;
            response.body = request.method == "PUT" ? "" : "oops " + c.bytes;
            return response;
        });
        const std::vector<std::string> where = {"--url", service.baseUrl(), "--scope", "app", "--user", "alice"};
        auto with = [&where](std::vector<std::string> args) {
            args.insert(args.begin(), where.begin(), where.end());
            return args;
        };

        const ProgramResult set = runProgram(cliProgram(), with({"--json", "set", "k" + c.bytes + "z", "v" + c.bytes}));
        ASSERT_EQ(set.exitStatus, 0) << describe(set);
        EXPECT_EQ(parseObject(set.out),
                  (boost::json::object{{"ok", true}, {"key", "k" + c.shown + "z"}, {"value", "v" + c.shown}}));

        const ProgramResult failed = runProgram(cliProgram(), with({"--json", "get", "theme"}));
        ASSERT_EQ(failed.exitStatus, kRequestFailed) << describe(failed);
        EXPECT_EQ(parseObject(failed.out).at("message"), boost::json::string("Code: 500 Message: oops " + c.shown));
    }
}

TEST_F(CliEndToEnd, ConfigurationFromTheEnvironment) {
    startEmulator();
    const Environment env = {
        {"BRISVANE_PREFS_URL", m_emulator->url()}, {"BRISVANE_PREFS_SCOPE", "app"}, {"BRISVANE_PREFS_USER", "bob"}};

    const ProgramResult set = runProgram(cliProgram(), {"set", "theme", "dark"}, env);
    ASSERT_EQ(set.exitStatus, 0) << describe(set);
    const ProgramResult get = runProgram(cliProgram(), {"get", "theme"}, env);
    EXPECT_EQ(get.exitStatus, 0) << describe(get);
    EXPECT_EQ(get.out, "dark\n");

    // A flag wins over the environment: alice has no theme.
    const ProgramResult other = runProgram(cliProgram(), {"--user", "alice", "get", "theme"}, env);
    EXPECT_EQ(other.exitStatus, kRequestFailed) << describe(other);
}

// Every kind of command line the tool refuses, by the parser or by its own
// checks: status 64, nothing on stdout, and on stderr the problem on one line
// and a pointer to --help on a second.
TEST(CliUsageErrors, SayWhatIsWrongInOneLine) {
    // Refuses connections: a case that got past the checks would fail with
    // RequestFailed instead of reaching anything.
    const LoopbackSocket refusing(LoopbackSocket::Mode::Refusing);
    const std::string url = refusing.url();
    const std::vector<std::string> where = {"--url", url, "--scope", "app", "--user", "alice"};
    const auto with = [&where](std::vector<std::string> args) {
        args.insert(args.begin(), where.begin(), where.end());
        return args;
    };
    const std::string timeoutRange = "--timeout-ms must be a whole number of milliseconds from 1 to 86400000, not ";
    const std::string subcommands = "expected set, get, clear or list";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"unknown option", with({"--no-such-option", "get", "theme"}), "unknown option --no-such-option"},
        {"unknown options, one with a value joined", with({"--frob=1", "-x", "list"}), "unknown options --frob, -x"},
        {"control characters in an unknown option", with({"--a\x1b[2J", "list"}), "unknown option --a\\x1b[2J"},
        // The misspelt --url leaves --url missing; the misspelling is what to fix.
        {"misspelt option with its value",
         {"--ur", url, "--scope", "app", "--user", "alice", "get", "theme"},
         "unknown option --ur; 1 unexpected argument (not shown, since it may be a secret)"},
        {"missing value", with({"get", "theme", "--timeout-ms"}), "--timeout-ms needs a value"},
        {"not a number", with({"--timeout-ms", "soon", "get", "theme"}), timeoutRange + "'soon'"},
        {"below the range", with({"--timeout-ms", "0", "get", "theme"}), timeoutRange + "'0'"},
        {"above the range", with({"--timeout-ms", "86400001", "get", "theme"}), timeoutRange + "'86400001'"},
        {"negative", with({"--timeout-ms", "-1", "get", "theme"}), timeoutRange + "'-1'"},
        {"hexadecimal", with({"--timeout-ms", "0x10", "get", "theme"}), timeoutRange + "'0x10'"},
        {"a value for a flag", with({"--json=yes", "list"}), "--json takes no value"},
        {"an option twice", with({"--url", url, "list"}), "--url may be given only once"},
        {"required option missing",
         {"--scope", "app", "--user", "alice", "get", "theme"},
         "--url is required (or set BRISVANE_PREFS_URL)"},
        {"another required option missing",
         {"--url", url, "--scope", "app", "list"},
         "--user is required (or set BRISVANE_PREFS_USER)"},
        {"unknown subcommand", with({"frob"}), "unknown subcommand 'frob'; " + subcommands},
        {"unknown subcommand and nothing else", {"frob"}, "unknown subcommand 'frob'; " + subcommands},
        {"unknown subcommand that may be a token", with({"c2VjcmV0LXRva2Vu.x"}),
         "unknown subcommand (not shown, since it may be a secret); " + subcommands},
        {"missing subcommand", with({}), "a subcommand is required: set, get, clear or list"},
        {"missing key", with({"get"}), "get needs KEY"},
        {"missing value to set", with({"set", "theme"}), "set needs KEY and VALUE"},
        {"one argument too many", with({"get", "theme", "extra"}),
         "1 unexpected argument (not shown, since it may be a secret)"},
        {"two arguments too many", with({"list", "a", "b"}),
         "2 unexpected arguments (not shown, since they may be secrets)"},
        {"empty key", with({"get", ""}), "KEY must not be empty"},
        {"empty scope", {"--url", url, "--scope", "", "--user", "alice", "list"}, "--scope must not be empty"},
        {"empty token file name", with({"--token-file", "", "list"}), "--token-file must not be empty"},
        {"URL that is not absolute",
         {"--url", "127.0.0.1:8080", "--scope", "app", "--user", "alice", "list"},
         "--url must be an absolute URL such as http://127.0.0.1:8080, not '127.0.0.1:8080'"},
        {"URL of another scheme",
         {"--url", "ftp://127.0.0.1/", "--scope", "app", "--user", "alice", "list"},
         "--url must start with http:// or https://, not 'ftp://127.0.0.1/'"},
        {"URL with a query",
         {"--url", url + "/?x=1", "--scope", "app", "--user", "alice", "list"},
         "--url must be a base URL without a query or fragment, not '" + url + "/?x=1'"},
        {"token on the command line", with({"--token", "t0ken", "list"}),
         "--token is not accepted: a token on the command line is visible to other users; use "
         "BRISVANE_PREFS_TOKEN or --token-file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!argumentsReachThePrograms(c.args)) {
            continue;
        }
        const ProgramResult result = runProgram(cliProgram(), c.args);
        EXPECT_EQ(result.exitStatus, kUsage) << describe(result);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(withNewlineEnds(result.err), "brisvane-prefs: " + c.message + "\nRun with --help for usage.\n");
    }
}

TEST_F(CliEndToEnd, HelpForTheToolAndEachSubcommand) {
    const std::vector<std::vector<std::string>> cases = {
        {"--help"}, {"-h"}, {"set", "--help"}, {"get", "--help"}, {"clear", "--help"}, {"list", "--help"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        const ProgramResult result = runProgram(cliProgram(), args);
        EXPECT_EQ(result.exitStatus, 0) << describe(result);
        EXPECT_THAT(result.out, HasSubstr("Usage"));
        EXPECT_EQ(result.err, "");
        if (args.size() > 1) {
            EXPECT_THAT(result.out, HasSubstr(args.front()));
        }
    }
}

// The required options need not be given; after a subcommand it still works.
TEST_F(CliEndToEnd, VersionShowsTheToolAndTheLibraryVersion) {
    const std::vector<std::vector<std::string>> cases = {{"--version"}, {"--json", "--version"}, {"list", "--version"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        const ProgramResult result = runProgram(cliProgram(), args);
        EXPECT_EQ(result.exitStatus, 0) << describe(result);
        EXPECT_EQ(result.out, std::string("brisvane-prefs ") + BRISVANE_PREFERENCES_SDK_VERSION_STRING + "\n");
        EXPECT_EQ(result.err, "");
    }
}

// Output that does not reach stdout is a failure, as with coreutils, whatever
// printed it: a value lost to a full disk or a closed stdout must not pass for
// success in a script.
TEST_F(CliEndToEnd, OutputThatCannotBeWrittenExitsWith1) {
#ifndef __linux__
    GTEST_SKIP() << "needs /dev/full and a POSIX shell to redirect or close stdout";
#else
    startEmulator({"--settings", m_settingsFile.string()});
    constexpr const char* full = "write error: No space left on device";
    constexpr const char* closed = "write error: Bad file descriptor";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* redirect;
        int exitStatus;
        const char* inStderr;
    };
    const std::vector<Case> cases = {
        // Nothing to write, so nothing lost; and then there is a value to get.
        {"set with stdout closed", {"set", "theme", "dark"}, ">&-", 0, ""},
        {"a value to a full disk", {"get", "theme"}, ">/dev/full", kToolFailure, full},
        {"a value with stdout closed", {"get", "theme"}, ">&-", kToolFailure, closed},
        {"JSON settings to a full disk", {"--json", "list"}, ">/dev/full", kToolFailure, full},
        {"a JSON failure to a full disk", {"--json", "get", "absent"}, ">/dev/full", kToolFailure, full},
        {"the help to a full disk", {"--help"}, ">/dev/full", kToolFailure, full},
        {"the version with stdout closed", {"--version"}, ">&-", kToolFailure, closed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-c", R"(exec "$0" "$@" )" + std::string(c.redirect), cliProgram().string()};
        args.insert(args.end(), {"--url", m_emulator->url(), "--scope", "app", "--user", "alice"});
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProgramResult result = runProgram("/bin/sh", args);
        EXPECT_EQ(result.exitStatus, c.exitStatus) << describe(result);
        EXPECT_THAT(result.err, HasSubstr(c.inStderr));
        if (c.exitStatus == 0) {
            EXPECT_EQ(result.err, "");
        }
    }
#endif
}

TEST_F(CliEndToEnd, TokenIsSentButNeverShown) {
    const std::string token = "cli-Secret.Token_42";
    const std::string wrongToken = "not-the-Secret_99";
    startEmulator({}, {{"BRISVANE_EMULATOR_TOKEN", token}});
    const auto goodFile = m_dir.path() / "good-token";
    writeFile(goodFile, token + "\n");
    const auto wrongFile = m_dir.path() / "wrong-token";
    writeFile(wrongFile, wrongToken);
    const auto badFile = m_dir.path() / "bad-token";
    writeFile(badFile, token + "\r\nX-Injected: 1\n");

    struct Case {
        const char* name;
        std::vector<std::string> args;
        Environment env;
        int exitStatus;
        const char* inStderr;
    };
    const std::vector<Case> cases = {
        {"from the environment", {"--json", "set", "theme", "dark"}, {{"BRISVANE_PREFS_TOKEN", token}}, 0, ""},
        {"from a file", {"--token-file", goodFile.string(), "--json", "get", "theme"}, {}, 0, ""},
        {"the file wins over the environment",
         {"--token-file", goodFile.string(), "get", "theme"},
         {{"BRISVANE_PREFS_TOKEN", wrongToken}},
         0,
         ""},
        {"wrong, from the environment",
         {"--json", "get", "theme"},
         {{"BRISVANE_PREFS_TOKEN", wrongToken}},
         kRequestFailed,
         "Code: 401"},
        {"wrong, from a file", {"--token-file", wrongFile.string(), "get", "theme"}, {}, kRequestFailed, "Code: 401"},
        {"none", {"--json", "list"}, {}, kRequestFailed, "Code: 401"},
        {"a file that cannot be read",
         {"--json", "--token-file", (m_dir.path() / "absent").string(), "get", "theme"},
         {},
         1,
         "token file"},
        {"a file with a second line", {"--token-file", badFile.string(), "get", "theme"}, {}, 1, "token"},
        {"on the command line", {"--token", token, "get", "theme"}, {}, kUsage, "--token"},
        {"on the command line, joined", {"--token=" + token, "get", "theme"}, {}, kUsage, "--token"},
        {"on the command line, and a usage error", {"--token", token, "get"}, {}, kUsage, "--token"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramResult result = prefs(c.args, c.env);
        EXPECT_EQ(result.exitStatus, c.exitStatus) << describe(result);
        EXPECT_THAT(result.err, HasSubstr(c.inStderr));
        for (const std::string& secret : {token, wrongToken}) {
            EXPECT_THAT(result.out, Not(HasSubstr(secret)));
            EXPECT_THAT(result.err, Not(HasSubstr(secret)));
        }
    }
}

// What may be a secret (a password in a URL, the value after a misspelt token
// option) is never shown, whichever check refuses the command line.
TEST_F(CliEndToEnd, UsageErrorsShowNoSecrets) {
    const std::string secret = "Pa55-Secret";
    const std::vector<std::string> where = {"--scope", "app", "--user", "alice"};
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Environment env;
        const char* inStderr;
    };
    const std::vector<Case> cases = {
        {"a password in a URL of another scheme", {"--url", "ftp://u:" + secret + "@h", "get", "k"}, {}, "ftp://***@h"},
        {"a space in the password", {"--url", "http://u:" + secret + " x@h", "get", "k"}, {}, "http://***@h"},
        {"a password in a URL with a query",
         {"--url", "https://u:" + secret + "@h/?q=1", "get", "k"},
         {},
         "user name or password"},
        {"a password in a URL from the environment",
         {"get", "k"},
         {{"BRISVANE_PREFS_URL", "ftp://u:" + secret + "@h"}},
         "ftp://***@h"},
        {"--Token", {"--url", "http://127.0.0.1:1", "--Token", secret, "get", "k"}, {}, "unknown option --Token"},
        {"--Token=", {"--url", "http://127.0.0.1:1", "get", "k", "--Token=" + secret}, {}, "unknown option --Token"},
        {"-t", {"--url", "http://127.0.0.1:1", "-t", secret, "get", "k"}, {}, "unknown option -t"},
        {"-t joined", {"--url", "http://127.0.0.1:1", "-t" + secret, "get", "k"}, {}, "unknown option -t"},
        {"a stray argument", {"--url", "http://127.0.0.1:1", "get", "k", secret}, {}, "1 unexpected argument"},
        {"where the subcommand goes", {"--url", "http://127.0.0.1:1", secret, "k"}, {}, "unknown subcommand (not"},
        {"after a misspelt option, without a subcommand", {"--Token", secret}, {}, "unknown option --Token; 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = where;
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProgramResult result = runProgram(cliProgram(), args, c.env);
        EXPECT_EQ(result.exitStatus, kUsage) << describe(result);
        EXPECT_THAT(result.err, HasSubstr(c.inStderr));
        EXPECT_THAT(result.err, Not(HasSubstr(secret)));
        EXPECT_THAT(result.out, Not(HasSubstr(secret)));
    }
}

// A token file must be a regular file of at most 64 KiB; anything else is
// refused at once, by name, without reading from it.
TEST_F(CliEndToEnd, TokenFileThatIsNotASmallRegularFileIsRefused) {
    startEmulator();
    const auto oversized = m_dir.path() / "oversized";
    writeFile(oversized, std::string((64 * 1024) + 1, 'a'));
    const auto folder = m_dir.path() / "folder";
    std::filesystem::create_directory(folder);
    struct Case {
        const char* name;
        std::filesystem::path file;
        const char* inStderr;
    };
    std::vector<Case> cases = {
        {"a folder", folder, "is not a regular file"},
        {"a file over 64 KiB", oversized, "is too large"},
    };
#ifndef _WIN32
    // Nobody ever writes to it: opening it for reading in the usual way
    // would wait forever.
    const auto fifo = m_dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({"a FIFO", fifo, "is not a regular file"});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramResult result = runProgram(cliProgram(),
                                                {"--url", m_emulator->url(), "--scope", "app", "--user", "alice",
                                                 "--token-file", c.file.string(), "--json", "get", "theme"},
                                                {}, std::chrono::seconds(20));
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitStatus, kToolFailure) << describe(result);
        EXPECT_THAT(result.err, HasSubstr(c.file.string()));
        EXPECT_THAT(result.err, HasSubstr(c.inStderr));
        EXPECT_EQ(parseObject(result.out).at("code"), "ToolFailure");
    }
}

TEST_F(CliEndToEnd, UnreachableOrSilentServiceExitsWithRequestFailed) {
    const LoopbackSocket refusing(LoopbackSocket::Mode::Refusing);
    const ProgramResult refused =
        runProgram(cliProgram(), {"--url", refusing.url(), "--scope", "app", "--user", "alice", "get", "theme"});
    EXPECT_EQ(refused.exitStatus, kRequestFailed) << describe(refused);
    EXPECT_THAT(refused.err, HasSubstr("Code: 0"));

    // A service that takes the connection and never answers: --timeout-ms
    // bounds the wait.
    const LoopbackSocket silent(LoopbackSocket::Mode::Silent);
    const ProgramResult timedOut = runProgram(cliProgram(), {"--url", silent.url(), "--scope", "app", "--user", "alice",
                                                             "--timeout-ms", "200", "--json", "get", "theme"});
    EXPECT_EQ(timedOut.exitStatus, kRequestFailed) << describe(timedOut);
    EXPECT_THAT(std::string(parseObject(timedOut.out).at("message").as_string()), StartsWith("Code: 0"));
}

} // namespace
} // namespace BrisvaneEndToEnd
