/*
 * Runs the client library over real HTTP against an in-memory service on a loopback server. The
 * client's calls become requests, which the server records and passes to the fake service, whose
 * answer depends on the method, target, headers and body. The tests then check both what the
 * client returned and what the server recorded. Values live in the service, so a read succeeds
 * only after a write of the same key.
 */
#include <BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDK.h>
#include <Qelt/HTTPClient.h>
#include <TestSupport/LoopbackHttpServer.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace Qelt::BrisvaneUserPreferencesSDK;
using TestSupport::LoopbackHttpServer;
using TestSupport::RecordedRequest;
using TestSupport::ScriptedResponse;

// Leaves the other response fields at their defaults, so the connection stays open, which the
// single-connection check relies on.
ScriptedResponse reply(int status, std::string body) {
    ScriptedResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

// A tiny preferences service: it checks that each request is exactly what the
// protocol asks for and answers accordingly.
class FakeService {
public:
    ScriptedResponse handle(const RecordedRequest& request) {
        const std::string prefix = "/v1/preference/scope%2F1/user/u%20v/";
        if (request.method == "GET" && request.target == "/v2/preferences/scope%2F1/user/u%20v") {
            // A partial answer: status 400, yet with usable results. The first test expects the
            // client to report success, keep "dark" for theme although it is also listed under
            // errors, and take the default "en" for lang.
            return reply(
                400,
                R"({"results":[{"setting_name":"theme","value":"dark"}],)"
                R"("errors":[{"setting":{"name":"theme","default":"light"}},{"setting":{"name":"lang","default":"en"}}]})");
        }
        if (request.target.rfind(prefix, 0) != 0) {
            return reply(404, R"({"error":"unknown path"})");
        }
        // The key stays percent-encoded: "a%b" is stored as "a%25b". Writes and reads encode
        // alike, so lookups still match.
        const std::string key = request.target.substr(prefix.size());
        // The server may call the handler from several threads at once, so the map is locked until
        // the answer is built.
        const std::lock_guard lock(m_mutex);
        if (request.method == "PUT") {
            // An absent header is an empty optional, which compares unequal to the text and is
            // refused too.
            if (request.header("Content-Type") != "application/json" ||
                request.header("Accept") != "application/json") {
                return reply(415, "wrong headers");
            }
            const std::string opening = R"({"value":")";
            // The 2 covers the closing quote and brace. Without this check the length computed
            // below could wrap around on a short body.
            if (request.body.rfind(opening, 0) != 0 || request.body.size() < opening.size() + 2) {
                return reply(400, "bad body");
            }
            // For {"value":"v1"}, 14 bytes with a 10-byte opening, this takes 2 bytes from offset
            // 10: v1. JSON escapes are kept as sent and returned unchanged by a GET.
            m_values[key] = request.body.substr(opening.size(), request.body.size() - opening.size() - 2);
            return reply(204, "");
        }
        if (!request.body.empty() || request.header("Content-Type")) {
            return reply(400, "unexpected body");
        }
        const auto found = m_values.find(key);
        // Applies to DELETE as well, so clearing a key that was never set gets a 404.
        if (found == m_values.end()) {
            return reply(404, "");
        }
        if (request.method == "GET") {
            return reply(200, R"({"value":")" + found->second + R"("})");
        }
        if (request.method == "DELETE") {
            m_values.erase(found);
            return reply(204, "");
        }
        return reply(405, "");
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::string> m_values;
};

// The wire form of each operation, which the end-to-end tests against the
// emulator cannot see: exact targets, bodies and headers, the host's token on
// every request, and one kept-alive connection for the whole session.
TEST(Loopback, TheOperationsSendExactlyTheProtocolsRequestsOverOneConnection) {
    // Declared before the server, so it is destroyed after it: the handler holds a reference to
    // it.
    FakeService service;
    LoopbackHttpServer server([&service](const RecordedRequest& request) { return service.handle(request); });
    Qelt::HTTPClientOptions options;
    options.setTokenProvider([] { return std::optional<std::string>("s3cret"); });
    const BrisvaneUserPreferencesSDKImpl client(server.baseUrl(), "scope/1", "u v",
                                                std::make_shared<Qelt::HTTPClient>(true, options));

    EXPECT_TRUE(client.setPreference("a%b", "v1").isOk());
    const auto [value, readError] = client.getPreference("a%b");
    EXPECT_TRUE(readError.isOk()) << readError.message;
    EXPECT_EQ(value, "v1");
    const Error cleared = client.clearPreference("a%b");
    EXPECT_TRUE(cleared.isOk()) << cleared.message;
    const auto [settings, allError] = client.getAllSettings();
    EXPECT_TRUE(allError.isOk()) << allError.message;
    EXPECT_EQ(settings, (SettingsMap{{"theme", "dark"}, {"lang", "en"}}));

    struct Expected {
        std::string method;
        std::string target;
        std::string body;
    };
    const std::vector<Expected> expected = {
        {"PUT", "/v1/preference/scope%2F1/user/u%20v/a%25b", R"({"value":"v1"})"},
        {"GET", "/v1/preference/scope%2F1/user/u%20v/a%25b", ""},
        {"DELETE", "/v1/preference/scope%2F1/user/u%20v/a%25b", ""},
        {"GET", "/v2/preferences/scope%2F1/user/u%20v", ""},
    };
    const auto requests = server.requests();
    // Stops the test on a mismatch, since the loop indexes both lists by the same position.
    ASSERT_EQ(requests.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].method + " " + expected[i].target);
        EXPECT_EQ(requests[i].method, expected[i].method);
        EXPECT_EQ(requests[i].target, expected[i].target);
        EXPECT_EQ(requests[i].body, expected[i].body);
        EXPECT_EQ(requests[i].header("Authorization"), "Bearer s3cret");
    }
    EXPECT_EQ(server.connectionCount(), 1U);
}

// The default client's caps: the largest value it can write, it can also read
// back; a larger one is refused before anything is sent, instead of being
// stored where the same client could not read it.
TEST(Loopback, TheDefaultClientWritesOnlyWhatItCanReadBack) {
    FakeService service;
    LoopbackHttpServer server([&service](const RecordedRequest& request) { return service.handle(request); });
    const BrisvaneUserPreferencesSDKImpl client(server.baseUrl(), "scope/1", "u v");
    const std::size_t cap = Qelt::HTTPClientOptions().maxRequestBytes();
    // The round trip needs equal limits, because the service's GET answer has the same length as
    // the PUT body.
    ASSERT_EQ(cap, Qelt::HTTPClientOptions().maxResponseBytes());
    const std::size_t envelope = std::string(R"({"value":""})").size();

    // The envelope is 12 bytes and each 'v' takes one, so the request body is exactly cap bytes
    // long.
    const std::string largest(cap - envelope, 'v');
    const Error written = client.setPreference("big", largest);
    EXPECT_TRUE(written.isOk()) << written.message.substr(0, 200);
    const auto [read, readError] = client.getPreference("big");
    EXPECT_TRUE(readError.isOk()) << readError.message.substr(0, 200);
    EXPECT_EQ(read.size(), largest.size());

    const Error refused = client.setPreference("bigger", largest + "v");
    // One more byte makes the body cap + 1. The message carries code 0 because no HTTP response
    // was received.
    EXPECT_EQ(refused.code, ErrorCode::RequestFailed);
    EXPECT_EQ(refused.message, "Code: 0 Message: Request body of " + std::to_string(cap + 1) +
                                   " bytes exceeds the limit of " + std::to_string(cap) +
                                   " bytes (HTTPClientOptions::maxRequestBytes)");
    // Just the first PUT and its GET arrived; the refused write never reached the server.
    EXPECT_EQ(server.requests().size(), 2U);
}

} // namespace
