#include <BrisvaneUserPreferencesSDK/BrisvaneUserPreferencesSDKError.h>
#include <Qelt/HTTPResponse.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <type_traits>

namespace {

using Qelt::BrisvaneUserPreferencesSDK::Error;
using Qelt::BrisvaneUserPreferencesSDK::ErrorCode;

static_assert(std::is_same_v<std::underlying_type_t<ErrorCode>, std::int32_t>);
static_assert(!std::is_default_constructible_v<Error>);
static_assert(!std::is_copy_assignable_v<Error> && !std::is_move_assignable_v<Error>);

TEST(Error, FactoriesWithoutMessage) {
    const Error ok = Error::createOk();
    EXPECT_EQ(ok.code, ErrorCode::Ok);
    EXPECT_TRUE(ok.message.empty());
    EXPECT_TRUE(ok.isOk());

    const Error unknown = Error::createUnknown();
    EXPECT_EQ(static_cast<int>(unknown.code), 5);
    EXPECT_TRUE(unknown.message.empty());
    EXPECT_FALSE(unknown.isOk());
}

TEST(Error, CreateFromTextStoresCodeAndTextUnchecked) {
    const Error okWithText = Error::create(ErrorCode::Ok, "all fine");
    EXPECT_TRUE(okWithText.isOk());
    EXPECT_EQ(okWithText.message, "all fine");

    const Error failedWithoutText = Error::create(ErrorCode::RequestFailed, "");
    EXPECT_FALSE(failedWithoutText.isOk());
    EXPECT_TRUE(failedWithoutText.message.empty());

    const Error unnamedCode = Error::create(static_cast<ErrorCode>(1), "x");
    EXPECT_EQ(static_cast<int>(unnamedCode.code), 1);
    EXPECT_FALSE(unnamedCode.isOk());
}

TEST(Error, MessageFromResponse) {
    struct Case {
        std::int32_t status;
        std::string body;
        std::string message;
    };
    const std::string withControlBytes("line1\r\nline2\0tail", 17);
    const Case cases[] = {
        {404, "", "Code: 404"},
        {500, "abc", "Code: 500 Message: abc"},
        {0, "", "Code: 0"},
        {-1, "", "Code: -1"},
        {INT32_MIN, "", "Code: -2147483648"},
        {INT32_MAX, "", "Code: 2147483647"},
        {200, " ", "Code: 200 Message:  "},
        {502, withControlBytes, "Code: 502 Message: " + withControlBytes},
        {413, std::string(100000, 'x'), "Code: 413 Message: " + std::string(100000, 'x')},
    };
    for (const Case& c : cases) {
        const Error error = Error::create(ErrorCode::RequestFailed, Qelt::HTTPResponse(c.status, c.body));
        EXPECT_EQ(error.code, ErrorCode::RequestFailed);
        EXPECT_EQ(error.message, c.message) << "status " << c.status;
    }
}

TEST(Error, CopyAndMoveLeaveTheSourceIntact) {
    Error original = Error::create(ErrorCode::MissingData, "gone");
    const Error copy(original);
    EXPECT_EQ(copy.code, ErrorCode::MissingData);
    EXPECT_EQ(copy.message, "gone");

    const Error moved(std::move(original));
    EXPECT_EQ(moved.message, "gone");
    EXPECT_EQ(original.code, ErrorCode::MissingData); // NOLINT(bugprone-use-after-move): a move copies
    EXPECT_EQ(original.message, "gone");              // NOLINT(bugprone-use-after-move)
}

} // namespace
