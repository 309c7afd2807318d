/*
 * Checks the value types that pass between callers and the HTTP client, without any network:
 * requests, responses and the chain of named infos that a request can hang from. Requests are
 * filled through setters, then copied, assigned or moved, and the results are compared with what
 * was set. The large-body test goes further and passes requests between threads, since bodies may
 * live in reused buffers whose lifetime depends on the copies still held.
 */
#include <Qelt/HTTPRequest.h>
#include <Qelt/HTTPResponse.h>
#include <Qelt/NWReqInfo.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace Qelt {
namespace {

TEST(HTTPRequestTest, DefaultRequestIsEmpty) {
    const HTTPRequest request(BOOST_CURRENT_LOCATION);
    EXPECT_EQ(request.getMethod(), HTTPRequest::Method::Get);
    EXPECT_TRUE(request.getURL().empty());
    EXPECT_TRUE(request.getHeaders().empty());
    EXPECT_TRUE(request.getData().empty());
    EXPECT_EQ(request.getAuthType(), HTTPRequest::AuthType::None);
    EXPECT_EQ(request.getName(), "");
    EXPECT_EQ(request.getInfo(), nullptr);
    EXPECT_FALSE(request.recordsTimings());
    EXPECT_FALSE(request.hasCallback());
    EXPECT_EQ(request.timeoutMs, 0U);
    request.deliver(HTTPResponse(200, "ignored")); // no callback: nothing happens
}

TEST(HTTPRequestTest, CopyHoldsEverythingSetAndStaysIndependent) {
    // The request must be constructed on the very next line, as its call site is later compared
    // with this number. Putting anything between the two, even a comment, breaks the test.
    const std::uint_least32_t line = __LINE__ + 1;
    HTTPRequest original(BOOST_CURRENT_LOCATION);
    int calls = 0;
    std::string delivered;
    original.setMethod(HTTPRequest::Method::Put);
    original.setURL(std::string("http://127.0.0.1:1/v1/preference/k"));
    original.setHeader("Content-Type", "application/json");
    original.setHeader("Accept", "application/json");
    original.setData(R"({"value":"v"})");
    original.reqInfo(nullptr, "BrisvaneUserPreferencesSDK.setPreference", true);
    original.setAuthType(HTTPRequest::AuthType::HostCredentials);
    // The callback refers to locals of this test, so the copy has to be delivered before they go
    // out of scope. Counting calls shows that delivery runs it once, not just that it ran.
    original.setCallback([&](const HTTPResponse& response) {
        ++calls;
        delivered = response.getData();
    });
    original.timeoutMs = 250;

    const HTTPRequest copy(original);
    // Changing the original afterwards must not reach the copy.
    original.setMethod(HTTPRequest::Method::Delete);
    original.setURL("http://elsewhere");
    original.setHeader("X-Later", "1");
    original.setData("changed");
    original.reqInfo(nullptr, "other", false);
    original.setAuthType(HTTPRequest::AuthType::None);
    // Clearing the original's callback shows that the copy holds its own and does not look it up
    // through the original.
    original.setCallback({});
    original.timeoutMs = 0;

    EXPECT_EQ(copy.getMethod(), HTTPRequest::Method::Put);
    EXPECT_EQ(copy.getURL(), "http://127.0.0.1:1/v1/preference/k");
    const HTTPRequest::Headers expectedHeaders{{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    EXPECT_EQ(copy.getHeaders(), expectedHeaders);
    EXPECT_EQ(copy.getData(), R"({"value":"v"})");
    EXPECT_EQ(copy.getName(), "BrisvaneUserPreferencesSDK.setPreference");
    ASSERT_NE(copy.getInfo(), nullptr);
    EXPECT_EQ(copy.getInfo()->parent(), nullptr);
    EXPECT_TRUE(copy.recordsTimings());
    EXPECT_EQ(copy.getAuthType(), HTTPRequest::AuthType::HostCredentials);
    EXPECT_EQ(copy.timeoutMs, 250U);

    // The copy reports where the original was constructed, not where it was copied, so a request
    // can still be traced to the caller that made it.
    EXPECT_EQ(copy.getCallSite().line(), line);
    EXPECT_NE(std::string(copy.getCallSite().file_name()).find("HTTPDataTests.cpp"), std::string::npos);
    // GoogleTest turns the block after TEST into a member function named TestBody, which is why
    // the function name contains it.
    EXPECT_NE(std::string(copy.getCallSite().function_name()).find("TestBody"), std::string::npos);

    ASSERT_TRUE(copy.hasCallback());
    copy.deliver(HTTPResponse(204, "abc"));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(delivered, "abc");
}

TEST(HTTPRequestTest, MoveAndAssignmentCarryTheWholeRequest) {
    HTTPRequest source(BOOST_CURRENT_LOCATION);
    source.setURL("http://127.0.0.1:1/x");
    source.setHeader("A", "1");
    source.reqInfo(nullptr, "moved", false);
    source.timeoutMs = 7;

    HTTPRequest assigned(BOOST_CURRENT_LOCATION);
    assigned = source;
    EXPECT_EQ(assigned.getURL(), "http://127.0.0.1:1/x");
    // Assignment also replaces the call site: assigned was constructed on a later line than
    // source, yet must now report the line of source. This is read while source is still whole.
    EXPECT_EQ(assigned.getCallSite().line(), source.getCallSite().line());
    EXPECT_EQ(assigned.timeoutMs, 7U);

    // The move comes last because source may no longer be relied on to hold its values afterwards.
    HTTPRequest moved(std::move(source));
    EXPECT_EQ(moved.getURL(), "http://127.0.0.1:1/x");
    EXPECT_EQ(moved.getHeaders().size(), 1U);
    EXPECT_EQ(moved.getName(), "moved");
    EXPECT_EQ(moved.timeoutMs, 7U);
}

// Large bodies go into buffers that a thread reuses: one still held by any
// copy of a request must never be handed out again, whichever thread made it
// and whichever lets go of it, also while a thread exits.
TEST(HTTPRequestTest, LargeBodiesStayWholeWhileAnyCopyHoldsThem) {
    // Each body gets its own letter, so a buffer handed out too early shows as the wrong letter in
    // the request that still holds it.
    const auto text = [](std::size_t size, char fill) { return std::string(size, fill); };
    // 4 KiB, 64 KiB and 3 MiB, so that bodies of quite different sizes go through the same
    // sequence.
    const std::vector<std::size_t> sizes{4096, std::size_t{64} * 1024, std::size_t{3} * 1024 * 1024};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        HTTPRequest first(BOOST_CURRENT_LOCATION);
        first.setData(text(size, 'a'));
        const HTTPRequest heldCopy(first);
        // The storage of the 'a' body is still held by heldCopy at this point, so the 'b' body
        // must not be written over it.
        first.setData(text(size, 'b'));
        std::vector<HTTPRequest> made;
        // Made on a thread that is gone by the time they are read and released.
        std::thread([&made, &text, size] {
            for (const char fill : {'c', 'd'}) {
                HTTPRequest request(BOOST_CURRENT_LOCATION);
                request.setData(text(size, fill));
                // Stores a copy, and the local request is destroyed at the end of the pass. The
                // copy in the vector is then the sole holder of 'c' when the next pass writes 'd',
                // which must not overwrite it.
                made.push_back(request);
            }
#if !defined(_WIN32)
            // Released during the thread's exit, after the thread's own buffer
            // has gone: thread-local objects go in the reverse order of their
            // making. (mingw-w64 frees thread-local storage before it runs
            // the destructors of what it holds.)
            thread_local HTTPRequest releasedAtExit(BOOST_CURRENT_LOCATION);
            // Every size starts a new thread, so this object is made afresh each time and released
            // at that thread's exit, before join() returns.
            releasedAtExit.setData(text(size, 'x'));
#endif
        }).join();
        // Made after the join, when a buffer wrongly given back by the finished thread could be
        // picked up for 'e' while the vector still holds 'c' and 'd'.
        HTTPRequest later(BOOST_CURRENT_LOCATION);
        later.setData(text(size, 'e'));

        EXPECT_EQ(heldCopy.getData(), text(size, 'a'));
        EXPECT_EQ(first.getData(), text(size, 'b'));
        ASSERT_EQ(made.size(), 2U);
        EXPECT_EQ(made[0].getData(), text(size, 'c'));
        EXPECT_EQ(made[1].getData(), text(size, 'd'));
        EXPECT_EQ(later.getData(), text(size, 'e'));
        // Gives up the last copies of 'c' and 'd', from this thread rather than the one that made
        // them. The next body is half as long, 2048 bytes for the first size, so leftovers of a
        // longer body in a reused buffer would show, and 'e' must stay untouched.
        made.clear();
        HTTPRequest reusing(BOOST_CURRENT_LOCATION);
        reusing.setData(text(size / 2, 'f'));
        EXPECT_EQ(reusing.getData(), text(size / 2, 'f'));
        EXPECT_EQ(later.getData(), text(size, 'e'));
    }
}

TEST(NWReqInfoTest, PathJoinsAncestorsWithSlashes) {
    const auto root = std::make_shared<NWReqInfo>(nullptr, "a");
    const auto child = std::make_shared<NWReqInfo>(root, "b");
    const NWReqInfo grandChild(child, "c");
    EXPECT_EQ(root->path(), "a");
    EXPECT_EQ(grandChild.path(), "a/b/c");
    // Compares pointers, so the parent must be the same object, not merely one with an equal name.
    EXPECT_EQ(grandChild.parent(), child);

    HTTPRequest request(BOOST_CURRENT_LOCATION);
    // The request gets a new info of its own below child: the name is "req" alone, while the path
    // adds the ancestors and becomes "a/b/req".
    request.reqInfo(child, "req", false);
    EXPECT_EQ(request.getName(), "req");
    EXPECT_EQ(request.getInfo()->path(), "a/b/req");
}

TEST(HTTPResponseTest, DefaultAndTransportFailureAreUnsuccessfulStatusZero) {
    const HTTPResponse empty;
    EXPECT_EQ(empty.getCode(), 0);
    EXPECT_TRUE(empty.getData().empty());
    EXPECT_TRUE(empty.getHeaders().empty());
    EXPECT_FALSE(empty.isSuccessful());
    EXPECT_FALSE(empty.getElapsed().has_value());

    const HTTPResponse failure = HTTPResponse::transportFailure("Connection refused");
    EXPECT_EQ(failure.getCode(), 0);
    // A transport failure carries its message where a body would be, so callers must look at the
    // status before treating the data as an answer.
    EXPECT_EQ(failure.getData(), "Connection refused");
    EXPECT_FALSE(failure.isSuccessful());
}

TEST(HTTPResponseTest, OnlyTwoHundredsAreSuccessful) {
    // Both edges are covered from either side: 199 and 300 fail, 200 and 299 succeed. Zero is the
    // status of a transport failure, and a negative code must not count as success either.
    const std::vector<std::pair<std::int32_t, bool>> cases{{-1, false}, {0, false},  {199, false}, {200, true},
                                                           {250, true}, {299, true}, {300, false}, {404, false}};
    for (const auto& [code, successful] : cases) {
        EXPECT_EQ(HTTPResponse(code, "").isSuccessful(), successful) << code;
    }
}

TEST(HTTPResponseTest, GetHeaderIgnoresCaseAndReturnsTheFirst) {
    const HTTPResponse response(200, "", {{"Content-Type", "text/plain"}, {"X-Twice", "1"}, {"x-twice", "2"}});
    EXPECT_EQ(response.getHeader("content-type"), "text/plain");
    EXPECT_EQ(response.getHeader("X-TWICE"), "1");
    // Names must match over their full length: neither a shorter prefix of "Content-Type" nor a
    // longer name starting with it finds the header.
    EXPECT_EQ(response.getHeader("Content"), std::nullopt);
    EXPECT_EQ(response.getHeader("Content-Type-Extra"), std::nullopt);
}

TEST(HTTPResponseTest, CopyAssignmentTakesStatusBodyHeadersAndTimings) {
    HTTPResponse source(201, "body", {{"A", "1"}});
    // The elapsed time is no constructor argument and stays unset by default, so it is set
    // separately here to show that assignment carries it as well.
    source.setElapsed(std::chrono::microseconds(42));
    HTTPResponse target;
    target = source;
    EXPECT_EQ(target.getCode(), 201);
    EXPECT_EQ(target.getData(), "body");
    EXPECT_EQ(target.getHeader("a"), "1");
    EXPECT_EQ(target.getElapsed(), std::chrono::microseconds(42));
}

} // namespace
} // namespace Qelt
