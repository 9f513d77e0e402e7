// Gate calibration from measured window peaks: just above the noise, deaf to a lone click,
// and refused when the room is louder than the gate can go.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "serve/Calibration.h"

namespace control {
namespace {

std::vector<float> windows(std::size_t n, float peak) { return std::vector<float>(n, peak); }

TEST(GateCalibration, SitsJustAboveTheNoise) {
    // One loud window in 60 is under 2% of the readings, so a 95th percentile passes over it and
    // the noise stays at 0.002.
    std::vector<float> withClick = windows(59, 0.002f);
    withClick.push_back(0.5f);
    std::vector<float> rising;
    // Peaks run from 0.001 to 0.020 in even steps, so the 19th of the 20 is the 95th percentile:
    // 0.019.
    for (int i = 1; i <= 20; ++i) rising.push_back(0.001f * static_cast<float>(i));
    const struct {
        const char* name;
        std::vector<float> peaks;
        float noise;
        // In thousandths of full scale; 0 means no gate was set. The expected values fit 1.5 times
        // the noise: 0.004 gives 6, 0.019 gives 28.5 and so 29, 0.17 gives 255, while 0.2 would
        // need 300.
        int gate;
    } cases[] = {
        {"steady hiss", windows(60, 0.004f), 0.004f, 6},
        {"one click among quiet windows", withClick, 0.002f, 3},
        {"the 95th percentile of a spread", rising, 0.019f, 29},
        {"digital silence still gates at the lowest step", windows(60, 0.0f), 0.0f, 1},
        {"just inside the gate's range", windows(60, 0.17f), 0.17f, 255},
        {"too loud to gate", windows(60, 0.2f), 0.2f, 0},
        {"a broken reading counts as full scale", windows(60, NAN), 1.0f, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GateCalibration r = calibrateGate(c.peaks);
        EXPECT_FLOAT_EQ(r.noisePeak, c.noise);
        EXPECT_EQ(r.gateThousandths, c.gate);
    }
    // With no windows there is no percentile to take, so the call throws instead of returning a
    // gate.
    EXPECT_THROW(calibrateGate({}), std::invalid_argument);
}

TEST(GateCalibration, SaysTheLevelFound) {
    // The dBFS figures are 20 * log10(level): 0.004 gives -47.96, 0.006 gives -44.44, each shown
    // to one decimal.
    EXPECT_EQ(describeCalibration({0.004f, 6}, 3.0),
              "noise peaks at 0.004 (-48.0 dBFS) over 3.0 s; gate set to 0.006 (-44.4 dBFS)");
    EXPECT_NE(describeCalibration({0.2f, 0}, 3.0).find("too loud"), std::string::npos);
}

}  // namespace
}  // namespace control
