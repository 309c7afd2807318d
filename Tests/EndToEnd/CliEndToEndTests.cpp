// brisvane-prefs run as a process against the local preferences service: what
// it prints, and the exit status it ends with.

#include "EmulatorProcess.h"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace BrisvaneEndToEnd {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr int kRequestFailed = 4;
constexpr int kMissingData = 3;
constexpr int kUsage = 64;

std::string describe(const ProgramResult& result) {
    return "exit " + std::to_string(result.exitStatus) + "\nstdout: " + result.out + "\nstderr: " + result.err;
}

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

TEST_F(CliEndToEnd, UsageErrorsExitWith64AndPrintNothingOnStdout) {
    startEmulator();
    const std::string url = m_emulator->url();
    const std::vector<std::vector<std::string>> cases = {
        {"--url", url, "--scope", "app", "--user", "alice"},
        {"--url", url, "--scope", "app", "--user", "alice", "frobnicate"},
        {"--url", url, "--scope", "app", "--user", "alice", "set", "theme"},
        {"--url", url, "--scope", "app", "--user", "alice", "get"},
        {"--url", url, "--scope", "app", "--user", "alice", "get", "theme", "extra"},
        {"--url", url, "--scope", "app", "--user", "alice", "get", ""},
        {"--url", url, "--scope", "app", "get", "theme"},
        {"--url", url, "--user", "alice", "get", "theme"},
        {"--scope", "app", "--user", "alice", "get", "theme"},
        {"--url", url, "--scope", "", "--user", "alice", "get", "theme"},
        {"--url", url, "--scope", "app", "--user", "alice", "--timeout-ms", "0", "get", "theme"},
        {"--url", url, "--scope", "app", "--user", "alice", "--timeout-ms", "soon", "get", "theme"},
        {"--url", url, "--scope", "app", "--user", "alice", "--no-such-option", "get", "theme"},
        {"--url", "127.0.0.1:8080", "--scope", "app", "--user", "alice", "get", "theme"},
        {"--url", "ftp://127.0.0.1/", "--scope", "app", "--user", "alice", "get", "theme"},
        {"--url", "http://u:p@127.0.0.1:1", "--scope", "app", "--user", "alice", "get", "theme"},
        {"--url", url + "/?x=1", "--scope", "app", "--user", "alice", "get", "theme"},
        {"--url", url, "--scope", "app", "--user", "alice", "--token-file", "", "get", "theme"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& arg : args) {
            shown += "[" + arg + "] ";
        }
        SCOPED_TRACE(shown);
        const ProgramResult result = runProgram(cliProgram(), args);
        EXPECT_EQ(result.exitStatus, kUsage) << describe(result);
        EXPECT_EQ(result.out, "");
        EXPECT_THAT(result.err, Not(IsEmpty()));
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
        if (args.size() > 1) {
            EXPECT_THAT(result.out, HasSubstr(args.front()));
        }
    }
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
