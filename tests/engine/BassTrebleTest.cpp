#include <gtest/gtest.h>

#include <EffectBassTreble.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "EngineTestSupport.h"

using namespace enginetest;

namespace {

constexpr UINT32 rate = 48000;

// Steady-state gain in dB of a sine through a freshly prepared filter: one second to settle,
// then one second measured (a whole number of periods for every frequency used here).
double responseDb(float bassDb, float trebleDb, double frequencyHz) {
    EffectBassTreble f;
    f.prepare(rate, bassDb, trebleDb);
    std::vector<float> x = sineWave(frequencyHz, rate, 2 * rate, 0.25);
    std::vector<float> y(x.size());
    f.process(f.channelState, x.data(), y.data(), static_cast<UINT32>(x.size()));
    return 20.0 * std::log10(rms(y.data() + rate, rate) / rms(x.data() + rate, rate));
}

struct ResponseCase {
    float bassDb;
    float trebleDb;
    double frequencyHz;
    double expectedDb;
    double toleranceDb;
};

}  // namespace

TEST(BassTreble, MagnitudeResponse) {
    const ResponseCase cases[] = {
        {6.0f, 0.0f, 250.0, 3.0, 0.02},  // half the shelf gain at the corner
        {6.0f, 0.0f, 50.0, 5.65, 0.05},  {6.0f, 0.0f, 4000.0, 0.0, 0.05},  {6.0f, 0.0f, 12000.0, 0.0, 0.02},
        {0.0f, 6.0f, 4000.0, 3.0, 0.02}, {0.0f, 6.0f, 10000.0, 5.1, 0.1},  {0.0f, 6.0f, 250.0, 0.0, 0.05},
        {0.0f, 6.0f, 50.0, 0.0, 0.02},   {-6.0f, 0.0f, 50.0, -5.65, 0.05}, {0.0f, 0.0f, 1000.0, 0.0, 1e-4},
    };
    for (const ResponseCase& c : cases) {
        SCOPED_TRACE("bass " + std::to_string(c.bassDb) + " dB, treble " + std::to_string(c.trebleDb) + " dB at " +
                     std::to_string(c.frequencyHz) + " Hz");
        EXPECT_NEAR(responseDb(c.bassDb, c.trebleDb, c.frequencyHz), c.expectedDb, c.toleranceDb);
    }
}

TEST(BassTreble, ZeroGainsPassTheInputWithinRounding) {
    EffectBassTreble f;
    f.prepare(rate, 0.0f, 0.0f);
    const auto x = noiseBlock(4800, 0.9f);
    std::vector<float> y(x.size());
    f.process(f.channelState, x.data(), y.data(), static_cast<UINT32>(x.size()));
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y[i], x[i], 1e-6f) << "sample " << i;
}

TEST(BassTreble, ExtremeGainsAreNotClamped) {
    // The shallow shelf reaches its full depth only far below the corner; a clamp to any usual
    // range would stop well short of this.
    EXPECT_LT(responseDb(-64.0f, 0.0f, 30.0), -45.0);
    EffectBassTreble f;
    f.prepare(rate, 0.0f, 63.5f);
    auto x = sineWave(16000.0, rate, 4800, 0.01);
    f.process(f.channelState, x.data(), x.data(), static_cast<UINT32>(x.size()));
    float peak = 0.0f;
    for (float v : x) peak = std::max(peak, std::abs(v));
    EXPECT_GT(peak, 1.0f);  // 0.01 raised by about 63 dB, with no clipping
    EXPECT_TRUE(std::isfinite(peak));
}

TEST(BassTreble, InPlaceEqualsOutOfPlace) {
    EffectBassTreble a;
    EffectBassTreble b;
    a.prepare(rate, 7.5f, -3.0f);
    b.prepare(rate, 7.5f, -3.0f);
    auto inPlace = noiseBlock(2000, 0.7f, 3);
    const auto source = inPlace;
    std::vector<float> separate(source.size());
    for (std::size_t start = 0; start < source.size(); start += 500) {
        a.process(a.channelState, inPlace.data() + start, inPlace.data() + start, 500);
        b.process(b.channelState, source.data() + start, separate.data() + start, 500);
    }
    EXPECT_EQ(inPlace, separate);
}

// A section is designed when its gain differs from the one it was designed for, and only then.
TEST(BassTreble, RedesignsOnlyTheSectionWhoseGainChanged) {
    EffectBassTreble f;
    f.prepare(rate, 6.0f, 6.0f);
    EXPECT_EQ(f.process(f.channelState, nullptr, nullptr, 0), 0u);  // designs even with no samples
    BassTrebleState& s = f.channelState;
    EXPECT_NEAR(s.bassDesignGain, std::pow(10.0, 6.0 / 20.0), 1e-12);
    EXPECT_NEAR(s.trebleDesignGain, std::pow(10.0, 6.0 / 20.0), 1e-12);
    EXPECT_NE(s.bassB0, 0.0);
    EXPECT_NE(s.trebleB0, 0.0);
    const BassTrebleState designed = s;

    // Unchanged gains: no design (a marked coefficient survives the call).
    s.bassB1 = 123.0;
    s.trebleB1 = 456.0;
    f.process(s, nullptr, nullptr, 0);
    EXPECT_EQ(s.bassB1, 123.0);
    EXPECT_EQ(s.trebleB1, 456.0);

    f.bassDb = 3.0;
    f.process(s, nullptr, nullptr, 0);
    EXPECT_NE(s.bassB1, 123.0);
    EXPECT_NE(s.bassB0, designed.bassB0);
    EXPECT_NEAR(s.bassDesignGain, std::pow(10.0, 3.0 / 20.0), 1e-12);
    EXPECT_EQ(s.trebleB1, 456.0);
    EXPECT_EQ(s.trebleB0, designed.trebleB0);
    EXPECT_EQ(s.trebleDesignGain, designed.trebleDesignGain);
}

TEST(BassTreble, StoredA0IsTheReciprocal) {
    double a0, a1, a2, b0, b1, b2;
    EffectBassTreble::designShelf(250.0, static_cast<double>(0.4f), 6.0, rate, EffectBassTreble::lowShelf, a0, a1, a2,
                                  b0, b1, b2);
    EffectBassTreble f;
    f.prepare(rate, 6.0f, 0.0f);
    f.process(f.channelState, nullptr, nullptr, 0);
    EXPECT_DOUBLE_EQ(f.channelState.bassA0, 1.0 / a0);
    EXPECT_DOUBLE_EQ(f.channelState.bassB0, b0);
    EXPECT_DOUBLE_EQ(f.channelState.slope, 0.4000000059604645);
    // At 0 dB every numerator coefficient equals its denominator.
    EffectBassTreble::designShelf(4000.0, 0.4, 0.0, rate, EffectBassTreble::highShelf, a0, a1, a2, b0, b1, b2);
    EXPECT_DOUBLE_EQ(b0, a0);
    EXPECT_DOUBLE_EQ(b1, a1);
    EXPECT_DOUBLE_EQ(b2, a2);
}

TEST(BassTreble, EngineFiltersKeepSeparateHistories) {
    EnginePtr e = makeEngine(48000, 2);
    e->bassTrebleLeft.bassDb = 6.0;
    auto x = noiseBlock(480, 0.5f);
    e->bassTrebleLeft.process(e->bassTrebleLeft.channelState, x.data(), x.data(), 480);
    const BassTrebleState& right = e->bassTrebleRight.channelState;
    EXPECT_EQ(right.bassX1, 0.0);
    EXPECT_EQ(right.bassY1, 0.0);
    EXPECT_EQ(right.trebleY1, 0.0);
    EXPECT_EQ(right.bassDesignGain, -1.0);
    EXPECT_NE(e->bassTrebleLeft.channelState.bassY1, 0.0);
}

// A NaN that reaches the filter spoils its block but not the blocks after it.
TEST(BassTreble, RecoversFromANonFiniteInput) {
    EffectBassTreble f;
    f.prepare(rate, 6.0f, 6.0f);
    auto poisoned = noiseBlock(480, 0.5f);
    poisoned[100] = std::nanf("");
    f.process(f.channelState, poisoned.data(), poisoned.data(), 480);
    auto next = noiseBlock(480, 0.5f, 9);
    f.process(f.channelState, next.data(), next.data(), 480);
    for (float v : next) ASSERT_TRUE(std::isfinite(v));
}

// At low rates the corners lie at or above the Nyquist frequency, where the design cannot be
// realised; there a section acts as its design does with the corner at the Nyquist frequency.
TEST(BassTreble, CornersAboveTheNyquistFrequencyStayFinite) {
    struct Case {
        UINT32 rateHz;
        float bassDb;
        float trebleDb;
        double flatGainDb;  // the whole band's gain, or NaN where a shelf is still realised
    };
    const double shaped = std::nan("");
    const Case cases[] = {
        {26, 12.0f, 0.0f, 12.0},     {26, 0.0f, -64.0f, 0.0},     {26, 63.5f, 63.5f, 63.5},
        {300, -20.0f, 10.0f, -20.0}, {499, 6.0f, 6.0f, 6.0},      {500, -6.0f, 0.0f, -6.0},
        {501, 6.0f, 0.0f, shaped},   {4001, 0.0f, 12.0f, 0.0},    {7999, 3.0f, -12.0f, shaped},
        {8000, 0.0f, 63.5f, 0.0},    {8001, 0.0f, 12.0f, shaped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rateHz) + " Hz, bass " + std::to_string(c.bassDb) + " dB, treble " +
                     std::to_string(c.trebleDb) + " dB");
        EffectBassTreble f;
        f.prepare(c.rateHz, c.bassDb, c.trebleDb);
        // Ten seconds of loud noise: an unstable section reaches infinity within a few blocks.
        std::vector<float> x(std::size_t{10} * c.rateHz);
        std::uint32_t seed = 1;
        for (float& v : x) {
            seed = seed * 1664525u + 1013904223u;
            v = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 8.0f;
        }
        std::vector<float> y(x.size());
        f.process(f.channelState, x.data(), y.data(), static_cast<UINT32>(x.size()));
        std::size_t nonFinite = 0;
        for (float v : y) nonFinite += std::isfinite(v) ? 0 : 1;
        EXPECT_EQ(nonFinite, 0u);
        if (!std::isnan(c.flatGainDb)) {
            const double gain = std::pow(10.0, c.flatGainDb / 20.0);
            for (std::size_t i = 0; i < x.size(); i += 97) {
                ASSERT_NEAR(y[i], x[i] * gain, 1e-5 * std::abs(x[i] * gain) + 1e-6) << "sample " << i;
            }
        }
    }
}

// A replacement sample far beyond full scale, boosted, saturates instead of overflowing.
TEST(BassTreble, BoostedHugeSamplesSaturate) {
    EffectBassTreble f;
    f.prepare(rate, 63.5f, 63.5f);
    std::vector<float> x(4800);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = (i / 7) % 2 == 0 ? 3e38f : -3e38f;
    std::vector<float> y(x.size());
    f.process(f.channelState, x.data(), y.data(), static_cast<UINT32>(x.size()));
    for (float v : y) ASSERT_TRUE(std::isfinite(v));
}
