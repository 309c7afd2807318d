// How the client masks user information in a transport's words about a
// failure, whatever the shape of the URL those words quote.
#include "Redaction.h"

#include <TestSupport/RowName.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace Qelt::detail {
namespace {

struct Row {
    const char* name;
    std::string text;
    std::string expected;
    std::vector<std::string> secrets{};
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class RedactionTest : public ::testing::TestWithParam<Row> {};

TEST_P(RedactionTest, MasksUserInformationAndNothingElse) {
    const Row& row = GetParam();
    EXPECT_EQ(redactUserInformation(row.text, row.secrets), row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RedactionTest,
    ::testing::Values(
        Row{"user and password in quotes", "Unsupported proxy scheme for 'ftp://user:s3cret@proxy.invalid:21'",
            "Unsupported proxy scheme for 'ftp://REDACTED@proxy.invalid:21'"},
        Row{"a bare user", "for http://user@host/", "for http://REDACTED@host/"},
        Row{"an unclosed IPv6 host", "syntax in 'http://user:pw@[bad'", "syntax in 'http://REDACTED@[bad'"},
        Row{"an @ in the password", "at http://u:p@ss@host:1 now", "at http://REDACTED@host:1 now"},
        Row{"an @ in the path is no user information", "GET http://host/a@b", "GET http://host/a@b"},
        Row{"several URLs", "a://x@h and b://y:z@k", "a://REDACTED@h and b://REDACTED@k"},
        Row{"no URL", "Couldn't connect to server", "Couldn't connect to server"},
        Row{"a known secret without a scheme", "syntax in 'user:pw@[bad'", "syntax in 'REDACTED@[bad'", {"user:pw"}},
        Row{"a short secret only before an @", "a user u connects: u@h", "a user u connects: REDACTED@h", {"u"}},
        Row{"a scheme at the very end", "trailing ://", "trailing ://"}),
    TestSupport::rowName<Row>);

TEST(RedactionTest, UserInformationOfUrlsAndProxySettings) {
    EXPECT_EQ(userInformationOf("http://user:pw@proxy:3128/"), "user:pw");
    EXPECT_EQ(userInformationOf("user:pw@proxy:3128"), "user:pw");
    EXPECT_EQ(userInformationOf("http://proxy:3128/a@b"), "");
    EXPECT_EQ(userInformationOf("proxy:3128"), "");
}

} // namespace
} // namespace Qelt::detail
