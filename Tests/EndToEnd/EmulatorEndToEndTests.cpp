// The local preferences service run as a process: how it starts, stops and
// keeps serving when its surroundings misbehave (a standard error nobody
// reads, a shortage of file descriptors, a state file it could not save), and
// the faults it injects when asked to.

#include "EmulatorProcess.h"

#include <BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDK.h>
#include <BrisvaneUserPreferencesSDK/Version.h>
#include <Qelt/HTTPClient.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace BrisvaneEndToEnd {
namespace {

using Qelt::BrisvaneUserPreferencesSDK::BrisvaneUserPreferencesSDKImpl;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
using tcp = boost::asio::ip::tcp;

// A client whose requests give up after a few seconds, so that a service that
// stopped answering fails the test instead of hanging it.
BrisvaneUserPreferencesSDKImpl clientOf(const EmulatorProcess& emulator) {
    Qelt::HTTPClientOptions options;
    options.setConnectTimeout(std::chrono::seconds(5));
    options.setTotalTimeout(std::chrono::seconds(10));
    return {emulator.url(), "app", "alice", std::make_shared<Qelt::HTTPClient>(true, options)};
}

// Without any other option, and whatever the platform's line end.
TEST(EmulatorEndToEnd, VersionShowsTheProgramAndTheLibraryVersion) {
    const ProgramResult result = runProgram(emulatorProgram(), {"--version"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    std::string out = result.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    EXPECT_EQ(out, std::string("brisvane-prefs-emulator ") + BRISVANE_PREFERENCES_SDK_VERSION_STRING);
    EXPECT_EQ(result.err, "");
}

// Waits until the file holds text, for up to ten seconds.
bool waitForText(const std::filesystem::path& file, const std::string& text) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        if (TestSupport::readFile(file).find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(EmulatorEndToEnd, KeepsServingWhileNobodyReadsItsStandardError) {
    EmulatorLaunch launch;
    launch.errorOutput = EmulatorLaunch::ErrorOutput::UnreadPipe;
    EmulatorProcess emulator({"--log-level", "info"}, {}, launch);
    const BrisvaneUserPreferencesSDKImpl client = clientOf(emulator);

    // Each request logs its path: some 4 KB a line, so a few hundred lines are
    // far more than any pipe holds.
    const std::string longKey(4000, 'k');
    for (int i = 0; i < 300; ++i) {
        const auto [value, error] = client.getPreference(longKey);
        ASSERT_THAT(error.message, HasSubstr("Code: 404")) << "request " << i;
    }
    ASSERT_TRUE(client.setPreference("theme", "dark").isOk());
    EXPECT_EQ(client.getPreference("theme").first, "dark");
#ifndef _WIN32
    EXPECT_EQ(emulator.stop(), 0);
#endif
}

// A token file that other users may read lets them in too: the service
// warns of it at its start, as ssh does of a key, and of a private one not.
TEST(EmulatorEndToEnd, WarnsOfATokenFileOthersMayRead) {
#ifdef _WIN32
    GTEST_SKIP() << "who may read a file is its ACL's matter on Windows, which the service does not read";
#else
    const TempDir dir;
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "mode 0644" : "mode 0600");
        const std::filesystem::path token = dir.path() / (shared ? "shared-token" : "own-token");
        writeFile(token, "s3cret\n");
        using std::filesystem::perms;
        std::filesystem::permissions(token, shared ? perms::owner_read | perms::owner_write | perms::group_read |
                                                         perms::others_read
                                                   : perms::owner_read | perms::owner_write);
        EmulatorLaunch launch;
        launch.errorOutput = EmulatorLaunch::ErrorOutput::File;
        launch.errorFile = dir.path() / (shared ? "shared.log" : "own.log");
        EmulatorProcess emulator({"--token-file", token.string()}, {}, launch);
        EXPECT_EQ(emulator.stop(), 0);
        const std::string log = TestSupport::readFile(launch.errorFile);
        const std::string warning = "the token file " + token.string() + " can be read or written by other users";
        EXPECT_EQ(log.find(warning) != std::string::npos, shared) << log;
        EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    }
#endif
}

TEST(EmulatorEndToEnd, SavesItsStateOnSighup) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no SIGHUP";
#else
    const TempDir dir;
    const auto state = dir.path() / "state.json";
    {
        EmulatorProcess emulator({"--state", state.string()});
        ASSERT_TRUE(clientOf(emulator).setPreference("theme", "dark").isOk());
        ASSERT_EQ(emulator.stop(SIGHUP), 0);
    }
    EXPECT_THAT(TestSupport::readFile(state), HasSubstr(R"("theme":"dark")"));
#endif
}

TEST(EmulatorEndToEnd, RefusesToStartWithAStateFileItCouldNotSave) {
    const TempDir dir;
    const auto plainFile = dir.path() / "plain";
    writeFile(plainFile, "x");
    struct Case {
        const char* name;
        std::filesystem::path state;
        const char* inStderr;
    };
    std::vector<Case> cases = {
        {"a folder that does not exist", dir.path() / "missing" / "state.json", "does not exist"},
        {"a folder that is a file", plainFile / "state.json", "is not a folder"},
        {"a folder in place of the file", dir.path(), "not a regular file"},
    };
#ifndef _WIN32
    const auto readOnly = dir.path() / "read-only";
    std::filesystem::create_directory(readOnly);
    std::filesystem::permissions(readOnly, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    if (::geteuid() != 0) { // permissions do not hold back root
        cases.push_back({"a folder that cannot be written", readOnly / "state.json", "not writable"});
    }
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({"a FIFO", fifo, "not a regular file"});
#endif
#ifdef __linux__
    cases.push_back({"a file system that takes no files", "/proc/state.json", "not writable"});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramResult result =
            runProgram(emulatorProgram(), {"--host", "127.0.0.1", "--port", "0", "--state", c.state.string()}, {},
                       std::chrono::seconds(20));
        EXPECT_EQ(result.exitStatus, 1) << result.err;
        EXPECT_THAT(result.out, Not(HasSubstr("Listening")));
        EXPECT_THAT(result.err, HasSubstr(c.state.string()));
        EXPECT_THAT(result.err, HasSubstr(c.inStderr));
    }
#ifndef _WIN32
    std::filesystem::permissions(readOnly, std::filesystem::perms::owner_all);
#endif
}

#ifndef _WIN32
// Holds connections to the service open without sending anything.
class IdleConnections {
public:
    IdleConnections(const std::string& url, int count) {
        const auto port = static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1)));
        const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
        for (int i = 0; i < count; ++i) {
            m_sockets.emplace_back(m_context).connect(endpoint);
        }
    }
    void closeAll() { m_sockets.clear(); }

private:
    boost::asio::io_context m_context;
    std::vector<tcp::socket> m_sockets;
};

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// Whether the service answers a request within ten seconds, trying again
// while it turns connections away.
bool answersAgain(const EmulatorProcess& emulator) {
    const BrisvaneUserPreferencesSDKImpl client = clientOf(emulator);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        if (client.getPreference("theme").second.message.find("Code: 404") != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

constexpr unsigned kOpenFileLimit = 48;

// A service allowed only kOpenFileLimit open files, its log in a file in dir.
EmulatorLaunch withFewFileDescriptors(const TempDir& dir) {
    EmulatorLaunch launch;
    launch.errorOutput = EmulatorLaunch::ErrorOutput::File;
    launch.errorFile = dir.path() / "stderr.txt";
    launch.openFileLimit = kOpenFileLimit;
    return launch;
}
#endif

// Allowed more connections than it has descriptors for, the service runs out
// of them: it says so once, keeps trying, and serves again once clients leave.
TEST(EmulatorEndToEnd, KeepsAcceptingAfterRunningOutOfFileDescriptors) {
#ifdef _WIN32
    GTEST_SKIP() << "the limit on open files is lowered through POSIX calls";
#else
    const TempDir dir;
    const EmulatorLaunch launch = withFewFileDescriptors(dir);
    const EmulatorProcess emulator({"--max-connections", "1000"}, {}, launch);

    IdleConnections idle(emulator.url(), 2 * kOpenFileLimit);
    ASSERT_TRUE(waitForText(launch.errorFile, "accepting a connection failed"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // several retries, all failing
    // Read before the clients leave: the connections they leave waiting to be
    // accepted can run the service out of descriptors once more as it takes
    // them, which it then rightly says again.
    const std::string whileOut = TestSupport::readFile(launch.errorFile);
    idle.closeAll();
    EXPECT_TRUE(answersAgain(emulator));
    EXPECT_EQ(countOf(whileOut, "accepting a connection failed"), 1U) << whileOut;
#endif
}

#ifdef __linux__
// Built as the tests are, the service runs on a sanitizer's allocator, which
// keeps freed memory for a while to catch its later use.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool onSanitizerAllocator = true;
#else
constexpr bool onSanitizerAllocator = false;
#endif

// The service's resident memory, from the kernel's account of it.
std::size_t residentBytes(int pid) {
    std::istringstream status(TestSupport::readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoul(line.substr(6)) * 1024; // in kB
        }
    }
    return 0;
}
#endif

// Clients that ask for the inspector's list of requests and read nothing of
// the answer cannot make the service hold the list over and over: however
// many they are, the memory it takes for them stays small.
TEST(EmulatorEndToEnd, ReadersThatReadNothingHoldLittleMemory) {
#ifndef __linux__
    GTEST_SKIP() << "the service's memory is read from /proc";
#else
    if (onSanitizerAllocator) {
        GTEST_SKIP() << "a sanitizer's allocator keeps freed memory resident";
    }
    namespace http = boost::beast::http;
    const EmulatorProcess emulator({"--inspector-history", "300"});
    const auto port = static_cast<unsigned short>(std::stoi(emulator.url().substr(emulator.url().rfind(':') + 1)));
    const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    boost::asio::io_context context;

    // A full history of entries at their largest: targets and bodies over
    // the excerpt's size, the bodies not text.
    {
        tcp::socket writer(context);
        writer.connect(endpoint);
        boost::beast::flat_buffer buffer;
        for (int i = 0; i < 300; ++i) {
            http::request<http::string_body> put{http::verb::put, "/v1/preference/app/user/u/" + std::string(5000, 'k'),
                                                 11};
            put.set(http::field::host, "127.0.0.1");
            put.body() = std::string(5000, '\xff');
            put.prepare_payload();
            http::write(writer, put);
            http::response<http::string_body> refused;
            http::read(writer, buffer, refused);
            ASSERT_EQ(refused.result_int(), 400);
        }
    }
    const std::size_t before = residentBytes(emulator.pid());

    constexpr int readers = 200;
    std::vector<tcp::socket> sockets;
    const std::string ask = "GET /_inspector/api/requests HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < readers; ++i) {
        tcp::socket& socket = sockets.emplace_back(context);
        socket.open(tcp::v4());
        socket.set_option(boost::asio::socket_base::receive_buffer_size(4096));
        socket.connect(endpoint);
        boost::asio::write(socket, boost::asio::buffer(ask));
    }
    // Once each has the first bytes of its answer, the service has built
    // them all; the rest stays unread.
    int listed = 0;
    for (tcp::socket& socket : sockets) {
        std::string statusLine(12, '\0');
        boost::asio::read(socket, boost::asio::buffer(statusLine));
        listed += statusLine == "HTTP/1.1 200" ? 1 : 0;
    }
    const std::size_t after = residentBytes(emulator.pid());
    EXPECT_GE(listed, 1);
    // The whole history is some 5 MB: once per reader, it would be 1 GB, and
    // one page each, kept with its connection, 50 MB.
    EXPECT_LT(after, before + std::size_t{32} * 1024 * 1024) << "before: " << before << " bytes, after: " << after;
    sockets.clear();
    EXPECT_TRUE(answersAgain(emulator));
#endif
}

// By default the limit on connections leaves descriptors to spare, so a
// crowd of idle clients is turned away rather than starving the service.
TEST(EmulatorEndToEnd, DefaultConnectionLimitFollowsTheLimitOnOpenFiles) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no limit on open files to follow";
#else
    const TempDir dir;
    const EmulatorLaunch launch = withFewFileDescriptors(dir);
    const EmulatorProcess emulator({}, {}, launch);

    IdleConnections idle(emulator.url(), 2 * kOpenFileLimit);
    ASSERT_TRUE(waitForText(launch.errorFile, "at the limit of " + std::to_string(kOpenFileLimit - 32)));
    idle.closeAll();
    EXPECT_TRUE(answersAgain(emulator));
    EXPECT_THAT(TestSupport::readFile(launch.errorFile), Not(HasSubstr("accepting a connection failed")));
#endif
}

TEST(EmulatorEndToEnd, WritesItsUrlToThePortFile) {
    const TempDir dir;
    const auto portFile = dir.path() / "url.txt";
    writeFile(portFile, "http://stale.invalid:1\n"); // replaced, not appended to
    const EmulatorProcess emulator({"--port-file", portFile.string()});
    EXPECT_EQ(TestSupport::readFile(portFile), emulator.url() + "\n");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"url.txt"}); // no temporary file left behind
}

TEST(EmulatorEndToEnd, RefusesToStartWhenThePortFileCannotBeWritten) {
    const TempDir dir;
    struct Case {
        const char* name;
        std::filesystem::path portFile;
    };
    std::vector<Case> cases = {
        {"a folder that does not exist", dir.path() / "missing" / "url.txt"},
        {"a folder in place of the file", dir.path()},
    };
#ifndef _WIN32
    const auto readOnly = dir.path() / "read-only";
    std::filesystem::create_directory(readOnly);
    std::filesystem::permissions(readOnly, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    if (::geteuid() != 0) { // permissions do not hold back root
        cases.push_back({"a folder that cannot be written", readOnly / "url.txt"});
    }
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramResult result =
            runProgram(emulatorProgram(), {"--host", "127.0.0.1", "--port", "0", "--port-file", c.portFile.string()},
                       {}, std::chrono::seconds(20));
        EXPECT_EQ(result.exitStatus, 1) << result.err;
        EXPECT_THAT(result.out, Not(HasSubstr("Listening")));
        EXPECT_THAT(result.err, HasSubstr("cannot write the port file '" + c.portFile.string() + "'"));
    }
#ifndef _WIN32
    std::filesystem::permissions(readOnly, std::filesystem::perms::owner_all);
#endif
}

// Every kind of command line the emulator refuses, by the parser or by its
// own checks: status 64, nothing on stdout, and on stderr the problem on one
// line and a pointer to --help on a second.
TEST(EmulatorEndToEnd, UsageErrorsSayWhatIsWrongInOneLine) {
    const std::string secret = "s3cret-Value";
    const std::string seedRange = "--fault-seed must be a whole number from 0 to 18446744073709551615, not ";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--frob"}, "unknown option --frob"},
        {{"--tokn", secret}, "unknown option --tokn; 1 unexpected argument (not shown, since it may be a secret)"},
        {{"--tokn=" + secret}, "unknown option --tokn"},
        {{"serve", secret}, "2 unexpected arguments (not shown, since they may be secrets)"},
        {{"--token", secret},
         "--token is not accepted: a token on the command line is visible to other users; use --token-file or "
         "BRISVANE_EMULATOR_TOKEN"},
        {{"--port"}, "--port needs a value"},
        {{"--port", "http"}, "--port must be a whole number from 0 to 65535, not 'http'"},
        {{"--port", "65536"}, "--port must be from 0 to 65535, not 65536"},
        {{"--threads", "0x10"}, "--threads must be a whole number from 1 to 256, not '0x10'"},
        {{"--threads", "2", "--threads", "3"}, "--threads may be given only once"},
        {{"--max-connections", "0"}, "--max-connections must be from 1 to 1000000, not 0"},
        {{"--header-timeout-ms", "3600001"}, "--header-timeout-ms must be from 1 to 3600000, not 3600001"},
        {{"--inspector-history", "0"}, "--inspector-history must be from 1 to 10000, not 0"},
        {{"--inspector-history", "10001"}, "--inspector-history must be from 1 to 10000, not 10001"},
        {{"--log-level", "verbose"}, "--log-level must be off, error, info or debug, not 'verbose'"},
        {{"--no-inspector=false"}, "--no-inspector takes no value"},
        {{"--settings", ""}, "--settings must not be empty"},
        {{"--fault-rate", "1.5"}, "--fault-rate must be a number from 0 to 1, not '1.5'"},
        {{"--fault-rate", "-0.1"}, "--fault-rate must be a number from 0 to 1, not '-0.1'"},
        {{"--fault-rate", "nan"}, "--fault-rate must be a number from 0 to 1, not 'nan'"},
        {{"--drop-rate", "half"}, "--drop-rate must be a number from 0 to 1, not 'half'"},
        {{"--fault-rate", "0.6", "--drop-rate", "0.5"}, "--fault-rate and --drop-rate together must not exceed 1"},
        {{"--fault-status", "302"}, "--fault-status must be from 400 to 599, not 302"},
        {{"--fault-retry-after", "86401"}, "--fault-retry-after must be from 0 to 86400, not 86401"},
        {{"--latency", "fast"}, "--latency must be a whole number from 0 to 60000, not 'fast'"},
        {{"--latency", "60001"}, "--latency must be from 0 to 60000, not 60001"},
        {{"--latency", "300-100"}, "--latency 300-100 has its larger number first"},
        {{"--fault-seed", "-1"}, seedRange + "'-1'"},
    };
    for (const Case& c : cases) {
        if (!argumentsReachThePrograms(c.args)) {
            continue;
        }
        std::string shown;
        for (const std::string& arg : c.args) {
            shown += "[" + arg + "] ";
        }
        SCOPED_TRACE(shown);
        // A free port, unless the case is about the port: a case that got
        // past the checks must not take a fixed one.
        std::vector<std::string> args = {"--host", "127.0.0.1"};
        if (c.args.front() != "--port") {
            args.insert(args.end(), {"--port", "0"});
        }
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProgramResult result = runProgram(emulatorProgram(), args, {}, std::chrono::seconds(20));
        EXPECT_EQ(result.exitStatus, 64) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(withNewlineEnds(result.err),
                  "brisvane-prefs-emulator: " + c.message + "\nRun with --help for usage.\n");
    }
}

TEST(EmulatorEndToEnd, HelpListsEveryOptionOnStdout) {
    const ProgramResult result = runProgram(emulatorProgram(), {"--help"});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_THAT(result.out, HasSubstr("Usage: brisvane-prefs-emulator [OPTIONS]"));
    EXPECT_THAT(result.out, HasSubstr("--port N=8080"));
    // A flag shows no value, not CLI11's "{false}".
    EXPECT_THAT(result.out, HasSubstr("--no-inspector  "));
    EXPECT_THAT(result.out, Not(HasSubstr("{")));
    // Written from the emulator's table of statuses, which the docs are tested against.
    EXPECT_THAT(result.out, HasSubstr("Exit status: 0 a clean stop"));
}

// A raw request with a fault instruction, for what the client library does
// not show (headers) or cannot send.
Qelt::HTTPResponse rawGet(const std::string& url, const char* instruction) {
    Qelt::HTTPClientOptions options;
    options.setTotalTimeout(std::chrono::seconds(10));
    Qelt::HTTPClient http(false, options);
    Qelt::HTTPRequest request(BOOST_CURRENT_LOCATION);
    request.setURL(url);
    if (instruction != nullptr) {
        request.setHeader("X-Emulator-Fault", instruction);
    }
    Qelt::HTTPResponse answer;
    request.setCallback([&answer](const Qelt::HTTPResponse& response) { answer = response; });
    http.queueRequest(request);
    return answer;
}

TEST(EmulatorEndToEnd, InjectedFailuresReachTheClientAndChangeNothing) {
    const TempDir dir;
    EmulatorLaunch launch;
    launch.errorOutput = EmulatorLaunch::ErrorOutput::File;
    launch.errorFile = dir.path() / "stderr.txt";
    const EmulatorProcess emulator(
        {"--log-level", "info", "--fault-rate", "1", "--fault-status", "503", "--fault-retry-after", "7"}, {}, launch);
    const BrisvaneUserPreferencesSDKImpl client = clientOf(emulator);

    EXPECT_THAT(client.setPreference("theme", "dark").message, HasSubstr("Code: 503"));
    const std::string url = emulator.url() + "/v1/preference/app/user/alice/theme";
    const Qelt::HTTPResponse failed = rawGet(url, nullptr);
    EXPECT_EQ(failed.getCode(), 503);
    EXPECT_EQ(failed.getHeader("Retry-After"), "7");
    EXPECT_EQ(rawGet(url, "none").getCode(), 404); // the write was never applied

    // The seed is logged, as is each fault with the request it hit.
    EXPECT_TRUE(waitForText(launch.errorFile, "PUT /v1/preference/app/user/alice/theme 503 "));
    const std::string log = TestSupport::readFile(launch.errorFile);
    EXPECT_THAT(log, HasSubstr("injected status=503 retry-after=7 (rates)"));
    EXPECT_THAT(log, HasSubstr("; seed "));
}

TEST(EmulatorEndToEnd, ADroppedRequestIsAFailureWithoutAStatus) {
    const EmulatorProcess emulator({"--drop-rate", "1"});
    const auto [value, error] = clientOf(emulator).getPreference("theme");
    EXPECT_EQ(error.code, Qelt::BrisvaneUserPreferencesSDK::ErrorCode::RequestFailed);
    EXPECT_THAT(error.message, HasSubstr("Code: 0"));
}

// Requests sent one after another meet the same faults under the same seed.
TEST(EmulatorEndToEnd, TheSeedRepeatsTheFaultsOfARun) {
    const auto run = [](const std::string& seed) {
        const EmulatorProcess emulator({"--fault-seed", seed, "--fault-rate", "0.5", "--threads", "1"});
        const BrisvaneUserPreferencesSDKImpl client = clientOf(emulator);
        std::string codes;
        for (int i = 0; i < 24; ++i) {
            const std::string message = client.getPreference("theme").second.message;
            codes += message.find("Code: 503") != std::string::npos ? 'F' : '.';
        }
        return codes;
    };
    const std::string first = run("42");
    EXPECT_EQ(run("42"), first);
    EXPECT_THAT(first, HasSubstr("F"));
    EXPECT_THAT(first, HasSubstr("."));
}

// The inspector is on unless turned off, and keeps as many requests as asked.
TEST(EmulatorEndToEnd, ServesTheInspectorUnlessTurnedOff) {
    {
        const EmulatorProcess emulator({"--inspector-history", "2"});
        const BrisvaneUserPreferencesSDKImpl client = clientOf(emulator);
        for (const char* key : {"a", "b", "c"}) {
            EXPECT_TRUE(client.setPreference(key, "v").isOk());
        }
        const Qelt::HTTPResponse page = rawGet(emulator.url() + "/_inspector/", nullptr);
        EXPECT_EQ(page.getCode(), 200);
        EXPECT_THAT(page.getHeader("Content-Type").value_or(""), HasSubstr("text/html"));
        const Qelt::HTTPResponse listing = rawGet(emulator.url() + "/_inspector/api/requests", nullptr);
        EXPECT_EQ(listing.getCode(), 200);
        const boost::json::value requests = boost::json::parse(listing.getData());
        EXPECT_EQ(requests.at("capacity"), 2);
        EXPECT_EQ(requests.at("recorded"), 3);
        EXPECT_EQ(requests.at("requests").as_array().at(0).at("key"), "c");
    }
    {
        const EmulatorProcess emulator({"--no-inspector"});
        EXPECT_EQ(rawGet(emulator.url() + "/_inspector/", nullptr).getCode(), 404);
    }
    {
        // Decimal, though it starts with 0: CLI11 alone would read it as octal 8.
        const EmulatorProcess emulator({"--inspector-history", "010"});
        const Qelt::HTTPResponse listing = rawGet(emulator.url() + "/_inspector/api/requests", nullptr);
        EXPECT_EQ(boost::json::parse(listing.getData()).at("capacity"), 10);
    }
}

} // namespace
} // namespace BrisvaneEndToEnd
