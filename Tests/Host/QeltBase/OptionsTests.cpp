// The option and record classes: their defaults, and copies that share their
// settings yet behave as independent values.
#include "DefaultUserAgent.h"

#include <Qelt/HTTPClientOptions.h>
#include <Qelt/RequestRecord.h>
#include <Qelt/RetryPolicy.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Qelt {
namespace {

using namespace std::chrono_literals;

// Pins each default by value, so changing one in the class means changing it here as well. The
// object is const and no setter has run on it.
TEST(HTTPClientOptionsTest, DefaultsAreTheDocumentedOnes) {
    const HTTPClientOptions options;
    EXPECT_EQ(options.connectTimeout(), 10s);
    EXPECT_EQ(options.totalTimeout(), 30s);
    // 8,388,608 bytes. The first factor is a std::size_t, so the whole product is computed in that
    // type.
    EXPECT_EQ(options.maxResponseBytes(), std::size_t{8} * 1024 * 1024);
    // Compared with the other getter to state that both limits start out equal.
    EXPECT_EQ(options.maxRequestBytes(), options.maxResponseBytes());
    EXPECT_EQ(options.caBundlePath(), "");
    // The provider is tested as a bool: by default there is no function to call.
    EXPECT_FALSE(options.tokenProvider());
    EXPECT_FALSE(options.allowCredentialsOverPlainHttp());
    EXPECT_EQ(options.userAgent(), expectedDefaultUserAgent());
    EXPECT_EQ(options.proxy(), std::nullopt);
    EXPECT_TRUE(options.proxyBypass().empty());
    EXPECT_EQ(options.retry().maxAttempts(), 1);
    EXPECT_EQ(options.retry().initialBackoff(), 100ms);
    EXPECT_EQ(options.retry().maxBackoff(), 5s);
    EXPECT_EQ(options.requestLogging(), std::nullopt);
    EXPECT_FALSE(options.onRequestFinished());
}

TEST(HTTPClientOptionsTest, SettersChainOnOneObject) {
    HTTPClientOptions options;
    // Binding the result to a non-const reference and comparing addresses shows that the setters
    // hand back the object itself. If one returned a copy, the settings after it in the chain
    // would be lost.
    HTTPClientOptions& chained = options.setConnectTimeout(1s).setProxy("").setRequestLogging(RequestLogging::Headers);
    EXPECT_EQ(&chained, &options);
    EXPECT_EQ(options.connectTimeout(), 1s);
    // An empty string is a value that was set and must stay distinct from std::nullopt, which
    // means not set.
    EXPECT_EQ(options.proxy(), std::optional<std::string>(""));
    EXPECT_EQ(options.requestLogging(), RequestLogging::Headers);
    // Passing std::nullopt takes a setting back to its unset state.
    options.setProxy(std::nullopt).setRequestLogging(std::nullopt);
    EXPECT_EQ(options.proxy(), std::nullopt);
    EXPECT_EQ(options.requestLogging(), std::nullopt);
}

// Copies share their settings until one writes; a write must never show
// through another copy, whichever of them writes, nor through a moved-from one.
TEST(HTTPClientOptionsTest, CopiesAndMovedFromObjectsAreIndependentValues) {
    // Two settings are given values but the copy rewrites only one, so the test can also see
    // whether the other survives the write.
    HTTPClientOptions original;
    original.setUserAgent("first/1").setProxyBypass({"example.com"});
    HTTPClientOptions copy = original;
    copy.setUserAgent("second/2");
    EXPECT_EQ(original.userAgent(), "first/1");
    EXPECT_EQ(copy.userAgent(), "second/2");
    // The write to the copy must carry over what it did not touch, here the bypass list.
    EXPECT_EQ(copy.proxyBypass(), std::vector<std::string>{"example.com"});

    // The opposite direction: now the original writes while a copy exists, and the copy must still
    // show the default of 30 s and not 5 s.
    const HTTPClientOptions kept = original;
    original.setTotalTimeout(5s);
    EXPECT_EQ(kept.totalTimeout(), 30s);

    // The new object takes over the original's settings, including the user agent that the copy's
    // write left alone.
    HTTPClientOptions moved = std::move(original);
    EXPECT_EQ(moved.userAgent(), "first/1");
    // A moved-from object holds the defaults and can be set again.
    // NOLINTBEGIN(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    EXPECT_EQ(original.userAgent(), HTTPClientOptions().userAgent());
    // Writing to the moved-from object must give it settings of its own; the last check shows that
    // the write did not reach the object moved to.
    original.setUserAgent("again/3");
    EXPECT_EQ(original.userAgent(), "again/3");
    // NOLINTEND(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    EXPECT_EQ(moved.userAgent(), "first/1");
}

// The policy is changed after it was handed over, and the options must still report 3 attempts and
// not 9.
TEST(RetryPolicyTest, AnOptionsRetryIsItsOwnCopy) {
    // Held by value, so it does not depend on the temporary at the head of the chain, which is
    // gone after this statement.
    RetryPolicy policy = RetryPolicy().setMaxAttempts(3).setInitialBackoff(50ms).setMaxBackoff(1s);
    HTTPClientOptions options;
    options.setRetry(policy);
    policy.setMaxAttempts(9);
    EXPECT_EQ(options.retry().maxAttempts(), 3);
    EXPECT_EQ(options.retry().initialBackoff(), 50ms);
    EXPECT_EQ(options.retry().maxBackoff(), 1s);
}

TEST(RequestRecordTest, DefaultsAndSetFieldsReadBack) {
    // A record nobody has filled in reads as a GET with status 0, no failure and no attempts.
    const RequestRecord empty;
    EXPECT_EQ(empty.name(), "");
    EXPECT_EQ(empty.method(), HTTPRequest::Method::Get);
    EXPECT_EQ(empty.status(), 0);
    EXPECT_EQ(empty.failure(), RequestFailure::None);
    EXPECT_EQ(empty.attempts(), 0);
    EXPECT_EQ(empty.connectTime(), 0us);
    EXPECT_EQ(empty.totalTime(), 0us);
    EXPECT_EQ(empty.bytesSent(), 0U);
    EXPECT_EQ(empty.bytesReceived(), 0U);

    // Every field gets a value other than its default, and the numbers 503, 2, 7, 9, 11 and 13 all
    // differ. A setter that writes the wrong field, or a getter that reads it, therefore shows up
    // below.
    const RequestRecord record = RequestRecord()
                                     .setName("app.read")
                                     .setMethod(HTTPRequest::Method::Delete)
                                     .setStatus(503)
                                     .setFailure(RequestFailure::Timeout)
                                     .setAttempts(2)
                                     .setConnectTime(7us)
                                     .setTotalTime(9us)
                                     .setBytesSent(11)
                                     .setBytesReceived(13);
    EXPECT_EQ(record.name(), "app.read");
    EXPECT_EQ(record.method(), HTTPRequest::Method::Delete);
    EXPECT_EQ(record.status(), 503);
    EXPECT_EQ(record.failure(), RequestFailure::Timeout);
    EXPECT_EQ(record.attempts(), 2);
    EXPECT_EQ(record.connectTime(), 7us);
    EXPECT_EQ(record.totalTime(), 9us);
    EXPECT_EQ(record.bytesSent(), 11U);
    EXPECT_EQ(record.bytesReceived(), 13U);
}

} // namespace
} // namespace Qelt
