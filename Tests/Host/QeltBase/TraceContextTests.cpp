// The W3C traceparent values and request IDs the client makes and accepts.
#include <Qelt/TraceContext.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace Qelt {
namespace {

TEST(TraceContextTest, ReadsTraceparentAsW3CDefinesIt) {
    struct Case {
        const char* text;
        bool valid;
    };
    const std::vector<Case> cases{
        {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", true},
        {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00", true},
        // A later version may carry more after a dash, never right after the flags.
        {"01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-extra", true},
        {"01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01extra", false},
        {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01-extra", false},
        {"ff-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", false},
        {"00-00000000000000000000000000000000-b7ad6b7169203331-01", false},
        {"00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01", false},
        {"00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01", false},
        {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331", false},
        {"00_0af7651916cd43dd8448eb211c80319c_b7ad6b7169203331_01", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isValidTraceparent(c.text), c.valid) << c.text;
    }
}

TEST(TraceContextTest, MakesNewTracesAndChildrenOfIncomingOnes) {
    const std::string fresh = newTraceparent();
    EXPECT_TRUE(isValidTraceparent(fresh)) << fresh;
    EXPECT_TRUE(fresh.ends_with("-01"));
    EXPECT_TRUE(newTraceparent(false).ends_with("-00"));
    EXPECT_NE(newTraceparent().substr(3, 32), fresh.substr(3, 32));

    // A child keeps the trace and its flags, with a parent ID of its own; a
    // later version's child is sent as version 00.
    const std::string incoming = "01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00-more";
    const std::string child = childTraceparent(incoming);
    EXPECT_TRUE(isValidTraceparent(child)) << child;
    EXPECT_EQ(child.substr(0, 36), "00-0af7651916cd43dd8448eb211c80319c-");
    EXPECT_NE(child.substr(36, 16), "b7ad6b7169203331");
    EXPECT_TRUE(child.ends_with("-00"));

    // What is no traceparent starts a new trace.
    for (const char* broken : {"", "garbage", "00-00000000000000000000000000000000-b7ad6b7169203331-01"}) {
        const std::string restarted = childTraceparent(broken);
        EXPECT_TRUE(isValidTraceparent(restarted)) << broken;
        EXPECT_NE(restarted.substr(3, 32), "00000000000000000000000000000000");
    }
}

TEST(TraceContextTest, RequestIdsAreVersionFourUuids) {
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const std::string first = newRequestId();
    EXPECT_TRUE(std::regex_match(first, uuid)) << first;
    EXPECT_NE(newRequestId(), first);
}

} // namespace
} // namespace Qelt
