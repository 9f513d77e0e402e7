// Gate calibration: the silence gate set just above the room's noise, from the input's peak
// levels measured over a few seconds of quiet.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace control {

inline constexpr int calibrationDefaultMs = 3000;
inline constexpr int calibrationMinMs = 1000;
inline constexpr int calibrationMaxMs = 10000;

struct GateCalibration {
    float noisePeak = 0.0f;            // linear full scale: what the noise reaches
    std::uint8_t gateThousandths = 0;  // the gate to set; 0 when the noise is too loud to gate
};

// From the peaks of short windows of input (about 50 ms each, the gate's own blocks being
// shorter). The noise is taken as the 95th percentile, so a single click does not raise the
// gate, and the gate sits 1.5 times (3.5 dB) above it. Throws std::invalid_argument on no
// windows.
GateCalibration calibrateGate(std::span<const float> windowPeaks);

// "noise peaks at 0.004 (-48.0 dBFS) over 3.0 s; gate set to 0.006 (-44.4 dBFS)", or why not.
std::string describeCalibration(const GateCalibration& result, double seconds);

}  // namespace control
