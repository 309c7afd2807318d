// brisvane-prefs run as a process against the local preferences service: what
// it prints, and the exit status it ends with.

#include "EmulatorProcess.h"

#include <TestSupport/LoopbackSocket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace BrisvaneEndToEnd {
namespace {

using ::testing::HasSubstr;

constexpr int kRequestFailed = 4;
constexpr int kUsage = 64;
constexpr int kToolFailure = 1;

std::string describe(const ProgramResult& result) {
    return "exit " + std::to_string(result.exitStatus) + "\nstdout: " + result.out + "\nstderr: " + result.err;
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

// The rest of the tool's behaviour is tested in process (Tests/Cli); these
// see what only a real process shows: the streams it writes to, the status it
// exits with, and the environment it inherits.

// A value goes to stdout byte for byte: in binary mode on Windows too, where
// text mode would end the line with CR LF.
TEST_F(CliEndToEnd, SessionReachesTheRealStdout) {
    startEmulator({"--settings", m_settingsFile.string()});

    const ProgramResult set = prefs({"set", "theme", "dark"});
    EXPECT_EQ(set.exitStatus, 0) << describe(set);
    EXPECT_EQ(set.out, "");
    EXPECT_EQ(set.err, "");

    const ProgramResult get = prefs({"get", "theme"});
    EXPECT_EQ(get.exitStatus, 0) << describe(get);
    EXPECT_EQ(get.out, "dark\n");
    EXPECT_EQ(get.err, "");
}

TEST(CliUsageErrors, ReachTheRealStderrWithStatus64) {
    const TestSupport::LoopbackSocket refusing(TestSupport::LoopbackSocket::Mode::Refusing);
    const ProgramResult result = runProgram(cliProgram(), {"--url", refusing.url(), "--scope", "app", "--user", "alice",
                                                           "--no-such-option", "get", "theme"});
    EXPECT_EQ(result.exitStatus, kUsage) << describe(result);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(withNewlineEnds(result.err),
              "brisvane-prefs: unknown option --no-such-option\nRun with --help for usage.\n");
}

TEST_F(CliEndToEnd, UnreachableServiceExitsWithRequestFailed) {
    const TestSupport::LoopbackSocket refusing(TestSupport::LoopbackSocket::Mode::Refusing);
    const ProgramResult refused =
        runProgram(cliProgram(), {"--url", refusing.url(), "--scope", "app", "--user", "alice", "get", "theme"});
    EXPECT_EQ(refused.exitStatus, kRequestFailed) << describe(refused);
    EXPECT_EQ(refused.out, "");
    EXPECT_THAT(refused.err, HasSubstr("Code: 0"));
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

} // namespace
} // namespace BrisvaneEndToEnd
