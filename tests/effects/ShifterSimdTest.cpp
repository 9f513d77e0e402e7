// The pitch shifter's two builds of its hot loops (the SSE2 one and the one for AVX2) render
// every pitch effect identically, in mono, stereo and more channels: both take the same sums in
// the same order, so the correlation search places every splice alike and every sample is the
// same.
#include "EffectTestSupport.h"

#include <SimdPath.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace fxtest;
using shiftersimd::Path;
using wire::EffectId;

namespace {

constexpr std::size_t renderFrames = std::size_t{rateHz} * 2;

// A voiced stand-in: a 150 Hz buzz with harmonics in syllables over light noise, each channel
// its own phase, so that the correlation search has real choices to make.
std::vector<float> voice(UINT32 channels) {
    std::vector<float> s(renderFrames * channels);
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < renderFrames; ++i) {
        const double t = static_cast<double>(i) / rateHz;
        const bool voiced = std::fmod(t, 0.3) < 0.22;
        for (std::size_t c = 0; c < channels; ++c) {
            const double phase = 2.0 * std::numbers::pi * 150.0 * t + static_cast<double>(c);
            const double buzz =
                voiced ? 0.3 * std::sin(phase) + 0.15 * std::sin(2.0 * phase + 0.4) + 0.08 * std::sin(3.0 * phase + 1.1)
                       : 0.0;
            noise = noise * 1664525u + 1013904223u;
            s[i * channels + c] =
                static_cast<float>(buzz + 0.01 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5));
        }
    }
    return s;
}

struct Case {
    const char* name;
    UINT8 id;
    UINT8 slots[4];
};

std::vector<float> renderOnPath(Path path, const Case& c, UINT32 channels, const std::vector<float>& source) {
    EXPECT_TRUE(shiftersimd::use(path));
    EnginePtr engine = makeEngine(rateHz, channels);
    for (int s = 0; s < 4; ++s) engine->slotEffectIds[s].store(c.slots[s], std::memory_order_relaxed);
    engine->customPitch.store(-5.5f, std::memory_order_relaxed);
    const std::size_t blockSamples = std::size_t{blockFrames} * channels;
    std::vector<float> work(blockSamples);
    std::vector<float> out(blockSamples);
    std::vector<float> produced;
    for (std::size_t at = 0; at + blockSamples <= source.size(); at += blockSamples) {
        std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(at), blockSamples, work.begin());
        const BlockResult r = runStage(*engine, c.id, work, out, blockFrames);
        if (r.produced) produced.insert(produced.end(), out.begin(), out.begin() + r.producedFrames * channels);
    }
    return produced;
}

// Leaves the path as the process chose it when it loaded.
class ShifterSimd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!shiftersimd::avx2Available()) GTEST_SKIP() << "no AVX2 path in this build or processor";
    }
    void TearDown() override { shiftersimd::use(atLoad); }
    Path atLoad = shiftersimd::current();
};

}  // namespace

TEST_F(ShifterSimd, EveryPitchEffectRendersIdenticallyOnBothPaths) {
    std::vector<Case> cases;
    for (const wire::EffectInfo& info : wire::effectTable) {
        if (info.usesPitchShifter) cases.push_back({info.name.data(), idOf(info.id), {}});
    }
    cases.push_back({"chain of two -3 shifters", idOf(EffectId::EffectChain), {5, 5, 0, 0}});
    for (UINT32 channels : {1u, 2u, 3u}) {
        const std::vector<float> source = voice(channels);
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << ", " << channels << " channels");
            const std::vector<float> baseline = renderOnPath(Path::Sse2, c, channels, source);
            const std::vector<float> wide = renderOnPath(Path::Avx2, c, channels, source);
            ASSERT_EQ(wide.size(), baseline.size());
            ASSERT_GT(baseline.size(), source.size() / 2);
            const auto [w, b] = std::mismatch(wide.begin(), wide.end(), baseline.begin());
            EXPECT_TRUE(w == wide.end()) << "first difference at sample " << (w - wide.begin()) << ": " << *w
                                         << " against " << *b;
        }
    }
}
