/*
 * Feeds single blocks and short streams through the engine and compares the output samples, the
 * output record and the engine's fields with exact expectations. A block that is valid and enabled
 * can have stored audio mixed in early, pass the gate and the effect, and have stored audio mixed
 * in late; delay, tone and dry blend are checked on their own, with the other stages left off
 * where possible. Much of the behaviour lives in state kept between blocks, such as the quiet
 * block count, the fill of the injected store and the delay positions, so many tests run a fixed
 * number of blocks on one engine. Settings are written straight into the engine before the block
 * that should obey them.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <cstring>
#include <string>
#include <thread>

#include "EngineTestSupport.h"

using namespace enginetest;

namespace {

constexpr UINT32 blockFrames = 480;

// A new engine has processing off, so without this step the stages would be skipped and blocks
// copied through.
EnginePtr enabledEngine(UINT32 rate = 48000, UINT32 channels = 1) {
    EnginePtr e = makeEngine(rate, channels);
    e->engineEnabled = 1;
    return e;
}

// Replaces the store's content from its front. injectFill counts bytes, not samples: 480 floats
// give 1920. The caller must keep within the store's capacity and call it while no block is being
// processed.
void storeInjected(MinimalAPO& e, const std::vector<float>& samples) {
    std::memcpy(e.injectBuffer, samples.data(), samples.size() * sizeof(float));
    e.injectFill = static_cast<INT32>(samples.size() * sizeof(float));
}

// Runs an interleaved input stream through blocks of `frames` frames; answers the output stream.
std::vector<float> runStream(MinimalAPO& e, const std::vector<float>& input, UINT32 frames, bool inPlace = false) {
    std::vector<float> output;
    // Takes the channel count from the engine, so a format must be set first. Both factors must be
    // above 0, or the loop below would not advance. A tail shorter than a block is dropped.
    const std::size_t blockSamples = std::size_t{frames} * e.channelCount;
    for (std::size_t start = 0; start + blockSamples <= input.size(); start += blockSamples) {
        std::vector<float> block(input.begin() + static_cast<std::ptrdiff_t>(start),
                                 input.begin() + static_cast<std::ptrdiff_t>(start + blockSamples));
        std::vector<float> out = inPlace ? runBlockInPlace(e, block, frames) : runBlock(e, block, frames).out;
        output.insert(output.end(), out.begin(), out.end());
    }
    return output;
}

}  // namespace

TEST(EnginePipeline, ProcessingOffCopiesThrough) {
    for (UINT32 channels : {1u, 2u}) {
        SCOPED_TRACE(channels);
        EnginePtr e = makeEngine(48000, channels);
        e->delayMode = 1;  // settings in force do nothing while processing is off
        e->gateThreshold = 1.0f;
        e->bassGain = 6.0f;
        const auto in = noiseBlock(blockFrames * channels, 0.8f);
        const BlockResult r = runBlock(*e, in, blockFrames);
        EXPECT_EQ(r.out, in);
        EXPECT_EQ(r.outRecord.u32ValidFrameCount, blockFrames);
        EXPECT_EQ(r.outRecord.u32BufferFlags, BUFFER_VALID);
        // The 0.8 noise lies under the threshold of 1.0, so a gate that ran would have counted
        // this block as quiet.
        EXPECT_EQ(e->gateQuietBlocks, 0u);
        EXPECT_EQ(e->delayPos, 0);
    }
}

TEST(EnginePipeline, ProcessingOnWithNoStageCopiesThrough) {
    EnginePtr e = enabledEngine();
    const auto in = noiseBlock(blockFrames, 0.8f);
    const BlockResult r = runBlock(*e, in, blockFrames);
    EXPECT_EQ(r.out, in);
    EXPECT_EQ(r.outRecord.u32ValidFrameCount, blockFrames);
}

TEST(EnginePipeline, BufferFlagDispatch) {
    EnginePtr e = enabledEngine();
    e->gateThreshold = 0.5f;

    // The input holds 480 frames but only 300 are announced, and the record must repeat the
    // announced count. A silent block is passed on by its flag alone: the output samples are not
    // written and the gate does not count it.
    const BlockResult silent = runBlock(*e, constantBlock(blockFrames, 0.0f), 300, BUFFER_SILENT);
    EXPECT_EQ(silent.outRecord.u32ValidFrameCount, 300u);
    EXPECT_EQ(silent.outRecord.u32BufferFlags, BUFFER_SILENT);
    EXPECT_EQ(silent.out, constantBlock(blockFrames, untouched));
    EXPECT_EQ(e->gateQuietBlocks, 0u);

    // Flags that are neither valid nor silent, including values outside the enumeration, mark the
    // output invalid and leave its samples as they were.
    for (UINT32 flag : {0u, 3u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(flag);
        const BlockResult r =
            runBlock(*e, constantBlock(blockFrames, 0.1f), blockFrames, static_cast<APO_BUFFER_FLAGS>(flag));
        EXPECT_EQ(r.outRecord.u32ValidFrameCount, 12345u);
        EXPECT_EQ(r.outRecord.u32BufferFlags, BUFFER_INVALID);
        EXPECT_EQ(r.out, constantBlock(blockFrames, untouched));
    }
}

TEST(EnginePipeline, GateMutesFromTheEleventhQuietBlock) {
    EnginePtr e = enabledEngine();
    e->gateThreshold = 0.01f;
    const auto quiet = noiseBlock(blockFrames, 0.005f);
    for (int block = 1; block <= 13; ++block) {
        SCOPED_TRACE(block);
        const BlockResult r = runBlock(*e, quiet, blockFrames);
        // The count goes up before the gate decides, so blocks 1 to 10 pass and the eleventh is
        // the first one muted. The count keeps rising while muted.
        EXPECT_EQ(r.out, block <= 10 ? quiet : constantBlock(blockFrames, 0.0f));
        EXPECT_EQ(e->gateQuietBlocks, static_cast<UINT32>(block));
    }
    // A block whose peak equals the threshold is loud: it passes and resets the count.
    auto atThreshold = quiet;
    // The sample is negative to show that the gate compares magnitudes: |-0.01| is not below 0.01,
    // so one such sample makes the whole block loud.
    atThreshold[100] = -0.01f;
    EXPECT_EQ(runBlock(*e, atThreshold, blockFrames).out, atThreshold);
    EXPECT_EQ(e->gateQuietBlocks, 0u);
    EXPECT_EQ(runBlock(*e, quiet, blockFrames).out, quiet);
    EXPECT_EQ(e->gateQuietBlocks, 1u);

    // A block of no frames counts as quiet.
    runBlock(*e, {}, 0);
    EXPECT_EQ(e->gateQuietBlocks, 2u);
}

TEST(EnginePipeline, GateLooksOnlyAtTheFirstChannel) {
    EnginePtr e = enabledEngine(48000, 2);
    e->gateThreshold = 0.01f;
    std::vector<float> block(blockFrames * 2);
    for (UINT32 i = 0; i < blockFrames; ++i) {
        block[2 * i] = 0.001f;
        block[2 * i + 1] = 0.9f;
    }
    BlockResult r;
    // Eleven blocks, because muting starts with the eleventh. The loud second channel neither
    // holds the gate open nor escapes the muting.
    for (int n = 0; n < 11; ++n) r = runBlock(*e, block, blockFrames);
    EXPECT_EQ(r.out, constantBlock(blockFrames * 2, 0.0f));
}

// The store is mono, so storedFrames is also its sample count, while fillAfter is in bytes.
struct InjectionCase {
    const char* name;
    INT32 storedFrames;  // frames of injected audio in the store
    float gain;
    bool mixed;
    INT32 fillAfter;
};

TEST(EnginePipeline, InjectionNeedsAWholeBlockAndConsumesExactlyOne) {
    // The 482 frame row holds 1928 bytes; one block takes 480 * 4 = 1920 and leaves 8. With 479
    // frames nothing is mixed, since a partial block would leave a gap in the sound, and the store
    // waits for more.
    const InjectionCase cases[] = {
        {"one frame short", 479, 0.5f, false, 479 * 4},
        {"exactly one block", 480, 0.5f, true, 0},
        {"a block and two frames", 482, 0.5f, true, 8},
        {"gain 0 never consumes", 960, 0.0f, false, 960 * 4},
    };
    // With no gate and no effect on, early and late injection must give the same samples and use
    // up the same bytes.
    for (bool early : {false, true}) {
        for (const InjectionCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (early ? ", early" : ", late"));
            EnginePtr e = enabledEngine();
            e->injectBeforeEffect = early ? 1 : 0;
            e->injectGain = c.gain;
            std::vector<float> injected(static_cast<std::size_t>(c.storedFrames));
            // Neighbouring samples differ, so audio mixed one frame off is noticed. In the 482
            // frame row the sample that must end up at the front is number 480, and 480 % 97 = 92
            // makes it 0.092.
            for (std::size_t i = 0; i < injected.size(); ++i) injected[i] = 0.001f * static_cast<float>(i % 97);
            storeInjected(*e, injected);

            const auto in = constantBlock(blockFrames, 0.1f);
            const BlockResult r = runBlock(*e, in, blockFrames);
            EXPECT_EQ(e->injectFill, c.fillAfter);
            EXPECT_EQ(r.outRecord.u32ValidFrameCount, blockFrames);
            for (UINT32 i = 0; i < blockFrames; ++i) {
                const float expected = c.mixed ? 0.1f + injected[i] * c.gain : 0.1f;
                ASSERT_EQ(r.out[i], expected) << "frame " << i;
            }
            if (c.fillAfter > 0 && c.mixed) {
                // What remains moves to the front of the store.
                float head;
                std::memcpy(&head, e->injectBuffer, sizeof head);
                EXPECT_EQ(head, injected[480]);
            }
        }
    }
}

TEST(EnginePipeline, InjectionClampsAndReachesEveryChannel) {
    EnginePtr e = enabledEngine(48000, 2);
    e->injectGain = 0.5f;
    // One stored sample serves a whole frame: 480 mono samples cover a stereo block of 960, and
    // each is added to both channels. At gain 0.5 the first frame becomes 0.9 + 0.25 = 1.15,
    // clamped to 1, and 0.1 + 0.25 = 0.35. The second has -0.25 added, and both its channels clamp
    // to -1.
    std::vector<float> injected(blockFrames, 0.5f);
    injected[1] = -0.5f;
    storeInjected(*e, injected);
    std::vector<float> in(blockFrames * 2, 0.0f);
    in[0] = 0.9f;
    in[1] = 0.1f;
    in[2] = -0.9f;
    in[3] = -0.8f;
    const BlockResult r = runBlock(*e, in, blockFrames);
    EXPECT_EQ(r.out[0], 1.0f);
    EXPECT_EQ(r.out[1], 0.1f + 0.25f);
    EXPECT_EQ(r.out[2], -1.0f);
    EXPECT_EQ(r.out[3], -1.0f);
    EXPECT_EQ(r.out[4], 0.25f);
    EXPECT_EQ(r.out[5], 0.25f);
}

// Early injection is part of what the gate measures; late injection comes after it.
TEST(EnginePipeline, InjectionPlaceRelativeToTheGate) {
    for (bool early : {true, false}) {
        SCOPED_TRACE(early ? "early" : "late");
        EnginePtr e = enabledEngine();
        e->gateThreshold = 0.01f;
        e->injectBeforeEffect = early ? 1 : 0;
        std::vector<float> injected(blockFrames * 12, 0.5f);
        storeInjected(*e, injected);
        BlockResult r;
        // Silence goes in for 12 blocks. Injected early, the 0.25 peak exceeds the threshold and
        // keeps the quiet count at 0. Injected late, the gate sees silence, counts to 12 and mutes
        // from block 11, yet the sound is still heard because it is added afterwards.
        for (int n = 0; n < 12; ++n) r = runBlock(*e, constantBlock(blockFrames, 0.0f), blockFrames);
        EXPECT_EQ(r.out, constantBlock(blockFrames, 0.25f));
        EXPECT_EQ(e->gateQuietBlocks, early ? 0u : 12u);
        EXPECT_EQ(e->injectFill, 0);
    }
}

TEST(EnginePipeline, HeldInjectLockSkipsTheStep) {
    EnginePtr e = enabledEngine();
    storeInjected(*e, std::vector<float>(blockFrames, 0.5f));
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    // The lock has to be held by another thread: a critical section lets its owner enter again, so
    // holding it here would not block the engine at all.
    std::thread holder([&] {
        EnterCriticalSection(&e->injectLock);
        held = true;
        while (!release) std::this_thread::yield();
        LeaveCriticalSection(&e->injectLock);
    });
    while (!held) std::this_thread::yield();
    const auto in = constantBlock(blockFrames, 0.1f);
    // The holder releases the lock only after this call returns. An engine that waited for the
    // lock instead of trying it would hang the test here.
    const BlockResult r = runBlock(*e, in, blockFrames);
    release = true;
    holder.join();
    EXPECT_EQ(r.out, in);
    // The skipped step must leave the store whole, so the sound is delayed by a block and not
    // lost.
    EXPECT_EQ(e->injectFill, static_cast<INT32>(blockFrames * 4));
    // With the lock free again the same store is mixed.
    EXPECT_EQ(runBlock(*e, in, blockFrames).out, constantBlock(blockFrames, 0.1f + 0.25f));
}

// A pitch shifter that is still filling, or whose pitch moves, hands back fewer frames than the
// block. Injected audio mixed after the effect then also covers the frames after that result,
// and there it plays over silence, never over what the output buffer held. A twin engine
// without injection gives the result; the frames it heard are those the host would hear.
TEST(EnginePipeline, LateInjectionAfterAShortResultPlaysOverSilence) {
    using wire::EffectId;
    using wire::toByte;
    struct Case {
        const char* name;
        UINT8 effect;
        UINT8 firstSlot;
        bool exchange;
        bool mixedOverTheResultOnly;  // the chain leaves its produced count as the mixed count
    };
    const Case cases[] = {
        {"pitch-up-4", toByte(EffectId::PitchUp4), 0, false, false},
        {"pitch-sweep", toByte(EffectId::PitchSweep), 0, false, false},
        // A block the application records is reported as 0 frames but heard as processed.
        {"pitch-up-4, recorded by the application", toByte(EffectId::PitchUp4), 0, true, false},
        {"pitch-up-4 in the chain", toByte(EffectId::EffectChain), toByte(EffectId::PitchUp4), false, true},
    };
    // As many blocks as the store holds.
    constexpr auto blocks = static_cast<UINT32>((wire::audioStoreBytes - 1) / (blockFrames * sizeof(float)));
    // One continuous tone, cut into blocks below, so that the shifter meets no jumps at the block
    // edges.
    const std::vector<float> voice = sineWave(220.0, 48000.0, std::size_t{blockFrames} * blocks, 0.4);
    std::vector<float> sound(std::size_t{blockFrames} * blocks);
    // The values run from 0.01 to 0.016 and are never 0, so a frame that missed the injection
    // differs from one that got it.
    for (std::size_t i = 0; i < sound.size(); ++i) sound[i] = 0.01f + 0.001f * static_cast<float>(i % 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnginePtr plain = enabledEngine();
        EnginePtr injected = enabledEngine();
        // Both engines get the same settings and the same input, so their effect stages stay in
        // step and injection is the only difference between them.
        for (MinimalAPO* e : {plain.get(), injected.get()}) {
            e->effectId = c.effect;
            e->slotEffectIds[0] = c.firstSlot;
            e->audioExchange = c.exchange ? 1 : 0;
        }
        injected->injectGain = 1.0f;
        storeInjected(*injected, sound);

        UINT32 shortBlocks = 0;
        for (UINT32 b = 0; b < blocks; ++b) {
            const auto from = voice.begin() + static_cast<std::ptrdiff_t>(b * blockFrames);
            const std::vector<float> in(from, from + blockFrames);
            const BlockResult result = runBlock(*plain, in, blockFrames);
            // For a recorded block the reported count is 0 although the output holds processed
            // audio, and outputAudibleFrames then gives the true length. The larger of the two
            // covers both situations.
            const UINT32 heard = std::max(result.outRecord.u32ValidFrameCount, plain->outputAudibleFrames);
            const UINT32 mixedFrames = c.mixedOverTheResultOnly ? heard : blockFrames;
            shortBlocks += heard < blockFrames ? 1 : 0;

            const BlockResult r = runBlock(*injected, in, blockFrames);
            ASSERT_EQ(r.outRecord.u32ValidFrameCount, mixedFrames) << "block " << b;
            for (UINT32 i = 0; i < blockFrames; ++i) {
                // Past the heard frames the twin's output is not a result, so the sound must lie
                // over 0 there.
                const float under = i < heard ? result.out[i] : 0.0f;
                const float expected =
                    i < mixedFrames ? std::clamp(under + sound[b * blockFrames + i], -1.0f, 1.0f) : untouched;
                // Frames beyond the mixed count must not be written at all. The sound index moves
                // on by a full block each time, so even a short result uses up a whole block of
                // the store.
                ASSERT_EQ(r.out[i], expected) << "block " << b << " frame " << i;
            }
        }
        EXPECT_GT(shortBlocks, 0u) << "no block came back short: the case shows nothing";
        EXPECT_EQ(injected->injectFill, 0);
    }
}

struct Echo {
    std::size_t at;
    float value;
};

// The echoes are those at 48000 Hz mono, the format enabledEngine gives by default.
struct DelayCase {
    const char* name;
    INT32 mode;
    bool inPlace;
    std::vector<Echo> echoes;  // every non-zero output sample of an impulse at sample 0
};

TEST(EnginePipeline, DelayModeImpulseResponses) {
    // Out of place the delay line keeps the plain input, so an impulse comes back once: after 3000
    // samples in mode 1, after 12000 in mode 2. The comb halves the direct sound too. The reverse
    // echo reads backward through a ring of 2 * 12000 samples, which brings sample 0 back at
    // 23999.
    const DelayCase cases[] = {
        {"short echo", 1, false, {{0, 1.0f}, {3000, 0.5f}}},
        {"long echo", 2, false, {{0, 1.0f}, {12000, 0.25f}}},
        {"comb", 3, false, {{0, 0.5f}, {400, 0.5f}}},
        {"reverse echo", 4, false, {{0, 1.0f}, {23999, 0.5f}}},
        {"mode 7 adds nothing", 7, false, {{0, 1.0f}}},
        // One buffer for input and output: the stored value already holds the echo.
        {"short echo in place", 1, true, {{0, 1.0f}}},
    };
    // In place the echo repeats every 3000 samples, halving each time.
    std::vector<DelayCase> all(std::begin(cases), std::end(cases));
    // Extends the in place row, which must therefore stay last in the table. With 28800 samples n
    // runs to 9: the last echo is at 27000 with the value 1/512.
    for (std::size_t n = 1; n * 3000 < blockFrames * 60; ++n)
        all.back().echoes.push_back({n * 3000, std::ldexp(1.0f, -static_cast<int>(n))});
    for (const DelayCase& c : all) {
        SCOPED_TRACE(c.name);
        EnginePtr e = enabledEngine();
        e->delayMode = c.mode;
        std::vector<float> input(blockFrames * 60, 0.0f);  // 28800 samples
        input[0] = 1.0f;
        const std::vector<float> out = runStream(*e, input, blockFrames, c.inPlace);
        // The expectation is 0 wherever no echo is listed, so an extra echo fails as surely as a
        // missing one.
        std::vector<float> expected(input.size(), 0.0f);
        for (const Echo& echo : c.echoes) expected[echo.at] = echo.value;
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_FLOAT_EQ(out[i], expected[i]) << "sample " << i;
    }
}

struct RingCase {
    const char* name;
    UINT32 rate;
    UINT32 channels;
    INT32 mode;
    std::size_t echoAt;  // interleaved sample index of the echo of an impulse at sample 0
    float echo;
};

// Rings longer than the sampleRate-sample line are shortened to the line.
TEST(EnginePipeline, DelayRingsAreClampedToTheLine) {
    // Unshortened, the rings would be 2 * 6000 = 12000 samples for the reverse echo, 8000 * 5 / 4
    // = 10000 for the long echo and 400 * 8 = 3200 for the comb. The line holds only 8000, 8000
    // and 1000 samples, so the echo comes earlier.
    const RingCase cases[] = {
        {"reverse echo, 3 channels", 8000, 3, 4, 7999, 0.5f},
        {"long echo, 5 channels", 8000, 5, 2, 8000, 0.25f},
        {"comb, 8 channels at 1000 Hz", 1000, 8, 3, 1000, 0.5f},
    };
    for (const RingCase& c : cases) {
        SCOPED_TRACE(c.name);
        EnginePtr e = enabledEngine(c.rate, c.channels);
        e->delayMode = c.mode;
        const UINT32 frames = 100;
        // 40 blocks of 100 frames give at least 12000 samples, well past the latest echo at 8000.
        std::vector<float> input(std::size_t{frames} * c.channels * 40, 0.0f);
        input[0] = 1.0f;
        const std::vector<float> out = runStream(*e, input, frames);
        EXPECT_FLOAT_EQ(out[c.echoAt], c.echo);
        EXPECT_LE(e->delayPos, static_cast<INT32>(c.rate));
    }
}

// The backward index of the reverse echo survives a format change; a smaller line must not
// be read past its end.
TEST(EnginePipeline, ReverseEchoAfterShrinkingFormat) {
    EnginePtr e = enabledEngine(48000, 2);
    e->delayMode = 4;
    runBlock(*e, constantBlock(blockFrames * 2, 0.1f), blockFrames);
    // The stereo ring has 2 * 24000 = 48000 samples and is walked from its end, so after one block
    // of 960 samples the index is near 47040. That lies beyond the 44100 samples of the next
    // format's line, which is the situation this test needs.
    EXPECT_GT(e->delayBackPos, 44100);
    e->initFormat(44100, 1, 32, 480);
    runBlock(*e, constantBlock(blockFrames, 0.1f), blockFrames);
    // The new ring has 2 * 11025 = 22050 samples, and the old index must have been brought inside
    // it before the line was read.
    EXPECT_LT(e->delayBackPos, 2 * e->delayLength);
}

TEST(EnginePipeline, DryBlendAveragesWithTheSignalBeforeTheStages) {
    EnginePtr e = enabledEngine();
    e->dryMix = 1;
    e->gateThreshold = 0.5f;  // mutes from block 11: the output is then half the dry signal
    const auto in = noiseBlock(blockFrames, 0.2f);
    for (int n = 1; n <= 11; ++n) {
        SCOPED_TRACE(n);
        const BlockResult r = runBlock(*e, in, blockFrames);
        // While the gate is open, the blend averages the signal with itself and gives it back
        // unchanged. Once muted, half of the dry copy is left, which shows that the copy is taken
        // before the gate.
        for (UINT32 i = 0; i < blockFrames; ++i) ASSERT_EQ(r.out[i], n <= 10 ? (in[i] + in[i]) * 0.5f : in[i] * 0.5f);
    }
}

// dryBuffer holds 10240 samples; a larger block has only its head blended.
TEST(EnginePipeline, DryBlendOfAnOversizedBlockStopsAtTheDryBuffer) {
    EnginePtr e = enabledEngine(48000, 2);
    e->dryMix = 1;
    e->gateThreshold = 1.0f;
    const UINT32 frames = 6000;  // 12000 samples
    const auto in = noiseBlock(std::size_t{frames} * 2, 0.5f);
    BlockResult r;
    // Eleven blocks bring the gate to muting, so what is heard in the last one comes from the dry
    // copy alone: samples 0 to 10239 at half level, and silence for the remaining 1760.
    for (int n = 0; n < 11; ++n) r = runBlock(*e, in, frames);
    for (std::size_t k = 0; k < r.out.size(); ++k)
        ASSERT_EQ(r.out[k], k < MinimalAPO::dryCapacitySamples ? in[k] * 0.5f : 0.0f) << "sample " << k;
}

TEST(EnginePipeline, ToneStageFiltersMonoAndEachStereoChannel) {
    const auto mono = noiseBlock(blockFrames, 0.5f, 7);
    EffectBassTreble reference;
    // The reference is the same filter class run by itself. The outputs are compared exactly, so
    // it needs the same rate, gains and starting state as the engine's filter.
    reference.prepare(48000, 6.0f, -4.5f);
    std::vector<float> expected(mono);
    reference.process(reference.channelState, expected.data(), expected.data(), blockFrames);

    EnginePtr m = enabledEngine();
    m->bassGain = 6.0f;
    m->trebleGain = -4.5f;
    // Sets the format again after the gains are stored, because the filters take the gains held at
    // that moment. The engine's first format was set while both were still 0.
    m->initFormat(48000, 1, 32, 480);
    EXPECT_EQ(runBlock(*m, mono, blockFrames).out, expected);

    // Stereo: left carries the signal, right is silent; each channel has its own history.
    EnginePtr s = enabledEngine(48000, 2);
    s->bassGain = 6.0f;
    s->trebleGain = -4.5f;
    s->initFormat(48000, 2, 32, 480);
    std::vector<float> stereo(blockFrames * 2, 0.0f);
    for (UINT32 i = 0; i < blockFrames; ++i) stereo[2 * i] = mono[i];
    const BlockResult r = runBlock(*s, stereo, blockFrames);
    for (UINT32 i = 0; i < blockFrames; ++i) {
        ASSERT_EQ(r.out[2 * i], expected[i]) << "frame " << i;
        // A silent right channel must stay at exactly 0; any filter history shared with the left
        // one would leak into it.
        ASSERT_EQ(r.out[2 * i + 1], 0.0f) << "frame " << i;
    }
}

TEST(EnginePipeline, ToneStageSkipsWhenOffOrTooLarge) {
    {
        SCOPED_TRACE("both gains 0");
        EnginePtr e = enabledEngine();
        const auto in = noiseBlock(blockFrames, 0.5f);
        EXPECT_EQ(runBlock(*e, in, blockFrames).out, in);
        // An unchanged output could also come from a filter with flat gains. The design gain still
        // at -1.0 shows that the filter did not run.
        EXPECT_EQ(e->bassTrebleLeft.channelState.bassDesignGain, -1.0);
    }
    {
        SCOPED_TRACE("stereo block of 10000 frames");
        EnginePtr e = enabledEngine(48000, 2);
        e->bassGain = 6.0f;
        const auto in = noiseBlock(10000 * 2, 0.5f);
        // The bass gain is on, yet a block too large for the stage passes through whole and
        // unfiltered instead of being filtered in part.
        EXPECT_EQ(runBlock(*e, in, 10000).out, in);
    }
    {
        SCOPED_TRACE("a NaN gain counts as on");
        EnginePtr e = enabledEngine();
        // NaN compares unequal to everything, 0 included, so the stage does not take it for a gain
        // that is off. Only the fact that the filter ran is checked, not its output.
        e->trebleGain = std::nanf("");
        runBlock(*e, noiseBlock(blockFrames, 0.5f), blockFrames);
        EXPECT_NE(e->bassTrebleLeft.channelState.bassDesignGain, -1.0);
    }
}

// What the effect stage produced, as a host of ours reads it to align its output: the shifter
// gives back fewer frames than the block while its queues fill, later the whole block, and a
// block without a shifter is whole. The count is the engine's own report, block by block.
TEST(EnginePipeline, EffectFramesFollowWhatTheEffectStageProduced) {
    struct Case {
        const char* name;
        std::uint8_t effect;
        bool someBlockShort;
    };
    const Case cases[] = {
        {"pitch-up-4", 6, true}, {"pitch-sweep", 10, true}, {"ring-modulation", 4, false}, {"no effect", 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnginePtr e = enabledEngine();
        e->effectId = c.effect;
        bool sawShort = false;
        bool sawWhole = false;
        for (int k = 0; k < 40; ++k) {
            // Each block restarts the tone, and 220 Hz makes 2.2 periods in 480 frames, so the
            // phase jumps at the edges. That does no harm here, since only frame counts are looked
            // at.
            const BlockResult r = runBlock(*e, sineWave(220.0, 48000.0, blockFrames, 0.5), blockFrames);
            const UINT32 frames = e->effectFrames.load();
            ASSERT_LE(frames, blockFrames);
            EXPECT_EQ(frames, r.outRecord.u32ValidFrameCount) << "block " << k;
            sawShort = sawShort || frames < blockFrames;
            sawWhole = sawWhole || frames == blockFrames;
        }
        // Compared for equality, so effects without a shifter must also prove that no block of the
        // 40 came back short.
        EXPECT_EQ(sawShort, c.someBlockShort);
        EXPECT_TRUE(sawWhole);
    }
}

TEST(EnginePipeline, NoiseSuppressionResetLandsAtTheNextBlock) {
    // Processing stays off in this test, so the request has to be served even when the stages are
    // skipped.
    EnginePtr e = makeEngine(48000);
    e->nsInputCount = 32;
    e->nsOutputCount = 224;
    runBlock(*e, constantBlock(blockFrames, 0.1f), blockFrames);
    EXPECT_EQ(e->nsInputCount, 32);
    // The request is only a flag: the counts change inside the next block, which also clears the
    // flag so that later blocks do not reset again.
    e->nsResetRequest = 1;
    runBlock(*e, constantBlock(blockFrames, 0.1f), blockFrames);
    EXPECT_EQ(e->nsInputCount, 0);
    EXPECT_EQ(e->nsOutputCount, 0);
    EXPECT_EQ(e->nsResetRequest.load(), 0);
}

// The injected store holds whatever the control application sent: a NaN sample adds nothing.
TEST(EnginePipeline, InjectedNanAddsNothing) {
    EnginePtr e = enabledEngine();
    std::vector<float> injected(blockFrames, 0.5f);
    injected[3] = std::nanf("");
    // Unlike NaN, infinity has a direction: the sum is infinite and the clamp brings it to 1.
    // Sample 5 is an ordinary one and shows that mixing goes on after both.
    injected[4] = INFINITY;
    storeInjected(*e, injected);
    const BlockResult r = runBlock(*e, constantBlock(blockFrames, 0.1f), blockFrames);
    EXPECT_EQ(r.out[3], 0.1f);
    EXPECT_EQ(r.out[4], 1.0f);
    EXPECT_EQ(r.out[5], 0.1f + 0.25f);
}
