#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace TestSupport {

// Text as a GoogleTest name: letters and digits kept, every other run of
// characters one underscore. GoogleTest itself refuses a name left empty and
// two rows of one table with the same name.
inline std::string testName(std::string_view text) {
    std::string name;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
            name += c;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    return name;
}

// A table row's test name from its description, the row's `name`:
// INSTANTIATE_TEST_SUITE_P(Rows, Suite, ValuesIn(rows), rowName<Row>).
template <typename Row> std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    return testName(info.param.name);
}

} // namespace TestSupport
