// The pitch of a tone as the tests measure it: from its rising zero crossings.
#pragma once

#include <cstddef>
#include <vector>

namespace testsupport {

// Fundamental from the rising zero crossings of [from, to), linearly interpolated between
// samples; 0 when fewer than two crossings fall inside.
inline double zeroCrossingHz(const std::vector<float>& x, std::size_t from, std::size_t to, double rateHz) {
    double first = -1.0;
    double last = -1.0;
    int crossings = 0;
    for (std::size_t i = from + 1; i < to && i < x.size(); ++i) {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            const double t = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0.0) first = t;
            last = t;
            ++crossings;
        }
    }
    if (crossings < 2) return 0.0;
    return (crossings - 1) * rateHz / (last - first);
}

}  // namespace testsupport
