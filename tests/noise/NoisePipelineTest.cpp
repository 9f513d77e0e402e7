// The noise suppression stage inside the block pipeline: switched by the settings message, run
// first in APOProcess, its counts reset between blocks when a flag changes.
#include "NoiseTestSupport.h"

#include <SettingsDecoder.h>
#include <SettingsLayout.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

using namespace nstest;

namespace {

// Call start() before applyFlags() or process(): engine stays null until then, and process()
// divides by the channelCount that start() records.
class NoisePipeline : public ::testing::Test {
protected:
    void start(UINT32 channels) {
        engine = makeEngine(sampleRateHz, channels, frameFrames);
        channelCount = channels;
    }

    void applyFlags(UINT8 noiseSuppression, UINT8 engineEnabled) {
        // The message ends right after the engine-enabled byte, and every byte other than the two
        // flags stays zero.
        BYTE message[wire::settings::engineEnabledAt + 1] = {};
        message[wire::settings::noiseSuppressionAt] = noiseSuppression;
        message[wire::settings::engineEnabledAt] = engineEnabled;
        applySettings(*engine, message, static_cast<INT32>(sizeof(message)));
    }

    // One block through APOProcess; returns the output buffer.
    std::vector<float> process(const std::vector<float>& input) {
        // The engine gets a mutable pointer, so it works on a copy and the caller's block stays
        // intact for the comparison afterwards.
        std::vector<float> in = input;
        std::vector<float> out(input.size(), 0.0f);
        const auto frames = static_cast<UINT32>(input.size() / channelCount);
        APO_CONNECTION_PROPERTY inRecord{reinterpret_cast<UINT_PTR>(in.data()), frames, BUFFER_VALID, 0};
        // The valid frame count starts at 0, so the check after the call shows that APOProcess
        // filled it in, even for blocks it passes through.
        APO_CONNECTION_PROPERTY outRecord{reinterpret_cast<UINT_PTR>(out.data()), 0, BUFFER_VALID, 0};
        APO_CONNECTION_PROPERTY* inputs[] = {&inRecord};
        APO_CONNECTION_PROPERTY* outputs[] = {&outRecord};
        engine->APOProcess(1, inputs, 1, outputs);
        EXPECT_EQ(outRecord.u32ValidFrameCount, frames);
        return out;
    }

    EnginePtr engine;
    UINT32 channelCount = 1;
};

TEST_F(NoisePipeline, EachWholeFrameBlockComesOutDenoised) {
    start(1);
    applyFlags(1, 1);
    const std::vector<float> signal = whiteNoise(8 * frameFrames, 0.05, 31);
    ReferenceDenoiser reference(1);
    for (std::size_t at = 0; at < signal.size(); at += frameFrames) {
        const std::vector<float> block(signal.begin() + static_cast<std::ptrdiff_t>(at),
                                       signal.begin() + static_cast<std::ptrdiff_t>(at + frameFrames));
        reference.push(block.data(), block.size());
        // Each push of 480 mono samples completes exactly one frame, so the last 480 output
        // samples belong to this block.
        const std::vector<float> expected(reference.output().end() - frameFrames, reference.output().end());
        EXPECT_EQ(process(block), expected);
    }
}

// Either flag switched off and on again drops whatever the accumulator and the queue held:
// the 256-frame pattern starts over as after construction.
TEST_F(NoisePipeline, SwitchingAFlagOffAndOnEmptiesBothBuffers) {
    struct Case {
        const char* name;
        bool toggleNoiseFlag;  // otherwise the processing flag
    };
    for (const Case& c : {Case{"noise suppression flag", true}, Case{"processing flag", false}}) {
        SCOPED_TRACE(c.name);
        start(1);
        applyFlags(1, 1);
        const std::vector<float> signal = whiteNoise(10 * 256, 0.05, 37);
        auto block = [&](int n) {
            return std::vector<float>(signal.begin() + n * 256, signal.begin() + (n + 1) * 256);
        };
        process(block(0));
        process(block(1));
        // Two blocks give 512 samples: one 480-sample frame is denoised, leaving 32 in the
        // accumulator, and 256 of the 480 are handed back, leaving 224 queued. Both counts must be
        // nonzero here, or the zeros checked after the switch would prove nothing.
        ASSERT_EQ(engine->nsInputCount, 32);
        ASSERT_EQ(engine->nsOutputCount, 224);

        // Exactly one flag drops to 0 while the other stays 1, so each case tests its own flag
        // alone.
        applyFlags(c.toggleNoiseFlag ? 0 : 1, c.toggleNoiseFlag ? 1 : 0);
        EXPECT_EQ(process(block(2)), block(2));
        EXPECT_EQ(engine->nsInputCount, 0);
        EXPECT_EQ(engine->nsOutputCount, 0);

        applyFlags(1, 1);
        EXPECT_EQ(process(block(3)), block(3)) << "first block after the reset passes through";
        EXPECT_EQ(engine->nsInputCount, 256);
        EXPECT_EQ(engine->nsOutputCount, 0);
        EXPECT_NE(process(block(4)), block(4)) << "second block comes back denoised";
        EXPECT_EQ(engine->nsInputCount, 32);
        EXPECT_EQ(engine->nsOutputCount, 224);
        // The accumulator reaches only 32 + 256 = 288 samples, short of a frame, and the 224
        // queued cannot fill a 256-sample block.
        EXPECT_EQ(process(block(5)), block(5)) << "third block passes through";
        engine.reset();
    }
}

TEST_F(NoisePipeline, ThreeChannelsPassThroughWithCountsUntouched) {
    start(3);
    applyFlags(1, 1);
    const std::vector<float> signal = whiteNoise(3 * frameFrames, 0.05, 41);
    EXPECT_EQ(process(signal), signal);  // also takes the reset the flags requested
    // Set only after the first block, since the pending reset would wipe them. Being nonzero, they
    // expose a later reset as well as any stage activity.
    engine->nsInputCount = 90;
    engine->nsOutputCount = 960;
    for (int b = 0; b < 3; ++b) {
        EXPECT_EQ(process(signal), signal);
    }
    EXPECT_EQ(engine->nsInputCount, 90);
    EXPECT_EQ(engine->nsOutputCount, 960);
}

}  // namespace
