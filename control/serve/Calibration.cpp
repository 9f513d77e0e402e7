#include "serve/Calibration.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace control {

namespace {

constexpr double noisePercentile = 0.95;
constexpr double headroom = 1.5;
constexpr long maxGateThousandths = 255;

std::string dbText(double linear) {
    char text[32];
    if (linear <= 0.0) return "silence";
    std::snprintf(text, sizeof text, "%.1f dBFS", 20.0 * std::log10(linear));
    return text;
}

}  // namespace

GateCalibration calibrateGate(std::span<const float> windowPeaks) {
    if (windowPeaks.empty()) throw std::invalid_argument("no input was measured");
    std::vector<float> sorted(windowPeaks.begin(), windowPeaks.end());
    for (float& p : sorted) p = std::isfinite(p) ? std::fabs(p) : 1.0f;
    std::sort(sorted.begin(), sorted.end());
    // Nearest rank: the smallest value at or above that share of the windows.
    const auto rank = static_cast<std::size_t>(std::ceil(noisePercentile * static_cast<double>(sorted.size())));
    GateCalibration result;
    result.noisePeak = sorted[std::max<std::size_t>(rank, 1) - 1];
    // A float level is a little off its decimal value; a thousandth of a step is not a step.
    const long steps = std::max(1L, static_cast<long>(std::ceil(result.noisePeak * headroom * 1000.0 - 1e-3)));
    result.gateThousandths = steps > maxGateThousandths ? 0 : static_cast<std::uint8_t>(steps);
    return result;
}

std::string describeCalibration(const GateCalibration& r, double seconds) {
    char text[256];
    if (r.gateThousandths == 0) {
        std::snprintf(
            text, sizeof text,
            "noise peaks at %.3f (%s) over %.1f s: too loud for the gate (at most 0.255); the gate is unchanged",
            r.noisePeak, dbText(r.noisePeak).c_str(), seconds);
    } else {
        std::snprintf(text, sizeof text, "noise peaks at %.3f (%s) over %.1f s; gate set to %.3f (%s)", r.noisePeak,
                      dbText(r.noisePeak).c_str(), seconds, r.gateThousandths / 1000.0,
                      dbText(r.gateThousandths / 1000.0).c_str());
    }
    return text;
}

}  // namespace control
