
/*
 * Checks who holds the HTTP client behind a preferences client as clients are built, copied,
 * moved, assigned and destroyed. The tests pass in a scripted HTTP client or let a default one be
 * created, then compare holder counts, raw pointers or a weak_ptr's expiry. A client's URLs are
 * seen only indirectly, by running a bulk read and looking at the request it left in the scripted
 * client. Compile-time assertions settle which copy and move operations exist.
 */
#include <BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDK.h>
#include <BrisvaneUserPreferencesSDK/testing/ScriptedHttpClient.h>
#include <Qelt/HTTPClient.h>

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>

namespace {

using namespace Qelt::BrisvaneUserPreferencesSDK;
using Qelt::BrisvaneUserPreferencesSDK::Testing::ScriptedHttpClient;

static_assert(std::is_abstract_v<BrisvaneUserPreferencesSDKInterface>);
static_assert(std::is_abstract_v<BrisvaneUserPreferencesSDKBase>);
static_assert(std::has_virtual_destructor_v<BrisvaneUserPreferencesSDKInterface>);
static_assert(std::is_copy_constructible_v<BrisvaneUserPreferencesSDKImpl>);
// This trait also holds for a type that merely copies on a move, so that the handle really leaves
// the source is shown by the move test below.
static_assert(std::is_move_constructible_v<BrisvaneUserPreferencesSDKImpl>);
static_assert(!std::is_copy_assignable_v<BrisvaneUserPreferencesSDKImpl>);
static_assert(!std::is_move_assignable_v<BrisvaneUserPreferencesSDKImpl>);
// Assignment exists on the Base but not on the Impl, so the assignment tests cast their target to
// the Base first.
static_assert(std::is_copy_assignable_v<BrisvaneUserPreferencesSDKBase>);
static_assert(std::is_move_assignable_v<BrisvaneUserPreferencesSDKBase>);

// Exposes the protected handle of a client so tests can count its holders.
class InspectableClient : public BrisvaneUserPreferencesSDKImpl {
public:
    using BrisvaneUserPreferencesSDKImpl::BrisvaneUserPreferencesSDKImpl;
    using BrisvaneUserPreferencesSDKImpl::httpClient;
};

InspectableClient makeClient(const std::shared_ptr<Qelt::IHTTPClient>& http = {}) {
    // The braced return builds the client in place, so no extra copy or move touches the holder
    // counts.
    return {"http://svc", "scope", "user", http};
}

// The URL the client's bulk read addresses, observed through the HTTP client.
std::string allPreferencesUrlOf(const BrisvaneUserPreferencesSDKInterface& client, ScriptedHttpClient& http) {
    // The result is dropped because the request alone matters. The http argument must be the HTTP
    // client that this client holds, or the URL read next would belong to some other request.
    static_cast<void>(client.getAllSettings());
    return http.lastRequest().value().getURL();
}

TEST(ClientLifecycle, EmptyHandleCreatesADefaultHttpClientOfItsOwn) {
    const InspectableClient client = makeClient();
    ASSERT_NE(client.httpClient(), nullptr);
    EXPECT_NE(dynamic_cast<Qelt::HTTPClient*>(client.httpClient().get()), nullptr);
    // A count of one also needs httpClient() to return a reference, since a returned copy would be
    // a second holder during the call.
    EXPECT_EQ(client.httpClient().use_count(), 1);
}

TEST(ClientLifecycle, SharesTheApplicationsHttpClient) {
    const auto http = std::make_shared<ScriptedHttpClient>();
    // A weak_ptr adds nothing to use_count, so the counts below are this test's own handle plus
    // one for each living client.
    std::weak_ptr<ScriptedHttpClient> watch = http;
    {
        const InspectableClient client = makeClient(http);
        EXPECT_EQ(client.httpClient().get(), http.get());
        EXPECT_EQ(http.use_count(), 2);
        {
            // The copy is under test.
            const InspectableClient copy(client); // NOLINT(performance-unnecessary-copy-initialization)
            EXPECT_EQ(copy.httpClient().get(), http.get());
            // The three holders are http, client and copy.
            EXPECT_EQ(http.use_count(), 3);
            // Each call sends its read and fetches the URL before the other call starts, so
            // sharing one HTTP client does not mix them up.
            EXPECT_EQ(allPreferencesUrlOf(copy, *http), allPreferencesUrlOf(client, *http));
        }
        EXPECT_EQ(http.use_count(), 2);
    }
    EXPECT_EQ(http.use_count(), 1);
    EXPECT_FALSE(watch.expired());
}

TEST(ClientLifecycle, DefaultHttpClientDiesWithItsLastClient) {
    // No strong handle is kept in this test, so expiry after the block shows that the two clients
    // were the only holders.
    std::weak_ptr<Qelt::IHTTPClient> watch;
    {
        const InspectableClient client = makeClient();
        watch = client.httpClient();
        // The copy is under test.
        const InspectableClient copy(client); // NOLINT(performance-unnecessary-copy-initialization)
        EXPECT_EQ(watch.use_count(), 2);
    }
    EXPECT_TRUE(watch.expired());
}

TEST(ClientLifecycle, MoveTakesOverTheHandleAndCopiesTheUrls) {
    const auto http = std::make_shared<ScriptedHttpClient>();
    InspectableClient source = makeClient(http);
    // The URL has to be read before the move, as the source can send nothing afterwards.
    const std::string url = allPreferencesUrlOf(source, *http);

    const InspectableClient target(std::move(source));
    EXPECT_EQ(target.httpClient().get(), http.get());
    EXPECT_EQ(source.httpClient(), nullptr); // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    // Still two, http and target. Had the handle been copied instead of moved, the count would be
    // three.
    EXPECT_EQ(http.use_count(), 2);
    EXPECT_EQ(allPreferencesUrlOf(target, *http), url);
}

TEST(ClientLifecycle, MovedFromClientReportsFailureInsteadOfCrashing) {
    const auto http = std::make_shared<ScriptedHttpClient>();
    InspectableClient source = makeClient(http);
    const InspectableClient target(std::move(source));
    // The target shares this HTTP client, so an unchanged number of requests shows that the
    // failing calls did not reach it by any route.
    const std::size_t sentBefore = http->requests().size();

    const Error set = source.setPreference("k", "v"); // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    const auto [value, get] = source.getPreference("k");
    const auto [settings, all] = source.getAllSettings();
    const Error clear = source.clearPreference("k");

    // Looping over pointers checks the four errors in place, without copying them.
    for (const Error* error : {&set, &get, &all, &clear}) {
        EXPECT_EQ(error->code, ErrorCode::RequestFailed);
        // The text has the same shape as an error made from a response with status 0, so
        // httpStatus can read it too.
        EXPECT_EQ(error->message,
                  "Code: 0 Message: BrisvaneUserPreferencesSDK: this client has no HTTP client (it was moved from)");
    }
    EXPECT_TRUE(value.empty());
    EXPECT_TRUE(settings.empty());
    EXPECT_EQ(http->requests().size(), sentBefore);
}

TEST(ClientLifecycle, BaseAssignmentReplacesTheHttpClientAndKeepsTheUrls) {
    const auto first = std::make_shared<ScriptedHttpClient>();
    const auto second = std::make_shared<ScriptedHttpClient>();

    InspectableClient target("http://a", "s1", "u1", first);
    {
        const InspectableClient source("http://b", "s2", "u2", second);
        // Recorded while the target still sends through the first client. After the assignment the
        // same read has to be observed through the second.
        const std::string targetUrl = allPreferencesUrlOf(target, *first);

        // The Base's assignment is under test: slicing is the point.
        static_cast<BrisvaneUserPreferencesSDKBase&>(target) = source; // NOLINT(cppcoreguidelines-slicing)
        EXPECT_EQ(target.httpClient().get(), second.get());
        EXPECT_EQ(first.use_count(), 1);
        // The holders are second, source and target.
        EXPECT_EQ(second.use_count(), 3);
        EXPECT_EQ(allPreferencesUrlOf(target, *second), targetUrl);
    }

    // The target was the last holder of the second client besides this test.
    InspectableClient other("http://c", "s3", "u3", first);
    // The moved handle is not counted twice: first ends with two holders, this test and target,
    // and second drops back to one.
    static_cast<BrisvaneUserPreferencesSDKBase&>(target) = std::move(other);
    EXPECT_EQ(target.httpClient().get(), first.get());
    EXPECT_EQ(other.httpClient(), nullptr); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(first.use_count(), 2);
    EXPECT_EQ(second.use_count(), 1);
}

TEST(ClientLifecycle, CopyAssignmentReleasesTheTargetsOnlyHttpClient) {
    InspectableClient target = makeClient();
    std::weak_ptr<Qelt::IHTTPClient> watch = target.httpClient();
    // The temporary shared_ptr is gone after this statement, which leaves source as the only
    // holder.
    const InspectableClient source = makeClient(std::make_shared<ScriptedHttpClient>());

    static_cast<BrisvaneUserPreferencesSDKBase&>(target) = source; // NOLINT(cppcoreguidelines-slicing)
    EXPECT_TRUE(watch.expired());
}

TEST(ClientLifecycle, SelfAssignmentThroughTheBaseChangesNothing) {
    const auto http = std::make_shared<ScriptedHttpClient>();
    InspectableClient client = makeClient(http);
    auto& base = static_cast<BrisvaneUserPreferencesSDKBase&>(client);
    auto& sameBase = base;

    // An assignment that let go of its old handle before taking the new one would lose the client
    // here.
    base = sameBase;
    EXPECT_EQ(client.httpClient().get(), http.get());
    EXPECT_EQ(http.use_count(), 2);

    // A shared_ptr keeps its object when it is move-assigned to itself, so the handle has to
    // survive this as well.
    base = std::move(sameBase);
    EXPECT_EQ(client.httpClient().get(), http.get());
    EXPECT_EQ(http.use_count(), 2);
}

TEST(ClientLifecycle, DeletingThroughTheInterfaceReleasesTheHandle) {
    const auto http = std::make_shared<ScriptedHttpClient>();
    std::unique_ptr<BrisvaneUserPreferencesSDKInterface> client =
        std::make_unique<BrisvaneUserPreferencesSDKImpl>("http://svc", "s", "u", http);
    EXPECT_EQ(http.use_count(), 2);
    // Deletes the Impl through an interface pointer, which is defined only because the interface's
    // destructor is virtual.
    client.reset();
    EXPECT_EQ(http.use_count(), 1);
}

TEST(ClientLifecycle, ConstructionSendsNothing) {
    const auto http = std::make_shared<ScriptedHttpClient>();
    // Empty strings are accepted here, and no request is made to check them.
    const BrisvaneUserPreferencesSDKImpl client("", "", "", http);
    EXPECT_TRUE(http->requests().empty());
}

} // namespace
