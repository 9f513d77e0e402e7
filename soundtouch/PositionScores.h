// The full search's score of each candidate position (its correlation over the window's norm,
// weighted towards the middle of the range, as the library weighs it), for the kernel files
// alone: internal to each, so the AVX2 build of it never stands in for the baseline one. Each
// position's sums are its own (no reduction), so the compiler may take several positions a
// vector in either build and every score stays the same.
#pragma once

namespace soundtouch {
namespace {

inline void positionScores(const float* corr, const double* norms, int first, int count, int seekLength,
                           double* scores) {
    const double length = static_cast<double>(seekLength);
    for (int k = 0; k < count; ++k) {
        const double norm = norms[k] < 1e-9 ? 1.0 : norms[k];
        const double correlation = static_cast<double>(corr[k]) / __builtin_sqrt(norm);
        const double tmp = static_cast<double>(2 * (first + k) - seekLength) / length;
        scores[k] = (correlation + 0.1) * (1.0 - 0.25 * tmp * tmp);
    }
}

}  // namespace
}  // namespace soundtouch
