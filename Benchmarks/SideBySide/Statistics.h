#pragma once

#include <vector>

namespace SideBySide {

// Order statistics of a set of measurements; quartiles interpolate between
// neighbouring values, as most statistics tools do by default.
struct Summary {
    double min = 0;
    double lowerQuartile = 0;
    double median = 0;
    double upperQuartile = 0;
    double max = 0;
};

// values must not be empty.
Summary summarise(std::vector<double> values);

} // namespace SideBySide
