// The HTTP client against servers that misbehave: each row names what the
// server does, how the client is set up and what the caller must get back. A
// failure is status 0 with words that say what went wrong, and comes within
// the client's timeout; a redirect comes back as it is, never followed.

#include "RunRequest.h"

#include <Qelt/HTTPClient.h>
#include <TestSupport/Gzip.h>
#include <TestSupport/LoopbackHttpServer.h>
#include <TestSupport/Platform.h>
#include <TestSupport/RawAnswerServer.h>
#include <TestSupport/RowName.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace Qelt {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using TestSupport::RawScript;

// What the hostile server does; "elsewhere" is the URL of a second server,
// which must never hear from the client.
using Behaviour = std::function<RawScript(const std::string& elsewhere)>;

// Wraps a fixed script as a Behaviour that ignores the second server's URL. The captured script is
// const inside the lambda, so each call returns a copy and the row can be used again.
Behaviour answer(RawScript script) {
    return [script = std::move(script)](const std::string&) { return script; };
}

// The Location is put together only when the test calls the Behaviour, because the second server's
// address is not known while the rows are built. The URL passed in ends with a slash, so "stolen"
// becomes its path. Content-Length: 0 makes the answer complete, which is why these rows expect an
// empty body.
Behaviour redirect(int status) {
    return [status](const std::string& elsewhere) {
        return RawScript().send("HTTP/1.1 " + std::to_string(status) + " Elsewhere\r\nLocation: " + elsewhere +
                                "stolen\r\nContent-Length: 0\r\n\r\n");
    };
}

// The limits every row starts from. The message constants below spell out the same numbers, 1500
// ms and 64 * 1024 = 65536 bytes, so a change to either default needs the matching text changed
// too.
struct ClientSetup {
    std::chrono::milliseconds totalTimeout = 1'500ms;
    std::size_t maxResponseBytes = std::size_t{64} * 1024;
    // Off here; compressedRows turns it on in its own copy, so the other rows run without it.
    bool acceptCompression = false;
};

// A failure (status 0) whose message holds these words, the same on every
// platform, or an answer with this status and body.
struct Outcome {
    // Picks the branch the test takes: with 0 only the words are looked for, and with any other
    // value only the body is compared.
    int status = 0;
    std::string words;
    std::string body;
};

// The body stays empty because the test does not read it for a failure.
Outcome fails(std::string words) {
    return {0, std::move(words), {}};
}

// The default body is a real expectation: answers(302) demands a body that is exactly empty.
Outcome answers(int status, std::string body = {}) {
    return {status, {}, std::move(body)};
}

// One case of the table. GoogleTest builds the rows when it registers the tests, before any test
// body runs, so a row holds the recipe for a server and not a running one.
struct Row {
    std::string name;
    Behaviour server;
    ClientSetup client;
    Outcome expected;
    // Why Wine's WinHTTP cannot do this case, when it cannot.
    const char* wineCannot = nullptr;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Row's namespace. Without
// it a failure would print the raw bytes of the row.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

// These constants are matched as substrings of the client's message, so text around them does not
// matter but their own wording does.
constexpr const char* timedOut = "Timeout was reached: the transfer took longer than 1500 ms";
// A decompressed body adds " once decompressed" to this text. A row that expects only the short
// form would accept the long one as well, but not the other way round.
constexpr const char* tooLarge = "Response body exceeds the limit of 65536 bytes";
constexpr const char* headersTooLarge = "The server's answer headers are too large";
constexpr const char* conflicting = "The server's answer has conflicting Content-Length values";
// Used both for a header line cut in its middle and for whole lines that lack the closing empty
// line.
constexpr const char* headersCutOff = "The connection closed before the end of the server's answer headers";
constexpr const char* badChunk = "The server's answer body is not valid chunked encoding";

// Frames one piece of a chunked body: the size in hexadecimal, the data, and a line end after
// each. chunk(1024) starts with "400" and chunk(1) is "1\r\nc\r\n". A size of 0 would produce the
// last chunk and so end the body, which the endless rows must not do.
std::string chunk(std::size_t bytes) {
    // A 64-bit size needs at most 16 digits, and with the line end and the terminating NUL that
    // makes 19 characters, so 32 are enough.
    std::array<char, 32> size{};
    std::snprintf(size.data(), size.size(), "%zx\r\n", bytes);
    return size.data() + std::string(bytes, 'c') + "\r\n";
}

// Rows that need compressed bodies, where the build can make them.
// NOLINTBEGIN(clang-analyzer-cplusplus.NewDeleteLeaks): clang's analyzer takes the rows' std::function for a leak
std::vector<Row> compressedRows(const ClientSetup& quick, const std::string& ok) {
#ifdef TESTSUPPORT_HAS_GZIP
    // A copy, so the timeout and the cap stay those of the other rows.
    ClientSetup decoding = quick;
    decoding.acceptCompression = true;
    // 1 MiB of zeros is 16 times the cap once decoded, while its compressed form is far below it.
    // Only a limit that counts decoded bytes can make this row fail as expected.
    const std::string bomb = TestSupport::gzip(std::string(std::size_t{1024} * 1024, '\0'));
    const std::string small = TestSupport::gzip("hello, compressed");
    // Content-Length counts the bytes really sent, even for the truncated stream. That row is
    // therefore a complete HTTP message around a broken gzip stream, and its failure must come
    // from decoding and not from the connection closing early.
    const auto gzipped = [&ok](const std::string& body) {
        return ok + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const std::string undecodable = "The server's answer body could not be decompressed";
    return {
        {"a gzip body of 1 KiB that decodes past the cap", answer(RawScript().send(gzipped(bomb))), decoding,
         fails(std::string(tooLarge) + " once decompressed")},
        {"a gzip body decoded", answer(RawScript().send(gzipped(small))), decoding, answers(200, "hello, compressed")},
        {"a body that says gzip but is not", answer(RawScript().send(gzipped("plain text, not gzip"))), decoding,
         fails(undecodable)},
        {"a gzip body cut off inside its stream", answer(RawScript().send(gzipped(small.substr(0, small.size() / 2)))),
         decoding, fails(undecodable)},
    };
#else
    (void)quick;
    (void)ok;
    // Without gzip support the rows are left out of the table; they do not show up as skipped
    // tests.
    return {};
#endif
}
// NOLINTEND(clang-analyzer-cplusplus.NewDeleteLeaks)

std::vector<Row> rows() {
    const ClientSetup quick;
    // Only the status line: each row adds its own headers and the empty line that ends them, or
    // leaves that line out on purpose.
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string filler(100, 'f');
    // The dripping rows send something every 50 or 100 ms, so a timeout that restarts with each
    // byte would never fire; they need one on the whole transfer. The one-byte chunks add up to
    // about 30 bytes in 1500 ms, far below the cap, so the timeout must win there. With 1024-byte
    // chunks, 64 of them fill the cap exactly and the 65th passes it. The row with a NUL byte
    // needs the s suffix on its literal, since a plain literal would end at the NUL.
    std::vector<Row> all = {
        {"never answers", answer(RawScript().stall()), quick, fails(timedOut)},
        {"status line then stalls", answer(RawScript().send(ok).stall()), quick, fails(timedOut)},
        {"headers then stalls", answer(RawScript().send(ok + "Content-Length: 10\r\n\r\nabc").stall()), quick,
         fails(timedOut)},
        {"drips an answer slower than the timeout",
         answer(RawScript().drip(ok + "Content-Length: 5\r\n\r\nhello", 100ms)), quick, fails(timedOut)},
        {"drips headers without end", answer(RawScript().send(ok).repeat("X-Drip: 1\r\n", 50ms)), quick,
         fails(timedOut)},
        {"drips a chunked body without end",
         answer(RawScript().send(ok + "Transfer-Encoding: chunked\r\n\r\n").repeat(chunk(1), 50ms)), quick,
         fails(timedOut)},
        {"body cut short by the close", answer(RawScript().send(ok + "Content-Length: 100\r\n\r\nshort")), quick,
         fails("The connection closed after 5 of the 100 body bytes the server announced")},
        {"connection reset mid-body",
         answer(RawScript().send(ok + "Content-Length: 100\r\n\r\nshort").pause(100ms).reset()), quick,
         fails("The connection to the server was reset or closed unexpectedly")},
        {"endless chunked body",
         answer(RawScript().send(ok + "Transfer-Encoding: chunked\r\n\r\n").repeat(chunk(1024))), quick,
         fails(tooLarge)},
        {"body over the cap with its Content-Length",
         answer(RawScript().send(ok + "Content-Length: 100000\r\n\r\n" + std::string(100'000, 'b'))), quick,
         fails(tooLarge)},
        {"body over the cap without a Content-Length",
         answer(RawScript().send(ok + "Connection: close\r\n\r\n" + std::string(100'000, 'b'))), quick,
         fails(tooLarge)},
        {"endless body without a Content-Length",
         answer(RawScript().send(ok + "Connection: close\r\n\r\n").repeat(std::string(1024, 'b'))), quick,
         fails(tooLarge)},
        {"one huge header",
         answer(RawScript().send(ok + "X-Huge: " + std::string(std::size_t{1024} * 1024, 'h') +
                                 "\r\nContent-Length: 0\r\n\r\n")),
         quick, fails(headersTooLarge), "Wine's WinHTTP takes an overlong header line without reporting it"},
        {"a header line of 300 KB",
         answer(RawScript().send(ok + "X-Long: " + std::string(std::size_t{300} * 1024, 'h') +
                                 "\r\nContent-Length: 5\r\n\r\nhello")),
         quick, fails(headersTooLarge),
         "Wine's WinHTTP keeps the first 1,459 bytes of an overlong header line (its line buffer) and drops the rest "
         "without an error, the answer otherwise whole: such a line reads as a header of that length"},
        {"a chunk size that is not hexadecimal",
         answer(RawScript().send(ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n")), quick,
         fails(badChunk),
         "Wine's WinHTTP reads a chunk size that is not hexadecimal as 0, the last chunk, without an error: the "
         "answer reads as a whole empty body, and the chunks stay hidden from its caller"},
        {"endless headers", answer(RawScript().send(ok).repeat("X-Filler: " + filler + "\r\n")), quick,
         fails(headersTooLarge),
         "Wine's WinHTTP sets no limit on the header section: endless headers end only at the timeout"},
        {"redirect 301", redirect(301), quick, answers(301)},
        {"redirect 302", redirect(302), quick, answers(302)},
        {"redirect 303", redirect(303), quick, answers(303)},
        {"redirect 307", redirect(307), quick, answers(307)},
        {"redirect 308", redirect(308), quick, answers(308)},
        {"two different Content-Length values",
         answer(RawScript().send(ok + "Content-Length: 5\r\nContent-Length: 10\r\n\r\nhelloworld")), quick,
         fails(conflicting)},
        {"different values in one Content-Length",
         answer(RawScript().send(ok + "Content-Length: 5, 10\r\n\r\nhelloworld")), quick, fails(conflicting)},
        {"the same Content-Length twice",
         answer(RawScript().send(ok + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello")), quick,
         answers(200, "hello")},
        {"the same value twice in one Content-Length",
         answer(RawScript().send(ok + "Content-Length: 5, 5\r\n\r\nhello")), quick, answers(200, "hello")},
        {"no status line (HTTP/0.9)", answer(RawScript().send("garbage, not HTTP at all\r\n\r\n")), quick,
         fails("The server's response could not be read as HTTP: it has no status line")},
        {"header section cut off by the close", answer(RawScript().send(ok + "Content-Type: text/plain\r\nX-Cut: ab")),
         quick, fails(headersCutOff)},
        {"header section closed before its empty line", answer(RawScript().send(ok + "Content-Type: text/plain\r\n")),
         quick, fails(headersCutOff)},
        {"chunked body cut off mid-chunk",
         answer(RawScript().send(ok + "Transfer-Encoding: chunked\r\n\r\nd\r\n{\"value\":\"x\"")), quick,
         fails("The connection closed before the end of the server's answer body"),
         "Wine's WinHTTP ends a chunked body cut off by the close as a whole one: its reads and "
         "WinHttpQueryDataAvailable report the same end, with no error, and the chunks stay hidden"},
        {"NUL byte in a header", answer(RawScript().send(ok + "X-Nul: a\0b\r\nContent-Length: 5\r\n\r\nhello"s)), quick,
         fails("The server's response could not be read as HTTP: a header holds a NUL byte")},
        {"body longer than its Content-Length",
         answer(RawScript().send(ok + "Content-Length: 5\r\n\r\nhello0123456789")), quick, answers(200, "hello")},
    };
    // The loop variable is a non-const reference so that the move below really moves. The rows own
    // copies of their scripts and settings, so nothing in them refers to this function's locals
    // afterwards.
    for (Row& row : compressedRows(quick, ok)) {
        all.push_back(std::move(row));
    }
    return all;
}

// Ignores case because HTTP header names have none, and HTTP clients may spell them differently.
bool contains(const std::string& text, const std::string& part) {
    const auto lower = [](std::string s) {
        // The parameter is unsigned char because std::tolower is undefined for negative values,
        // which a signed char holds for bytes above 127.
        std::transform(s.begin(), s.end(), s.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return s;
    };
    return lower(text).find(lower(part)) != std::string::npos;
}

class HostileServerTest : public ::testing::TestWithParam<Row> {};

TEST_P(HostileServerTest, FailsOrAnswersAsItShouldWithinTheTimeout) {
    const Row& row = GetParam();
    // Both conditions must hold, so a row with a reason still runs everywhere else. The check
    // comes before any server is started.
    if (row.wineCannot != nullptr && TestSupport::runningUnderWine()) {
        GTEST_SKIP() << row.wineCannot;
    }
    // Must be up before the hostile server, whose script may contain its URL.
    const TestSupport::LoopbackHttpServer elsewhere;
    const std::string elsewhereUrl = elsewhere.baseUrl() + "/";
    const TestSupport::RawAnswerServer server(row.server(elsewhereUrl));

    HTTPClientOptions options;
    options.setTotalTimeout(row.client.totalTimeout);
    options.setMaxResponseBytes(row.client.maxResponseBytes);
    options.setAcceptCompression(row.client.acceptCompression);
    // Together with HostCredentials below, this gives the client a token to send. Without one, the
    // redirect rows could not show that it stays with the first server.
    options.setTokenProvider([] { return std::optional<std::string>("hostile-secret"); });
    HTTPClient client(true, options);
    HTTPRequest request(BOOST_CURRENT_LOCATION);
    request.setMethod(HTTPRequest::Method::Get);
    request.setURL(server.url() + "resource");
    request.setAuthType(HTTPRequest::AuthType::HostCredentials);

    // Taken after the servers and the client are set up, so their start does not count. The steady
    // clock is not moved by changes to the system time.
    const auto started = std::chrono::steady_clock::now();
    const HTTPResponse response = runRequest(client, request);
    const auto elapsed = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(response.getCode(), row.expected.status) << response.getData();
    // Branches on the expected status, not the received one. getData() holds the message after a
    // failure and the body after an answer.
    if (row.expected.status == 0) {
        EXPECT_FALSE(response.isSuccessful());
        EXPECT_NE(response.getData().find(row.expected.words), std::string::npos) << "message: " << response.getData();
    } else {
        // Compares the whole body, so the row that sends "hello0123456789" under a length of 5
        // passes only if the extra bytes are dropped.
        EXPECT_EQ(response.getData(), row.expected.body);
        // The caller must see the redirect's target exactly as the server sent it.
        if (row.expected.status >= 300 && row.expected.status < 400) {
            EXPECT_EQ(response.getHeader("Location"), elsewhereUrl + "stolen");
        }
    }
    // Generous: this shows the timeout holds, not how fast anything is.
    EXPECT_LT(elapsed, row.client.totalTimeout + 5s);

    // The token went to the server asked, and nothing went anywhere else.
    ASSERT_FALSE(server.requests().empty());
    // front() needs the assertion above, which ends the test when no request arrived.
    EXPECT_TRUE(contains(server.requests().front(), "Authorization: Bearer hostile-secret"));
    // Counts connections as well as requests, so a connection opened without sending anything also
    // fails the row.
    EXPECT_EQ(elsewhere.connectionCount(), 0U);
    EXPECT_TRUE(elsewhere.requests().empty());
}

// GoogleTest requires the generated names to be unique within the suite, so a new row, compressed
// ones included, needs a name of its own.
INSTANTIATE_TEST_SUITE_P(Rows, HostileServerTest, ::testing::ValuesIn(rows()), TestSupport::rowName<Row>);

} // namespace
} // namespace Qelt
