// Which Accept-Encoding values let the emulator answer gzip.
#include "Compression.h"

#include <gtest/gtest.h>

#include <vector>

namespace BrisvaneEmulator {
namespace {

TEST(CompressionTest, AnswersGzipOnlyWhereTheClientWeighsItAboveZero) {
    struct Case {
        const char* acceptEncoding;
        bool gzip;
    };
    // The coding's name must match whole and in either case: "xgzip" is refused, though a
    // substring search would accept it. A zero weight refuses however it is written, 0 or 0.000.
    const std::vector<Case> cases{
        {"gzip", true},
        {"GZip", true},
        {"deflate, gzip;q=0.5", true},
        {" br , gzip ; q=1", true},
        {"*", true},
        {"gzip;q=0", false},
        {"gzip;q=0.000", false},
        {"*;q=0", false},
        {"identity", false},
        {"deflate, br", false},
        {"xgzip", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // The quotes keep the empty value visible in a failure message.
        EXPECT_EQ(acceptsGzip(c.acceptEncoding), c.gzip) << '"' << c.acceptEncoding << '"';
    }
}

} // namespace
} // namespace BrisvaneEmulator
