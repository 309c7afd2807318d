// Which way a request goes for the proxy options and the URL's host, as a
// table with no server: whether the bypass list covers the host, whether the
// host is loopback, whether its spelling is refused, and whether credentials
// may go there. ProxyTests.cpp drives a few of these rows through real
// servers and a proxy.
#include "ProxyRules.h"

#include <TestSupport/RowName.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace Qelt::detail {
namespace {

// The first two stand for bypassProxy being false or true. Refused stands for a refusal message,
// and then bypassProxy is not looked at.
enum class Route { ViaProxy, Direct, Refused };

struct Row {
    const char* name;
    std::vector<std::string> bypass;
    std::string url;
    Route expected;
};

// Lets GoogleTest print a row by its name; it is found through Row's namespace.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class ProxyRulesTest : public ::testing::TestWithParam<Row> {};

TEST_P(ProxyRulesTest, SendsTheRequestTheWayTheOptionsAndTheHostSay) {
    const Row& row = GetParam();
    HTTPClientOptions options;
    // Every row has a proxy set, so a Direct result must come from the bypass list or from a
    // loopback host, not from the lack of a proxy.
    options.setProxy("http://proxy.example:3128");
    options.setProxyBypass(row.bypass);
    // The last argument disallows credentials over plain HTTP. It has no bearing on the checks
    // here, which do not read credentialRefusal.
    const DestinationRules rules = destinationRules(row.url, proxySettings(options), false);
    if (row.expected == Route::Refused) {
        // rfind with position 0 can match only at the start, so this checks the message's prefix
        // and leaves the rest of its wording free.
        EXPECT_EQ(rules.refusal.rfind("Invalid request: the URL's host ", 0), 0U) << rules.refusal;
        return;
    }
    // Streams the refusal, so an unexpected one shows its reason.
    EXPECT_TRUE(rules.refusal.empty()) << rules.refusal;
    EXPECT_EQ(rules.bypassProxy, row.expected == Route::Direct);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ProxyRulesTest,
    ::testing::ValuesIn(std::vector<Row>{
        {"an explicit proxy carries the request", {}, "http://service.invalid:8080/v1", Route::ViaProxy},
        {"a bypass entry sends its host direct", {"other.invalid", "127.1"}, "http://127.1:8080/v1", Route::Direct},
        {"a bypass name is compared without case", {"Service.Invalid"}, "http://SERVICE.invalid/", Route::Direct},
        {"a bypass domain sends the hosts under it direct", {".LocalHost"}, "http://svc.localhost:80/", Route::Direct},
        {"a bypass domain sends itself direct", {".example.com"}, "https://example.com/", Route::Direct},
        {"a bypass entry matches whole labels only", {"vc.localhost"}, "http://svc.localhost:80/", Route::ViaProxy},
        {"a bypass name does not cover the name it ends", {"example.com"}, "http://notexample.com/", Route::ViaProxy},
        {"a bypass address covers that address only", {"10.1.2.3"}, "http://10.1.2.30/", Route::ViaProxy},
        {"a bypass address covers its own host", {"10.1.2.3"}, "http://10.1.2.3:81/", Route::Direct},
        {"a bypass IPv6 address in brackets", {"[fd00::3]"}, "http://[fd00:0::3]/", Route::Direct},
        {"a bypass IPv6 address without brackets", {"fd00::2"}, "http://[fd00::2]:8080/", Route::Direct},
        {"a bypass name never covers an address", {"10.1.2.3.example"}, "http://10.1.2.3/", Route::ViaProxy},
        {"a loopback origin goes direct with a proxy set", {}, "http://127.0.0.1:8080/", Route::Direct},
        {"any 127 address is loopback", {}, "http://127.200.0.1/", Route::Direct},
        {"localhost goes direct", {}, "http://LocalHost:8080/", Route::Direct},
        {"IPv6 loopback goes direct", {}, "http://[::1]:8080/", Route::Direct},
        {"a loopback address mapped into IPv6 goes direct", {}, "http://[::ffff:127.0.0.1]:8080/", Route::Direct},
        {"a short spelling of loopback is a name", {}, "http://127.1:8080/", Route::ViaProxy},
        {"a name that starts with a loopback address is a name", {}, "http://127.0.0.1.example.com/", Route::ViaProxy},
        {"user information does not make loopback", {}, "http://127.0.0.1@example.com/", Route::ViaProxy},
        {"a bypass domain covers a name that starts with an address",
         {"localhost"},
         "http://127.0.0.1.localhost:80/",
         Route::Direct},
        // libcurl would decode the host and WinHTTP would not: neither
        // reading can be compared with the bypass list for both.
        {"a percent-encoded host is refused", {"bypass.localhost"}, "http://bypass%2elocalhost:80/", Route::Refused},
        {"a percent-encoded loopback host is refused", {}, "http://local%68ost:80/", Route::Refused},
        {"a host with an empty label is refused",
         {"bypass.localhost"},
         "http://bypass.localhost..:80/",
         Route::Refused},
        // Loopback only to some resolvers, and a proxy would take it to its own.
        {"localhost with a trailing dot is refused", {}, "http://LocalHost.:80/", Route::Refused},
        {"a loopback address with a trailing dot is refused", {}, "http://127.0.0.1.:80/", Route::Refused},
    }),
    TestSupport::rowName<Row>);

// The flag is an input to the rules and sent is the expected result: whether credentials may go to
// the URL.
struct CredentialRow {
    const char* name;
    std::string url;
    bool allowPlainHttp;
    bool sent;
};

void PrintTo(const CredentialRow& row, std::ostream* out) {
    *out << row.name;
}

class CredentialRulesTest : public ::testing::TestWithParam<CredentialRow> {};

// An empty credentialRefusal is the permission itself; otherwise it holds the reason, which is
// printed when a row fails.
TEST_P(CredentialRulesTest, GoOnlyWhereNobodyOnTheWayReadsThem) {
    const CredentialRow& row = GetParam();
    // Default options name no proxy, so the rows differ only in the URL and the flag.
    const DestinationRules rules = destinationRules(row.url, proxySettings(HTTPClientOptions()), row.allowPlainHttp);
    EXPECT_EQ(rules.credentialRefusal.empty(), row.sent) << rules.credentialRefusal;
}

// The two rows for service.example over plain HTTP differ only in the flag, which shows that it
// alone changes the result. The ftp row has the flag set and is still refused, so the flag loosens
// the rule for plain HTTP and not for other schemes. The short spelling 127.1 does not count as
// loopback here either, so it gets no exception.
INSTANTIATE_TEST_SUITE_P(Rows, CredentialRulesTest,
                         ::testing::ValuesIn(std::vector<CredentialRow>{
                             {"https", "https://service.example/v1", false, true},
                             {"plain HTTP to loopback", "http://127.0.0.1:8080/v1", false, true},
                             {"plain HTTP to localhost", "http://localhost:8080/v1", false, true},
                             {"plain HTTP elsewhere", "http://service.example/v1", false, false},
                             {"plain HTTP elsewhere when allowed", "http://service.example/v1", true, true},
                             {"plain HTTP to a short loopback spelling", "http://127.1/v1", false, false},
                             {"another scheme", "ftp://service.example/v1", true, false},
                         }),
                         TestSupport::rowName<CredentialRow>);

} // namespace
} // namespace Qelt::detail
