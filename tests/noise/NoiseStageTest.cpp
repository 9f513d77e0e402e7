// The noise suppression stage on its own: denoiseBlock on an engine whose channel count is
// set directly, compared with bare denoiser states fed the same frames.
#include "NoiseTestSupport.h"

#include <AllocationTripwire.h>

#include <limits>
#include <string>

using namespace nstest;

namespace {

class NoiseStage : public ::testing::Test {
protected:
    // Runs one block through the stage in place.
    void run(std::vector<float>& block, UINT32 frames) { engine->denoiseBlock(block.data(), frames); }

    std::vector<float> slice(const std::vector<float>& source, std::size_t begin, std::size_t count) {
        return {source.begin() + static_cast<std::ptrdiff_t>(begin),
                source.begin() + static_cast<std::ptrdiff_t>(begin + count)};
    }

    EnginePtr engine = makeEngine();
};

std::vector<float> noisyVoice(std::size_t samples, unsigned seed) {
    std::vector<float> out = voicedSyllables(samples, 0.1);
    const std::vector<float> noise = whiteNoise(samples, 0.03, seed);
    for (std::size_t i = 0; i < samples; ++i) {
        out[i] += noise[i];
    }
    return out;
}

TEST_F(NoiseStage, MonoWholeFrameBlocksComeBackDenoisedInTheSameCall) {
    engine->channelCount = 1;
    constexpr int blocks = 20;
    const std::vector<float> signal = noisyVoice(blocks * frameFrames, 7);
    ReferenceDenoiser reference(1);

    for (int b = 0; b < blocks; ++b) {
        SCOPED_TRACE("block " + std::to_string(b + 1));
        std::vector<float> block = slice(signal, static_cast<std::size_t>(b * frameFrames), frameFrames);
        reference.push(block.data(), block.size());
        run(block, frameFrames);
        EXPECT_EQ(block, slice(reference.output(), static_cast<std::size_t>(b * frameFrames), frameFrames));
        EXPECT_EQ(engine->nsInputCount, 0);
        EXPECT_EQ(engine->nsOutputCount, 0);
    }
}

// 256-frame blocks: the queue first holds a whole block after block 2, runs dry again at
// block 3, and from then on always has one: the handed-back blocks form one continuous
// denoised stream.
TEST_F(NoiseStage, MonoQuarterFrameBlocksLagThroughTheQueue) {
    engine->channelCount = 1;
    constexpr std::size_t frames = 256;
    constexpr int blocks = 14;
    const std::vector<float> signal = noisyVoice(blocks * frames, 11);
    ReferenceDenoiser reference(1);
    std::size_t handedBack = 0;

    for (int b = 1; b <= blocks; ++b) {
        SCOPED_TRACE("block " + std::to_string(b));
        const std::vector<float> input = slice(signal, static_cast<std::size_t>(b - 1) * frames, frames);
        std::vector<float> block = input;
        reference.push(input.data(), input.size());
        run(block, static_cast<UINT32>(frames));
        if (b == 1 || b == 3) {
            EXPECT_EQ(block, input);
        } else {
            ASSERT_GE(reference.output().size(), handedBack + frames);
            EXPECT_EQ(block, slice(reference.output(), handedBack, frames));
            handedBack += frames;
        }
        if (b == 2) {
            EXPECT_EQ(engine->nsInputCount, 32);
            EXPECT_EQ(engine->nsOutputCount, 224);
        }
    }
}

// Left and right have a state each: what one channel carries never reaches the other.
TEST_F(NoiseStage, StereoChannelsGoThroughSeparateStates) {
    constexpr int blocks = 16;
    constexpr std::size_t frames = blocks * frameFrames;
    const std::vector<float> voice = noisyVoice(frames, 3);
    const std::vector<float> rightNoise = whiteNoise(frames, 0.05, 4);

    EnginePtr silentLeft = makeEngine();
    engine->channelCount = 2;
    silentLeft->channelCount = 2;
    ReferenceDenoiser reference(2);

    for (int b = 0; b < blocks; ++b) {
        SCOPED_TRACE("block " + std::to_string(b + 1));
        std::vector<float> withVoice(2 * frameFrames);
        std::vector<float> withSilence(2 * frameFrames);
        for (int i = 0; i < frameFrames; ++i) {
            const std::size_t at = static_cast<std::size_t>(b * frameFrames + i);
            withVoice[2 * i] = voice[at];
            withSilence[2 * i] = 0.0f;
            withVoice[2 * i + 1] = withSilence[2 * i + 1] = rightNoise[at];
        }
        reference.push(withVoice.data(), withVoice.size());
        engine->denoiseBlock(withVoice.data(), frameFrames);
        silentLeft->denoiseBlock(withSilence.data(), frameFrames);

        EXPECT_EQ(withVoice, slice(reference.output(), static_cast<std::size_t>(b) * 2 * frameFrames, 2 * frameFrames));
        for (int i = 0; i < frameFrames; ++i) {
            ASSERT_EQ(withVoice[2 * i + 1], withSilence[2 * i + 1]) << "right sample " << i;
        }
        EXPECT_EQ(engine->nsInputCount, 0);
        EXPECT_EQ(engine->nsOutputCount, 0);
    }
}

// What a sample becomes on its way into the denoiser, read from the accumulator after a
// block too short to be denoised.
TEST_F(NoiseStage, SamplesEnterScaledAndClampedToTheSixteenBitRange) {
    struct Case {
        const char* name;
        float sample;
        float expected;
    };
    const Case cases[] = {
        {"1.5 clamps high", 1.5f, 32767.0f},
        {"-1.5 clamps low", -1.5f, -32768.0f},
        {"full scale clamps to 32767", 1.0f, 32767.0f},
        {"negative full scale is exact", -1.0f, -32768.0f},
        {"half scale", 0.5f, 16384.0f},
        {"one step below full scale", 32767.0f / 32768.0f, 32767.0f},
        {"small negative", -0.25f, -8192.0f},
        {"+infinity", std::numeric_limits<float>::infinity(), 32767.0f},
        {"-infinity", -std::numeric_limits<float>::infinity(), -32768.0f},
        {"NaN enters as silence", std::numeric_limits<float>::quiet_NaN(), 0.0f},
    };
    engine->channelCount = 1;
    std::vector<float> block(256, 0.0f);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        block[i] = cases[i].sample;
    }
    run(block, 256);
    ASSERT_EQ(engine->nsInputCount, 256);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(engine->nsInputBuffer[i], cases[i].expected);
    }
}

// One NaN sample from the host would otherwise leave the denoiser's memory NaN for good.
TEST_F(NoiseStage, NanSampleDoesNotPoisonLaterBlocks) {
    engine->channelCount = 1;
    const std::vector<float> signal = noisyVoice(30 * frameFrames, 47);
    for (int b = 0; b < 30; ++b) {
        std::vector<float> block = slice(signal, static_cast<std::size_t>(b * frameFrames), frameFrames);
        if (b == 3) {
            block[100] = std::numeric_limits<float>::quiet_NaN();
        }
        run(block, frameFrames);
        ASSERT_TRUE(std::all_of(block.begin(), block.end(), [](float v) { return std::isfinite(v); }))
            << "block " << b + 1;
    }
}

// The denoiser's first frame comes out silent (its own latency), so several frames are run.
TEST_F(NoiseStage, OverrangeSamplesAreDenoisedAsTheirClampedValues) {
    engine->channelCount = 1;
    constexpr int frames = 6;
    DenoiseState* bareClamped = rnnoise_create(nullptr);
    DenoiseState* bareUnclamped = rnnoise_create(nullptr);
    std::vector<float> staged;
    std::vector<float> expected;
    std::vector<float> fromUnclamped;
    for (int f = 0; f < frames; ++f) {
        std::vector<float> block(frameFrames);
        float clamped[frameFrames];
        float unclamped[frameFrames];
        for (int i = 0; i < frameFrames; ++i) {
            // A clipped square burst of +-1.5 in the middle, quiet ripple around it.
            const bool burst = i >= 160 && i < 320;
            const float x =
                burst ? ((i / 20) % 2 == 0 ? 1.5f : -1.5f) : 0.001f * static_cast<float>((i * 37 + f) % 11 - 5);
            block[static_cast<std::size_t>(i)] = x;
            unclamped[i] = x * 32768.0f;
            clamped[i] = x > 1.0f ? 32767.0f : x < -1.0f ? -32768.0f : x * 32768.0f;
        }
        float out[frameFrames];
        rnnoise_process_frame(bareClamped, out, clamped);
        for (float v : out) {
            expected.push_back(v * (1.0f / 32768.0f));
        }
        rnnoise_process_frame(bareUnclamped, out, unclamped);
        for (float v : out) {
            fromUnclamped.push_back(v * (1.0f / 32768.0f));
        }
        run(block, frameFrames);
        staged.insert(staged.end(), block.begin(), block.end());
    }
    rnnoise_destroy(bareClamped);
    rnnoise_destroy(bareUnclamped);

    ASSERT_NE(expected, fromUnclamped) << "the fixture must tell clamped from unclamped input";
    EXPECT_EQ(staged, expected);
}

TEST_F(NoiseStage, MoreThanTwoChannelsLeaveBlockAndCountsAlone) {
    engine->channelCount = 3;
    engine->nsInputCount = 90;
    engine->nsOutputCount = 960;
    const std::vector<float> input = noisyVoice(3 * frameFrames, 5);
    std::vector<float> block = input;
    run(block, frameFrames);
    EXPECT_EQ(block, input);
    EXPECT_EQ(engine->nsInputCount, 90);
    EXPECT_EQ(engine->nsOutputCount, 960);
}

// The audio path: whole frames, partial blocks, queue-bounded blocks, mono and stereo.
TEST_F(NoiseStage, AllocatesNothing) {
    struct Case {
        UINT32 channels;
        UINT32 frames;
    };
    for (const Case c : {Case{1, 480}, Case{1, 256}, Case{1, 4000}, Case{2, 480}, Case{2, 1500}}) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.frames) + " frames");
        EnginePtr fresh = makeEngine();
        fresh->channelCount = c.channels;
        std::vector<float> block = whiteNoise(std::size_t{c.frames} * c.channels, 0.05, 43);
        testsupport::AllocationTripwire tripwire;
        for (int b = 0; b < 12; ++b) {
            fresh->denoiseBlock(block.data(), c.frames);
        }
        EXPECT_EQ(tripwire.allocations(), 0u);
    }
}

// Block sizes inside and beyond the supported bounds, constant and mixed. Whatever the size,
// the stage writes only the block and its own two arrays and counts, the counts stay within
// the 4800-sample capacity, no appended sample is lost or repeated, and every block it hands
// back is the next stretch of the continuous denoised stream.
struct BoundsCase {
    const char* name;
    UINT32 channels;
    std::vector<UINT32> frameSizes;  // cycled
    int blocks;
    bool handsBack;  // whether any block comes back denoised
};

void PrintTo(const BoundsCase& c, std::ostream* os) { *os << c.name; }

class NoiseStageBounds : public NoiseStage, public ::testing::WithParamInterface<BoundsCase> {};

TEST_P(NoiseStageBounds, StaysInsideItsBuffersAndKeepsTheStreamContinuous) {
    const BoundsCase& c = GetParam();
    engine->channelCount = c.channels;
    ReferenceDenoiser reference(static_cast<int>(c.channels));
    std::size_t maxSamples = 0;
    for (UINT32 f : c.frameSizes) {
        maxSamples = std::max<std::size_t>(maxSamples, std::size_t{f} * c.channels);
    }
    const std::vector<float> signal = noisyVoice(maxSamples * static_cast<std::size_t>(c.blocks), 17);

    std::size_t consumed = 0;
    std::size_t appended = 0;
    std::size_t handedBack = 0;
    int blocksHandedBack = 0;
    for (int b = 0; b < c.blocks; ++b) {
        const UINT32 frames = c.frameSizes[static_cast<std::size_t>(b) % c.frameSizes.size()];
        const std::size_t samples = std::size_t{frames} * c.channels;
        SCOPED_TRACE("block " + std::to_string(b + 1) + " of " + std::to_string(frames) + " frames");
        const float* input = signal.data() + consumed;
        consumed += samples;

        const bool fits = static_cast<std::size_t>(engine->nsInputCount) + samples <= capacitySamples;
        GuardedBlock block(samples);
        block.assign(input);
        const EngineOutsideStage before(*engine);
        engine->denoiseBlock(block.data(), frames);

        ASSERT_TRUE(block.guardsIntact());
        ASSERT_EQ(before.firstChange(*engine), -1) << "byte offset of a write outside the stage's fields";
        ASSERT_GE(engine->nsInputCount, 0);
        ASSERT_LE(engine->nsInputCount, capacitySamples);
        ASSERT_GE(engine->nsOutputCount, 0);
        ASSERT_LE(engine->nsOutputCount, capacitySamples);

        if (fits) {
            reference.push(input, samples);
            appended += samples;
        }
        if (samples > 0 && !std::equal(input, input + samples, block.data())) {
            ASSERT_GE(reference.output().size(), handedBack + samples);
            ASSERT_TRUE(std::equal(block.data(), block.data() + samples,
                                   reference.output().begin() + static_cast<std::ptrdiff_t>(handedBack)))
                << "a handed-back block is not the next stretch of the denoised stream";
            handedBack += samples;
            ++blocksHandedBack;
        }
        ASSERT_EQ(appended, handedBack + static_cast<std::size_t>(engine->nsOutputCount + engine->nsInputCount))
            << "samples were lost or repeated between the accumulator and the queue";
    }
    if (c.handsBack) {
        EXPECT_GT(blocksHandedBack, 0);
    } else {
        EXPECT_EQ(blocksHandedBack, 0);
        EXPECT_EQ(appended, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    BlockSizes, NoiseStageBounds,
    ::testing::Values(BoundsCase{"mono_1", 1, {1}, 1500, true}, BoundsCase{"mono_0_between_480", 1, {0, 480}, 20, true},
                      BoundsCase{"mono_479", 1, {479}, 40, true}, BoundsCase{"mono_481", 1, {481}, 40, true},
                      BoundsCase{"mono_1000", 1, {1000}, 30, true}, BoundsCase{"mono_2160", 1, {2160}, 30, true},
                      BoundsCase{"mono_2161", 1, {2161}, 30, true},
                      BoundsCase{"mono_4000", 1, {4000}, 20, true},  // would need an 8000-sample queue
                      BoundsCase{"mono_4800", 1, {4800}, 8, true},
                      BoundsCase{"mono_5000", 1, {5000}, 4, false},  // never fits the accumulator
                      BoundsCase{"mono_mixed_256_4000", 1, {256, 4000}, 30, true},
                      BoundsCase{"mono_mixed_2161_4000", 1, {2161, 4000}, 30, true},
                      BoundsCase{"stereo_960", 2, {960}, 30, true}, BoundsCase{"stereo_1000", 2, {1000}, 30, true},
                      BoundsCase{"stereo_1500", 2, {1500}, 20, true},  // would need a 5760-sample queue
                      BoundsCase{"stereo_2400", 2, {2400}, 8, true}, BoundsCase{"stereo_2500", 2, {2500}, 4, false}),
    [](const ::testing::TestParamInfo<BoundsCase>& param) { return std::string(param.param.name); });

// How much steady white noise the denoiser's model removes at the least. The Windows targets
// carry the older RNNoise bundled with OBS (0.2's sources are not to be had there), whose model
// takes only about 5 dB off steady white noise where 0.2 takes some 70; on speech in noise the
// two do about as well (see the voice tests below, which hold for both).
#ifdef _WIN32
constexpr double steadyNoiseAttenuationDb = 3.0;
#else
constexpr double steadyNoiseAttenuationDb = 20.0;
#endif

// Signal properties once the denoiser has settled (two seconds in), at 48 kHz.
TEST_F(NoiseStage, SteadyWhiteNoiseIsAttenuated) {
    engine->channelCount = 1;
    constexpr std::size_t total = 4 * sampleRateHz;
    constexpr std::size_t settled = 2 * sampleRateHz;
    const double rms = std::pow(10.0, -26.0 / 20.0);
    const std::vector<float> noise = whiteNoise(total, rms, 21);
    std::vector<float> out = noise;
    for (std::size_t at = 0; at + frameFrames <= total; at += frameFrames) {
        engine->denoiseBlock(out.data() + at, frameFrames);
    }
    const double inEnergy = energyOf(noise.data() + settled, total - settled);
    const double outEnergy = energyOf(out.data() + settled, total - settled);
    const double attenuationDb = 10.0 * std::log10(inEnergy / std::max(outEnergy, 1e-30));
    EXPECT_GT(attenuationDb, steadyNoiseAttenuationDb);
    RecordProperty("attenuation_db", std::to_string(attenuationDb));
}

// Voiced syllables 6 dB above white noise: at the best-matching delay (the denoiser has a
// latency of its own) the output holds at least half of the voice's energy, and what is not
// voice is well below the noise that went in.
TEST_F(NoiseStage, VoicedSoundKeepsMostOfItsEnergy) {
    engine->channelCount = 1;
    constexpr std::size_t total = 6 * sampleRateHz;
    constexpr std::size_t settled = 2 * sampleRateHz;
    constexpr std::size_t maxLag = 3 * frameFrames;
    const std::vector<float> voice = voicedSyllables(total, 0.1);
    const std::vector<float> noise = whiteNoise(total, 0.05, 23);
    std::vector<float> out(total);
    for (std::size_t i = 0; i < total; ++i) {
        out[i] = voice[i] + noise[i];
    }
    for (std::size_t at = 0; at + frameFrames <= total; at += frameFrames) {
        engine->denoiseBlock(out.data() + at, frameFrames);
    }

    const std::size_t span = total - settled - maxLag;
    const double voiceEnergy = energyOf(voice.data() + settled, span);
    double bestGain = -1.0;
    std::size_t bestLag = 0;
    for (std::size_t lag = 0; lag <= maxLag; ++lag) {
        double dot = 0.0;
        for (std::size_t i = settled; i < settled + span; ++i) {
            dot += static_cast<double>(out[i + lag]) * voice[i];
        }
        if (dot / voiceEnergy > bestGain) {
            bestGain = dot / voiceEnergy;
            bestLag = lag;
        }
    }
    double residual = 0.0;
    for (std::size_t i = settled; i < settled + span; ++i) {
        const double r = out[i + bestLag] - bestGain * voice[i];
        residual += r * r;
    }
    const double noiseEnergy = energyOf(noise.data() + settled, span);
    EXPECT_GT(bestGain * bestGain, 0.5) << "voice energy kept, at a lag of " << bestLag << " samples";
    EXPECT_LT(residual, 0.5 * noiseEnergy) << "what is not voice should be at least 3 dB below the noise";
}

}  // namespace
