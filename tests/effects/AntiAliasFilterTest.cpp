// The pitch shifter's anti-alias filter, which our build redesigns in place at every pitch
// change: a redesign must leave every channel layout's coefficients as a fresh design would
// (mono, stereo and more channels each read their own copy), and the design must be the
// low-pass it claims.
#include <AAFilter.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace {

constexpr unsigned taps = 64;  // the rate transposer's filter
constexpr unsigned frames = 2048;

// Interleaved: channel c holds a sine of `cyclesPerSample` shifted by c radians.
std::vector<float> tone(double cyclesPerSample, unsigned channels) {
    std::vector<float> s(std::size_t{frames} * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::size_t c = 0; c < channels; ++c) {
            s[i * channels + c] =
                static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * cyclesPerSample * static_cast<double>(i) +
                                                  static_cast<double>(c)));
        }
    }
    return s;
}

std::vector<float> filtered(const soundtouch::AAFilter& filter, const std::vector<float>& in, unsigned channels) {
    std::vector<float> out(in.size());
    const unsigned produced = filter.evaluate(out.data(), in.data(), frames, channels);
    out.resize(std::size_t{produced} * channels);
    return out;
}

double peak(const std::vector<float>& s) {
    double p = 0.0;
    for (float v : s) p = std::max(p, static_cast<double>(std::abs(v)));
    return p;
}

constexpr unsigned channelCounts[] = {1, 2, 3};

}  // namespace

TEST(AntiAliasFilter, ARedesignFiltersExactlyAsAFreshDesignInEveryChannelLayout) {
    // The last cut-offs of pitch +12, -3 and +4; the first and last differ most.
    const double cutoffs[] = {0.25, 0.5 * 0.8408964, 0.5 / 1.2599210};
    for (unsigned channels : channelCounts) {
        SCOPED_TRACE(channels);
        const std::vector<float> noiseLike = [&] {
            std::vector<float> s = tone(0.013, channels);
            const std::vector<float> high = tone(0.37, channels);
            for (std::size_t k = 0; k < s.size(); ++k) s[k] += high[k];
            return s;
        }();
        soundtouch::AAFilter redesigned(taps);
        for (double cutoff : cutoffs) {
            redesigned.setCutoffFreq(cutoff);
            // A change of length designs from scratch, as the first design does.
            soundtouch::AAFilter fresh(taps + 8);
            fresh.setCutoffFreq(cutoff);
            fresh.setLength(taps);
            EXPECT_EQ(filtered(redesigned, noiseLike, channels), filtered(fresh, noiseLike, channels)) << cutoff;
        }
    }
}

TEST(AntiAliasFilter, PassesBelowTheCutOffAndStopsWellAboveIt) {
    struct Case {
        double cutoff;
        double cyclesPerSample;
        double minGainDb;
        double maxGainDb;
    };
    const Case cases[] = {
        {0.25, 0.02, -0.5, 0.5},    {0.25, 0.4, -200.0, -40.0}, {0.1, 0.03, -0.5, 0.5},
        {0.1, 0.25, -200.0, -40.0}, {0.5, 0.45, -6.0, 0.5},
    };
    for (unsigned channels : channelCounts) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message()
                         << channels << " channels, cut-off " << c.cutoff << ", tone " << c.cyclesPerSample);
            soundtouch::AAFilter filter(taps);
            filter.setCutoffFreq(0.45);
            filter.setCutoffFreq(c.cutoff);
            const std::vector<float> in = tone(c.cyclesPerSample, channels);
            const double gainDb = 20.0 * std::log10(peak(filtered(filter, in, channels)) / peak(in));
            EXPECT_GE(gainDb, c.minGainDb);
            EXPECT_LE(gainDb, c.maxGainDb);
        }
    }
}
