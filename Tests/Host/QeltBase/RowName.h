#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace Qelt {

// A table row's test name from its description: letters and digits kept,
// every other run of characters one underscore, as GoogleTest needs.
template <typename Row> std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    std::string name;
    for (const char c : info.param.name) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
            name += c;
        } else if (!name.empty() && name.back() != '_') {
            name += '_';
        }
    }
    return name;
}

} // namespace Qelt
