// The pitch shifter's anti-alias filter, which our build redesigns in place at every pitch
// change: a redesign must leave every channel layout's coefficients as a fresh design would
// (mono, stereo and more channels each read their own copy), give the taps of the windowed sinc
// evaluated with sin and cos at every pitch, and be the low-pass it claims.
#include <AAFilter.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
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

// The design as the library writes it, a sine and a cosine per tap: the Hamming-windowed sinc
// scaled to sum to 16384 and moved half a unit away from zero (its rounding to whole numbers,
// which float taps do not complete), here divided by 16384 as the filter applies it.
std::vector<float> tapsFromSinAndCos(double cutoff) {
    const double wc = 2.0 * std::numbers::pi * cutoff;
    const double windowStep = 2.0 * std::numbers::pi / taps;
    std::vector<double> work(taps);
    double sum = 0.0;
    for (unsigned i = 0; i < taps; ++i) {
        const double offset = static_cast<double>(i) - static_cast<double>(taps / 2);
        const double x = offset * wc;
        const double sinc = x != 0 ? std::sin(x) / x : 1.0;
        work[i] = (0.54 + 0.46 * std::cos(windowStep * offset)) * sinc;
        sum += work[i];
    }
    const double scale = 16384.0 / sum;
    std::vector<float> t(taps);
    for (unsigned i = 0; i < taps; ++i) {
        const double scaled = work[i] * scale;
        t[i] = static_cast<float>(static_cast<float>(scaled + (scaled >= 0 ? 0.5 : -0.5)) / 16384.0);
    }
    return t;
}

// The filter's taps as it applies them: its response to an impulse, read backwards.
std::vector<float> appliedTaps(const soundtouch::AAFilter& filter) {
    std::vector<float> impulse(2 * taps, 0.0f);
    impulse[taps - 1] = 1.0f;
    std::vector<float> response(impulse.size());
    const unsigned produced = filter.evaluate(response.data(), impulse.data(), 2 * taps, 1);
    EXPECT_EQ(produced, taps);
    return {response.rend() - taps, response.rend()};
}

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

// Our design turns a vector instead of calling sin and cos per tap. Its taps come out the same
// but for rare float roundings that land the other way: in a sweep of ten-thousandths of a
// semitone, 2 designs in 1.2 million, each with one tap one float step off.
TEST(AntiAliasFilter, EveryPitchGetsTheTapsThatSinAndCosGiveWithinAFloatStep) {
    // Every cut-off a shifter sets from -60 to +60 semitones in hundredths, redesigned in place
    // in the order a slow sweep sets them; the octaves put taps on the sinc's zeros.
    soundtouch::AAFilter filter(taps);
    for (int hundredths = -6000; hundredths <= 6000; ++hundredths) {
        SCOPED_TRACE(::testing::Message() << hundredths << " hundredths of a semitone");
        const double rate = std::pow(2.0, hundredths / 1200.0);
        const double cutoff = rate > 1.0 ? 0.5 / rate : 0.5 * rate;
        filter.setCutoffFreq(cutoff);
        const std::vector<float> applied = appliedTaps(filter);
        const std::vector<float> expected = tapsFromSinAndCos(cutoff);
        for (unsigned i = 0; i < taps; ++i) {
            ASSERT_LE(std::abs(applied[i] - expected[i]), std::abs(expected[i]) * std::numeric_limits<float>::epsilon())
                << "tap " << i;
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
