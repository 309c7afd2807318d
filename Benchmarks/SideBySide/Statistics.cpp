/*
 * Sorts a set of measurements and reads its minimum, quartiles and maximum from the sorted order.
 */
#include "Statistics.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace SideBySide {

namespace {

// The q-quantile of sorted values, linear between the two nearest ranks.
double quantile(const std::vector<double>& sorted, double q) {
    // Needs at least one value, since size() - 1 would wrap on none. For 10, 20, 30, 40 and q =
    // 0.25 the position is 0.75, giving 17.5.
    const double position = q * static_cast<double>(sorted.size() - 1);
    const auto below = static_cast<std::size_t>(std::floor(position));
    // At the last rank there is no neighbour above.
    const std::size_t above = std::min(below + 1, sorted.size() - 1);
    const double fraction = position - static_cast<double>(below);
    return sorted[below] + (sorted[above] - sorted[below]) * fraction;
}

} // namespace

Summary summarise(std::vector<double> values) {
    if (values.empty()) {
        throw std::invalid_argument("no values to summarise");
    }
    std::sort(values.begin(), values.end());
    return {values.front(), quantile(values, 0.25), quantile(values, 0.5), quantile(values, 0.75), values.back()};
}

} // namespace SideBySide
