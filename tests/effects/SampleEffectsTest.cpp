// The effects that work sample by sample, the ids without an effect, and the chain.
#include "EffectTestSupport.h"

#include <algorithm>
#include <numeric>

using namespace fxtest;
using wire::EffectId;

namespace {

// `position` must be less than `length`, because the index is not checked. The other samples are
// exactly 0.0f, which lets the tests compare whole outputs without a tolerance.
std::vector<float> impulseAt(std::size_t position, std::size_t length, float value = 1.0f) {
    std::vector<float> s(length, 0.0f);
    s[position] = value;
    return s;
}

// Every block's output joined up, with the frames each block reported.
std::vector<float> renderAll(MinimalAPO& engine, UINT8 id, const std::vector<float>& source, UINT32 channels = 1) {
    std::vector<float> all;
    // Counted in samples, not frames: a stereo block of 480 frames steps through the source by 960
    // values.
    const std::size_t blockSamples = std::size_t{blockFrames} * channels;
    // Only whole blocks are rendered, so a shorter tail of `source` would be dropped and the
    // result would be shorter than the source. The callers pass whole multiples of a block. The
    // same engine runs each block, so phases, echo lines and chunks carry over.
    for (std::size_t start = 0; start + blockSamples <= source.size(); start += blockSamples) {
        Block b = runBlock(engine, id, source.data() + start, blockFrames, channels);
        // The fatal ASSERT_ macros need a function that returns void, so this helper records a
        // failure and goes on.
        EXPECT_TRUE(b.result.produced);
        EXPECT_EQ(b.result.producedFrames, blockFrames);
        all.insert(all.end(), b.out.begin(), b.out.end());
    }
    return all;
}

}  // namespace

TEST(EffectsRingModulation, PhaseRunsOnAcrossBlocksAndScalesEverySampleByTheTable) {
    EnginePtr engine = makeEngine(rateHz);
    // One period of 25 Hz at 48000 Hz is 48000 / 25 = 1920 entries.
    ASSERT_EQ(engine->sineTableLength, 1920);
    const std::vector<float> voice = sine(300.0, blockFrames * 5, 0.8);
    // The phase before each block. Four blocks of 480 frames use up the 1920 entries, so the fifth
    // starts at 0 again.
    const INT32 expectedPhase[] = {0, 480, 960, 1440, 0};
    for (int b = 0; b < 5; ++b) {
        SCOPED_TRACE(b);
        // Must be read before the block runs, because running it moves the phase on.
        EXPECT_EQ(engine->sinePhase[0], expectedPhase[b]);
        Block out = runBlock(*engine, idOf(EffectId::RingModulation), voice.data() + b * blockFrames, blockFrames);
        ASSERT_TRUE(out.result.produced);
        EXPECT_EQ(out.result.producedFrames, blockFrames);
        for (UINT32 i = 0; i < blockFrames; ++i) {
            // The highest index is 1440 + 479 = 1919, so the wrap falls exactly between blocks.
            // Equality holds without a tolerance because the expected value is the same
            // single-precision product.
            ASSERT_EQ(out.out[i], engine->sineTable[(expectedPhase[b] + static_cast<INT32>(i)) % 1920] * out.in[i])
                << i;
        }
        if (b == 0) {
            EXPECT_EQ(out.out[0], 0.0f) << "frame 0 is multiplied by sin(0)";
        }
    }
}

TEST(EffectsRingModulation, BothChannelsOfAFrameShareOneTableEntry) {
    EnginePtr engine = makeEngine(rateHz, 2);
    std::vector<float> stereo(std::size_t{blockFrames} * 2);
    // The two channels get different levels, so a swapped channel shows up, as does a table
    // position that moves on per sample instead of per frame.
    for (std::size_t i = 0; i < stereo.size(); ++i) stereo[i] = (i % 2 == 0) ? 0.5f : -0.25f;
    Block out = runBlock(*engine, idOf(EffectId::RingModulation), stereo.data(), blockFrames, 2);
    ASSERT_TRUE(out.result.produced);
    for (UINT32 i = 0; i < blockFrames; ++i) {
        ASSERT_EQ(out.out[2 * i], engine->sineTable[i] * 0.5f) << i;
        ASSERT_EQ(out.out[2 * i + 1], engine->sineTable[i] * -0.25f) << i;
    }
    // The phase counts frames: 960 stereo samples move it by 480.
    EXPECT_EQ(engine->sinePhase[0], 480);
}

TEST(EffectsRingModulation, EmptyTableLeavesTheBlockToPassThrough) {
    // A rate without a 25 Hz table (refused by the engine) must not read outside the table.
    EnginePtr engine = makeEngine(20);
    ASSERT_LE(engine->sineTableLength, 0);
    const std::vector<float> voice(blockFrames, 0.5f);
    Block out = runBlock(*engine, idOf(EffectId::RingModulation), voice.data(), blockFrames);
    EXPECT_FALSE(out.result.produced);
    // The marker value still being in each output sample shows that nothing was written, not even
    // silence.
    EXPECT_EQ(out.out, std::vector<float>(blockFrames, untouched));
}

TEST(EffectsFixedEcho, ImpulseComesOutAtHalfLevelNowAndSixThousandFramesLater) {
    EnginePtr engine = makeEngine(rateHz);
    // 30 blocks are 14400 frames, long enough that a second repeat at frame 12000 would be seen
    // and fail. The echo at 6000 falls in the middle of a block, since 6000 = 12 * 480 + 240.
    const std::vector<float> out = renderAll(*engine, idOf(EffectId::FixedEcho), impulseAt(0, blockFrames * 30));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const float expected = (i == 0 || i == 6000) ? 0.5f : 0.0f;
        ASSERT_EQ(out[i], expected) << i;
    }
}

TEST(EffectsFixedEcho, StereoEchoKeepsChannelsApart) {
    EnginePtr engine = makeEngine(rateHz, 2);
    std::vector<float> source(std::size_t{blockFrames} * 2 * 30, 0.0f);
    source[1] = 1.0f;  // right channel of frame 0
    const std::vector<float> out = renderAll(*engine, idOf(EffectId::FixedEcho), source, 2);
    for (std::size_t k = 0; k < out.size(); ++k) {
        // The samples are interleaved, so the right channel of frame 6000 is at 6000 * 2 + 1 =
        // 12001. A delay counted in samples would put the echo at 6001, still on the right channel
        // but 3000 frames early.
        const float expected = (k == 1 || k == 6000 * 2 + 1) ? 0.5f : 0.0f;
        ASSERT_EQ(out[k], expected) << k;
    }
}

TEST(EffectsFixedEcho, LineShorterThanTheEchoStaysInsideTheLine) {
    // At 4000 Hz the one-second line holds 4000 frames, fewer than the 6000-frame echo: the
    // read position wraps round the line, so the echo comes 6000 mod 4000 = 2000 frames late.
    EnginePtr engine = makeEngine(4000);
    ASSERT_EQ(engine->echoLineLength, 4000);
    // 20 blocks are 9600 frames, more than two passes over the 4000-frame line, so a sample left
    // over from an earlier pass would reappear at 4100. The end of the line also falls inside a
    // block, as 4000 is not a multiple of 480.
    const std::vector<float> out = renderAll(*engine, idOf(EffectId::FixedEcho), impulseAt(100, blockFrames * 20));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const float expected = (i == 100 || i == 2100) ? 0.5f : 0.0f;
        ASSERT_EQ(out[i], expected) << i;
    }
    EXPECT_GE(engine->echoPos[0], 0);
    // The bound is inclusive: a position resting one past the last entry between blocks is
    // accepted.
    EXPECT_LE(engine->echoPos[0], engine->echoLineLength);
}

TEST(EffectsReverseChunks, ImpulseComesOutMirroredInTheNextChunkAfterASilentFirstChunk) {
    EnginePtr engine = makeEngine(rateHz);
    ASSERT_EQ(engine->reverseLength, 9600);
    // Chunk 0 carries an impulse at position 5000; 20 blocks make one chunk.
    const std::vector<float> out = renderAll(*engine, idOf(EffectId::ReverseChunks), impulseAt(5000, 9600 * 3));
    for (std::size_t i = 0; i < 9600; ++i) ASSERT_EQ(out[i], 0.0f) << "first chunk is silent, sample " << i;
    for (std::size_t i = 9600; i < out.size(); ++i) {
        // Position 5000 mirrors to 9600 - 1 - 5000 = 4599 within the next chunk. It is clear of
        // the fades over the first and last 480 samples, so the impulse keeps its full level. The
        // third chunk plays back the silent second one.
        ASSERT_EQ(out[i], i == 9600 + 4599 ? 1.0f : 0.0f) << i;
    }
}

TEST(EffectsReverseChunks, ChunkIsFadedInAndOutOverOneBlock) {
    EnginePtr engine = makeEngine(rateHz);
    const std::vector<float> out =
        renderAll(*engine, idOf(EffectId::ReverseChunks), std::vector<float>(9600 * 2, 1.0f));
    // Played backwards, the second chunk starts with the recorded fade-out and ends with the fade-in.
    const float n = 480.0f;
    struct Case {
        std::size_t position;
        float expected;
    };
    // Playback position p reads recorded position 9599 - p. The recorded gain is i / 480 in the
    // first block and (9600 - i) / 480 in the last. So p = 0 reads i = 9599 with gain 1/480, p =
    // 479 reads i = 9120 with gain 1, and p = 9599 reads i = 0 with gain 0. The ramps are not
    // symmetric: playback ends on exact silence but starts one step above it.
    const Case cases[] = {
        {9600 + 0, 1.0f / n}, {9600 + 1, 2.0f / n},      {9600 + 478, 479.0f / n}, {9600 + 479, 1.0f},
        {9600 + 5000, 1.0f},  {9600 + 9120, 479.0f / n}, {9600 + 9598, 1.0f / n},  {9600 + 9599, 0.0f},
    };
    for (const Case& c : cases) EXPECT_EQ(out[c.position], c.expected) << c.position;
}

TEST(EffectsReverseChunks, StereoPlaybackSwapsTheChannelsOfEachFrame) {
    EnginePtr engine = makeEngine(rateHz, 2);
    // The length is in samples: 9600 frames of two channels.
    ASSERT_EQ(engine->reverseLength, 19200);
    std::vector<float> source(19200 * 2, 0.0f);
    source[2 * 5000] = 1.0f;  // left channel, frame 5000 of the first chunk
    const std::vector<float> out = renderAll(*engine, idOf(EffectId::ReverseChunks), source, 2);
    // Frame 5000's left sample is at 10000, which mirrors to 19199 - 10000 = 9199, or 28399 in the
    // whole output. Reversing single samples instead of frames turns an even index into an odd
    // one, which is what swaps the channels.
    const std::size_t mirrored = 19200 + (19200 - 1 - 2 * 5000);
    for (std::size_t k = 0; k < out.size(); ++k) ASSERT_EQ(out[k], k == mirrored ? 1.0f : 0.0f) << k;
    EXPECT_EQ(mirrored % 2, 1u) << "the left sample comes back on the right channel";
}

TEST(EffectsSampleMaps, RectifierAndMuteMapEverySampleExactly) {
    EnginePtr engine = makeEngine(rateHz);
    // The values of 1e-30 check that the rectifier cuts at zero itself, with no small threshold
    // around it.
    const float source[] = {-0.5f, 0.5f, 0.0f, -1.0f, 1.0f, 1e-30f, -1e-30f, 0.25f};
    struct Case {
        const char* name;
        EffectId id;
        float expected[8];
    };
    const Case cases[] = {
        {"rectifier", EffectId::HalfWaveRectifier, {0.0f, 0.5f, 0.0f, 0.0f, 1.0f, 1e-30f, 0.0f, 0.25f}},
        {"mute", EffectId::Mute, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A block of 8 frames shows that the reported count follows the block given, not the usual
        // 480.
        Block b = runBlock(*engine, idOf(c.id), source, 8);
        EXPECT_TRUE(b.result.produced);
        EXPECT_EQ(b.result.producedFrames, 8u);
        for (int k = 0; k < 8; ++k) EXPECT_EQ(b.out[k], c.expected[k]) << k;
    }
}

TEST(EffectsSampleMaps, IdsWithoutAnEffectLeaveBothBuffersAndTheCountAlone) {
    EnginePtr engine = makeEngine(rateHz);
    const std::vector<float> voice = sine(440.0, blockFrames);
    // 128 and 255 become -128 and -1 when taken as signed bytes, so the list covers both sides of
    // that boundary.
    for (int id : {1, 2, 3, 18, 19, 21, 64, 127, 128, 255}) {
        SCOPED_TRACE(id);
        std::vector<float> in = voice;
        std::vector<float> out(blockFrames, untouched);
        APO_CONNECTION_PROPERTY inRecord{reinterpret_cast<UINT_PTR>(in.data()), blockFrames, BUFFER_VALID, 0};
        APO_CONNECTION_PROPERTY outRecord{reinterpret_cast<UINT_PTR>(out.data()), 0, BUFFER_VALID, 0};
        // The count starts at 123, unrelated to the 480-frame block, so finding it afterwards
        // shows that the call did not write it.
        BlockState block{&inRecord, &outRecord, in.data(), out.data(), blockFrames, true, 123};
        engine->applyEffect(0, static_cast<UINT8>(id), block);
        EXPECT_FALSE(block.produced);
        EXPECT_EQ(block.producedFrames, 123u);
        EXPECT_EQ(inRecord.u32ValidFrameCount, blockFrames);
        EXPECT_EQ(in, voice);
        EXPECT_EQ(out, std::vector<float>(blockFrames, untouched));
    }
}

class EffectsChain : public ::testing::Test {
protected:
    // The test framework builds a new fixture object for each test, so phases and echo lines start
    // fresh.
    EnginePtr engine = makeEngine(rateHz);
    void setSlots(UINT8 a, UINT8 b, UINT8 c, UINT8 d) {
        const UINT8 ids[] = {a, b, c, d};
        for (int s = 0; s < 4; ++s) engine->slotEffectIds[s].store(ids[s], std::memory_order_relaxed);
    }
    static constexpr UINT8 chain = static_cast<UINT8>(EffectId::EffectChain);
};

TEST_F(EffectsChain, SlotsWithoutAnEffectOrHoldingTheChainRunNothing) {
    const std::vector<float> voice = sine(440.0, blockFrames);
    struct Case {
        const char* name;
        UINT8 ids[4];
    };
    const Case cases[] = {
        {"all zero", {0, 0, 0, 0}},
        {"ids naming no effect", {1, 18, 21, 127}},
        {"the chain itself", {20, 20, 20, 20}},
        {"negative ids", {128, 200, 255, 19}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setSlots(c.ids[0], c.ids[1], c.ids[2], c.ids[3]);
        Block b = runBlock(*engine, chain, voice.data(), blockFrames);
        EXPECT_FALSE(b.result.produced);
        EXPECT_EQ(b.result.inputFrames, blockFrames);
        EXPECT_EQ(b.in, voice);
        EXPECT_EQ(b.out, std::vector<float>(blockFrames, untouched));
    }
}

TEST_F(EffectsChain, SlotsRunInOrderEachOnThePreviousResultWithItsOwnState) {
    // Ring modulation then rectifier, with a nested chain id passed over in between, equals the
    // two effects applied by hand. Slot 2 runs ring modulation again on its own phase.
    setSlots(idOf(EffectId::RingModulation), chain, idOf(EffectId::HalfWaveRectifier), idOf(EffectId::RingModulation));
    const std::vector<float> voice = sine(440.0, blockFrames);
    Block b = runBlock(*engine, chain, voice.data(), blockFrames);
    ASSERT_TRUE(b.result.produced);
    EXPECT_EQ(b.result.producedFrames, blockFrames);
    for (UINT32 i = 0; i < blockFrames; ++i) {
        const float t = engine->sineTable[i];
        const float rectified = std::max(0.0f, t * voice[i]);
        // The chain overwrites the caller's input with intermediate results, so the expected
        // values are worked out from `voice`, not from `b.in`.
        ASSERT_EQ(b.in[i], rectified) << "slot 2's result is handed to slot 3 through the input, frame " << i;
        // Both ring modulations start at phase 0, so the same table entry applies twice. With a
        // shared phase the second would start at entry 480 instead.
        ASSERT_EQ(b.out[i], t * rectified) << i;
    }
    EXPECT_EQ(engine->sinePhase[0], 480);
    // The slot holding the nested chain id was passed over, so its phase has not moved.
    EXPECT_EQ(engine->sinePhase[1], 0);
    EXPECT_EQ(engine->sinePhase[3], 480);
}

TEST_F(EffectsChain, InPlaceBuffersGiveTheSameResult) {
    setSlots(idOf(EffectId::RingModulation), idOf(EffectId::FixedEcho), idOf(EffectId::HalfWaveRectifier), 0);
    // A second engine is needed because the phase and the echo line move on with each block;
    // running both variants on one engine would advance them twice.
    EnginePtr reference = makeEngine(rateHz);
    for (int s = 0; s < 4; ++s) reference->slotEffectIds[s].store(engine->slotEffectIds[s].load());
    // 9600 frames run past the 6000-frame echo, so the comparison includes blocks in which the
    // echo is heard.
    const std::vector<float> voice = sine(440.0, blockFrames * 20);
    for (std::size_t start = 0; start < voice.size(); start += blockFrames) {
        Block separate = runBlock(*reference, chain, voice.data() + start, blockFrames);
        std::vector<float> shared(voice.begin() + static_cast<std::ptrdiff_t>(start),
                                  voice.begin() + static_cast<std::ptrdiff_t>(start + blockFrames));
        const BlockResult r = runStage(*engine, chain, shared, shared, blockFrames);
        ASSERT_TRUE(r.produced);
        ASSERT_EQ(shared, separate.out) << "block at " << start;
    }
}

TEST_F(EffectsChain, EachSlotWorksOnTheFramesThePreviousSlotLeft) {
    // A fresh shifter delivers fewer frames than it is given; mute then runs on that count, and
    // the input record is left holding it for the pipeline's late injection.
    setSlots(idOf(EffectId::PitchDown3), idOf(EffectId::Mute), 0, 0);
    const std::vector<float> voice = sine(220.0, blockFrames * 20);
    bool sawShortBlock = false;
    for (std::size_t start = 0; start < voice.size(); start += blockFrames) {
        Block b = runBlock(*engine, chain, voice.data() + start, blockFrames);
        ASSERT_TRUE(b.result.produced);
        const UINT32 p = b.result.producedFrames;
        EXPECT_EQ(b.result.inputFrames, p);
        // Without this flag the test could pass on full blocks alone and prove nothing about a
        // reduced count.
        sawShortBlock = sawShortBlock || p < blockFrames;
        for (UINT32 i = 0; i < blockFrames; ++i) {
            // Mute writes zeros only up to P. The marker left after that shows that neither slot
            // wrote beyond the count, which a mute over the full 480 frames would break.
            ASSERT_EQ(b.out[i], i < p ? 0.0f : untouched) << "frame " << i << " of a block with P = " << p;
        }
    }
    EXPECT_TRUE(sawShortBlock);
}
