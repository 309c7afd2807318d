#include <BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDK.h>
#include <Qelt/HTTPClient.h>
#include <TestSupport/LoopbackHttpServer.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

using namespace Qelt::BrisvaneUserPreferencesSDK;
using TestSupport::LoopbackHttpServer;
using TestSupport::RecordedRequest;
using TestSupport::ScriptedResponse;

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
            return reply(
                400,
                R"({"results":[{"setting_name":"theme","value":"dark"}],)"
                R"("errors":[{"setting":{"name":"theme","default":"light"}},{"setting":{"name":"lang","default":"en"}}]})");
        }
        if (request.target.rfind(prefix, 0) != 0) {
            return reply(404, R"({"error":"unknown path"})");
        }
        const std::string key = request.target.substr(prefix.size());
        const std::lock_guard lock(m_mutex);
        if (request.method == "PUT") {
            if (request.header("Content-Type") != "application/json" ||
                request.header("Accept") != "application/json") {
                return reply(415, "wrong headers");
            }
            const std::string opening = R"({"value":")";
            if (request.body.rfind(opening, 0) != 0 || request.body.size() < opening.size() + 2) {
                return reply(400, "bad body");
            }
            m_values[key] = request.body.substr(opening.size(), request.body.size() - opening.size() - 2);
            return reply(204, "");
        }
        if (!request.body.empty() || request.header("Content-Type")) {
            return reply(400, "unexpected body");
        }
        const auto found = m_values.find(key);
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

TEST(Loopback, EveryOperationEndToEndThroughTheDefaultHttpClient) {
    FakeService service;
    LoopbackHttpServer server([&service](const RecordedRequest& request) { return service.handle(request); });
    const BrisvaneUserPreferencesSDKImpl client(server.baseUrl(), "scope/1", "u v");

    EXPECT_TRUE(client.setPreference("a%b", "v1").isOk());
    const auto [value, readError] = client.getPreference("a%b");
    EXPECT_TRUE(readError.isOk()) << readError.message;
    EXPECT_EQ(value, "v1");

    const Error cleared = client.clearPreference("a%b");
    EXPECT_TRUE(cleared.isOk()) << cleared.message;
    const auto [gone, goneError] = client.getPreference("a%b");
    EXPECT_EQ(goneError.code, ErrorCode::RequestFailed);
    EXPECT_EQ(goneError.message, "Code: 404");

    const auto [settings, allError] = client.getAllSettings();
    EXPECT_TRUE(allError.isOk()) << allError.message;
    EXPECT_EQ(settings, (SettingsMap{{"theme", "dark"}, {"lang", "en"}}));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5U);
    EXPECT_EQ(requests[0].target, "/v1/preference/scope%2F1/user/u%20v/a%25b");
    EXPECT_EQ(requests[0].body, R"({"value":"v1"})");
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[2].method, "DELETE");
    // One kept-alive connection serves the whole session.
    EXPECT_EQ(server.connectionCount(), 1U);
}

TEST(Loopback, AnApplicationsHttpClientIsUsedAsConfigured) {
    LoopbackHttpServer server([](const RecordedRequest& request) {
        return reply(request.header("Authorization") == "Bearer s3cret" ? 200 : 401, R"({"value":"ok"})");
    });
    Qelt::HTTPClientOptions options;
    options.tokenProvider = [] { return std::optional<std::string>("s3cret"); };
    const BrisvaneUserPreferencesSDKImpl client(server.baseUrl(), "s", "u",
                                                std::make_shared<Qelt::HTTPClient>(true, options));
    const auto [value, error] = client.getPreference("k");
    EXPECT_TRUE(error.isOk()) << error.message;
    EXPECT_EQ(value, "ok");
}

TEST(Loopback, RefusedConnectionIsARequestFailureWithAReadableMessage) {
    const std::string base = "http://127.0.0.1:" + std::to_string(TestSupport::unusedLoopbackPort());
    const BrisvaneUserPreferencesSDKImpl client(base, "s", "u");

    const Error error = client.setPreference("k", "v");
    EXPECT_EQ(error.code, ErrorCode::RequestFailed);
    EXPECT_EQ(error.message.rfind("Code: 0 Message: ", 0), 0U) << error.message;
    EXPECT_NE(error.message.find("refused"), std::string::npos) << error.message;

    const auto [settings, allError] = client.getAllSettings();
    EXPECT_EQ(allError.code, ErrorCode::RequestFailed);
    EXPECT_TRUE(settings.empty());
}

} // namespace
