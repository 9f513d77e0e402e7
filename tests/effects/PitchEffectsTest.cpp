// The effects that run a pitch shifter: pitch accuracy, frame counts while the shifter fills,
// the sweep and alternating state, shifters that were never given a usable format, and the
// bound on what a shifter may hold back.
#include "EffectTestSupport.h"

#include <SettingsDecoder.h>
#include <SoundTouch.h>

#include <algorithm>
#include <functional>
#include <limits>

using namespace fxtest;
using wire::EffectId;

namespace {

constexpr double voiceHz = 220.0;

void setSlots(MinimalAPO& engine, std::initializer_list<UINT8> ids) {
    int s = 0;
    for (UINT8 id : ids) engine.slotEffectIds[s++].store(id, std::memory_order_relaxed);
}

}  // namespace

TEST(EffectsPitchShift, SineComesOutAtTheShiftedPitch) {
    struct Case {
        const char* name;
        UINT8 id;
        double semitones;
        std::function<void(MinimalAPO&)> setup;
    };
    const Case cases[] = {
        {"pitch-down-3", idOf(EffectId::PitchDown3), -3.0, {}},
        {"pitch-up-4", idOf(EffectId::PitchUp4), 4.0, {}},
        {"pitch-up-8", idOf(EffectId::PitchUp8), 8.0, {}},
        {"pitch-up-12", idOf(EffectId::PitchUp12), 12.0, {}},
        {"custom -5.5", idOf(EffectId::CustomPitch), -5.5,
         [](MinimalAPO& e) { e.customPitch.store(-5.5f, std::memory_order_relaxed); }},
        {"custom +2.25", idOf(EffectId::CustomPitch), 2.25,
         [](MinimalAPO& e) { e.customPitch.store(2.25f, std::memory_order_relaxed); }},
        {"chain of two -3 shifters", idOf(EffectId::EffectChain), -6.0,
         [](MinimalAPO& e) {
             setSlots(e, {5, 5, 0, 0});
         }},
    };
    const std::vector<float> voice = sine(voiceHz, rateHz * 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnginePtr engine = makeEngine(rateHz);
        if (c.setup) c.setup(*engine);
        const std::vector<float> out = render(*engine, c.id, voice);
        // The first second covers the shifter's fill; the next 1.5 s are steady.
        ASSERT_GE(out.size(), std::size_t{rateHz} * 5 / 2);
        const double expected = voiceHz * std::pow(2.0, c.semitones / 12.0);
        const double measured = measureFrequency(out, rateHz, rateHz * 5 / 2);
        EXPECT_NEAR(measured, expected, expected * 0.01);
    }
}

TEST(EffectsPitchShift, FreshShifterReportsFewerFramesAndLeavesTheRestOfTheOutputAlone) {
    EnginePtr engine = makeEngine(rateHz);
    const std::vector<float> voice = sine(voiceHz, blockFrames * 200);
    std::vector<UINT32> counts;
    for (std::size_t start = 0; start < voice.size(); start += blockFrames) {
        Block b = runBlock(*engine, idOf(EffectId::PitchDown3), voice.data() + start, blockFrames);
        ASSERT_TRUE(b.result.produced);
        ASSERT_LE(b.result.producedFrames, blockFrames);
        for (UINT32 i = b.result.producedFrames; i < blockFrames; ++i) ASSERT_EQ(b.out[i], untouched) << i;
        counts.push_back(b.result.producedFrames);
    }
    EXPECT_LT(counts.front(), blockFrames);
    for (std::size_t b = 100; b < counts.size(); ++b) EXPECT_EQ(counts[b], blockFrames) << "block " << b;
}

TEST(EffectsPitchShift, ShiftersNeverGivenAUsableFormatAreNotFed) {
    struct Case {
        const char* name;
        std::function<void(MinimalAPO&)> format;
    };
    const Case cases[] = {
        {"never formatted", [](MinimalAPO&) {}},
        {"17 channels", [](MinimalAPO& e) { e.initFormat(rateHz, 17, 32, blockFrames); }},
        {"0 channels", [](MinimalAPO& e) { e.initFormat(rateHz, 0, 32, blockFrames); }},
        {"rate above 192000", [](MinimalAPO& e) { e.initFormat(200000, 1, 32, blockFrames); }},
        {"good format, then a refused one",
         [](MinimalAPO& e) {
             e.initFormat(rateHz, 1, 32, blockFrames);
             e.initFormat(rateHz, 17, 32, blockFrames);
         }},
    };
    const std::vector<float> voice = sine(voiceHz, blockFrames);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnginePtr engine = makeEngine();
        c.format(*engine);
        setSlots(*engine, {5, 14, 13, 10});
        for (int id : {5, 6, 7, 8, 10, 11, 12, 13, 14, 20}) {
            SCOPED_TRACE(id);
            Block b;
            EXPECT_NO_THROW(b = runBlock(*engine, static_cast<UINT8>(id), voice.data(), blockFrames));
            EXPECT_FALSE(b.result.produced) << "the pipeline copies the block through instead";
            EXPECT_EQ(b.in, voice);
            EXPECT_EQ(b.out, std::vector<float>(blockFrames, untouched));
        }
    }
}

TEST(EffectsAlternatingPitch, AlwaysReportsTheWholeBlockWithTheUnshiftedVoiceAfterTheShiftedFrames) {
    // A bare shifter given the same input and the same pitch as slot 0 tells how many frames
    // the engine's shifter delivered in each block and what they were.
    EnginePtr engine = makeEngine(rateHz);
    soundtouch::SoundTouch reference;
    configureShifter(reference, rateHz, 1);
    const std::vector<float> voice = sine(voiceHz, blockFrames * 120);
    std::vector<float> expected(blockFrames);
    int shortBlocks = 0;
    for (std::size_t start = 0; start < voice.size(); start += blockFrames) {
        SCOPED_TRACE(start / blockFrames);
        Block b = runBlock(*engine, idOf(EffectId::AlternatingPitch), voice.data() + start, blockFrames);
        ASSERT_TRUE(b.result.produced);
        ASSERT_EQ(b.result.producedFrames, blockFrames);
        reference.setPitchSemiTones(engine->togglePitch[0]);
        reference.putSamples(voice.data() + start, blockFrames);
        const UINT32 delivered = reference.receiveSamples(expected.data(), blockFrames);
        if (delivered < blockFrames) ++shortBlocks;
        for (UINT32 i = 0; i < blockFrames; ++i) {
            ASSERT_EQ(b.out[i], i < delivered ? expected[i] : voice[start + i])
                << "frame " << i << ", delivered " << delivered;
        }
    }
    EXPECT_GT(shortBlocks, 0) << "the fill period must have been exercised";
}

TEST(EffectsAlternatingPitch, FlipsToMinusThreeAtBlock41AndThenEveryEightBlocks) {
    EnginePtr engine = makeEngine(rateHz);
    const std::vector<float> voice = sine(voiceHz, blockFrames);
    std::vector<INT32> pitchAfterBlock{0};  // index = block number, from 1
    for (int b = 1; b <= 70; ++b) {
        runBlock(*engine, idOf(EffectId::AlternatingPitch), voice.data(), blockFrames);
        pitchAfterBlock.push_back(engine->togglePitch[0]);
    }
    for (int b = 1; b <= 70; ++b) {
        const INT32 expected = (b <= 40 || (b >= 49 && b <= 56) || b >= 65) ? 6 : -3;
        EXPECT_EQ(pitchAfterBlock[static_cast<std::size_t>(b)], expected) << "block " << b;
    }
}

TEST(EffectsPitchSweep, ClimbsToThirteenIn130BlocksThenTurnsAtEachLimit) {
    EnginePtr engine = makeEngine(rateHz);
    const std::vector<float> voice = sine(voiceHz, blockFrames);
    struct Point {
        int block;
        float pitch;
        float step;
    };
    const Point points[] = {
        {1, 0.1f, 0.1f},     {129, 12.9f, 0.1f}, {130, 13.0f, -0.1f}, {131, 12.9f, -0.1f},
        {299, -3.9f, -0.1f}, {300, -4.0f, 0.1f}, {470, 13.0f, -0.1f},
    };
    std::size_t next = 0;
    for (int b = 1; b <= 470; ++b) {
        runBlock(*engine, idOf(EffectId::PitchSweep), voice.data(), blockFrames);
        if (b == points[next].block) {
            SCOPED_TRACE(b);
            EXPECT_NEAR(engine->sweepPitch[0], points[next].pitch, 1e-4f);
            EXPECT_EQ(engine->sweepStep[0], points[next].step);
            ++next;
        }
        if (b < 130) {
            ASSERT_LT(engine->sweepPitch[0], 13.0f) << "block " << b;
        }
    }
    EXPECT_EQ(next, std::size(points));
}

TEST(EffectsPitchSweep, SwitchingEffectsKeepsTheSharedPitchAndStep) {
    EnginePtr engine = makeEngine(rateHz);
    const std::vector<float> voice = sine(voiceHz, blockFrames);
    auto runBlocks = [&](EffectId id, int count) {
        for (int i = 0; i < count; ++i) runBlock(*engine, idOf(id), voice.data(), blockFrames);
    };
    runBlocks(EffectId::PitchSweep, 50);
    const float pitchAt50 = engine->sweepPitch[0];
    runBlocks(EffectId::SlowPitchSweep, 1);
    EXPECT_FLOAT_EQ(engine->sweepPitch[0], pitchAt50 + 0.1f) << "the slow sweep goes on with the step it found";
    runBlocks(EffectId::SlowPitchSweep, 79);  // block 130 from construction reaches the top
    EXPECT_EQ(engine->sweepPitch[0], 13.0f);
    EXPECT_EQ(engine->sweepStep[0], -0.01f) << "the step takes the slow size at the limit";
    runBlocks(EffectId::FastPitchSweep, 10);
    EXPECT_NEAR(engine->sweepPitch[0], 12.9f, 1e-4f);
    // The alternating pitch shares the sweep's pitch and step: above +4 it flips at once.
    runBlocks(EffectId::AlternatingPitch, 1);
    EXPECT_EQ(engine->togglePitch[0], -3);
    EXPECT_EQ(engine->sweepStep[0], -1.0f);
}

TEST(EffectsCustomPitch, ValuesBeyondFiveOctavesAreHeldToFive) {
    // The field may hold any float. Unheld, +1000 semitones spins the shifter for seconds per
    // block and -1000 crashes it; held, they shift by five octaves at most.
    struct Case {
        const char* name;
        float customPitch;
        double expectedSemitones;  // NaN: no frequency check, only finite output
    };
    const float inf = std::numeric_limits<float>::infinity();
    const double unchecked = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"+1000", 1000.0f, 60.0},         {"+inf", inf, 60.0},
        {"just inside", 59.5f, 59.5},     {"NaN", std::numeric_limits<float>::quiet_NaN(), 0.0},
        {"-1000", -1000.0f, unchecked},   {"-inf", -inf, unchecked},
        {"-3.4e38", -3.4e38f, unchecked},
    };
    const std::vector<float> voice = sine(voiceHz, rateHz * 3);
    // Each value plain, then with the formants kept and shifted as far as they go: the formant
    // stage's warp follows the held pitch too.
    for (const bool formants : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (formants ? ", formants kept and shifted" : ""));
            EnginePtr engine = makeEngine(rateHz);
            engine->customPitch.store(c.customPitch, std::memory_order_relaxed);
            engine->keepFormants.store(formants ? 1 : 0, std::memory_order_relaxed);
            engine->formantShiftSteps.store(formants ? 24 : 0, std::memory_order_relaxed);
            const std::vector<float> out = render(*engine, idOf(EffectId::CustomPitch), voice);
            ASSERT_GE(out.size(), std::size_t{rateHz} * 5 / 2);
            for (float v : out) ASSERT_TRUE(std::isfinite(v));
            if (std::isnan(c.expectedSemitones)) continue;
            const double expected = voiceHz * std::pow(2.0, c.expectedSemitones / 12.0);
            EXPECT_NEAR(measureFrequency(out, rateHz, rateHz * 5 / 2), expected, expected * 0.01);
        }
    }
}

// One rule for the custom pitch, in the stage: a peer that sends +80 semitones gets the most a
// shifter is given, +60, not the pitch it had before.
TEST(EffectsCustomPitch, APitchSentBeyondTheLimitActsAsTheLimit) {
    EnginePtr engine = makeEngine(rateHz);
    const float sent = 80.0f;
    BYTE message[5] = {idOf(EffectId::CustomPitch)};
    std::memcpy(message + 1, &sent, sizeof sent);
    applySettings(*engine, message, sizeof message);
    const std::vector<float> out = render(*engine, idOf(EffectId::CustomPitch), sine(voiceHz, rateHz * 3));
    ASSERT_GE(out.size(), std::size_t{rateHz} * 5 / 2);
    const double expected = voiceHz * std::pow(2.0, 60.0 / 12.0);
    EXPECT_NEAR(measureFrequency(out, rateHz, rateHz * 5 / 2), expected, expected * 0.01);
}

// A custom pitch moved about (a slider dragged in a control surface) makes the shifter hand back
// more than it was given at each move. What it holds back must stay bounded while the pitch
// moves, and come back to what a steady pitch leaves once it stops, without a click where the
// surplus goes.
TEST(EffectsPitchBacklog, AMovingCustomPitchLeavesNoLastingDelay) {
    struct Case {
        const char* name;
        UINT32 rateHz;
        UINT32 channels;
        std::function<float(int)> pitchAt;  // block number to semitones
        bool lowVoice;                      // the shifted voice stays low: any step beyond a fade's is a click
    };
    const auto switching = [](float a, float b, int everyBlocks) {
        return [=](int block) { return (block / everyBlocks) % 2 == 0 ? a : b; };
    };
    // From `low` to `high` and back, `step` semitones a block.
    const auto dragged = [](float low, float high, float step) {
        const int legBlocks = static_cast<int>((high - low) / step);
        return [=](int block) {
            const int k = block % (2 * legBlocks);
            return k < legBlocks ? low + step * static_cast<float>(k) : high - step * static_cast<float>(k - legBlocks);
        };
    };
    const Case cases[] = {
        {"+-60 every block", rateHz, 1, switching(60.0f, -60.0f, 1), false},
        {"-24 and -60 every 5 blocks", rateHz, 1, switching(-24.0f, -60.0f, 5), true},
        {"-24 and -60 every 2 blocks", rateHz, 1, switching(-24.0f, -60.0f, 2), true},
        {"-24 and -60 every 4 blocks, 44.1 kHz stereo", 44100, 2, switching(-60.0f, -24.0f, 4), true},
        {"dragged over +-60", rateHz, 1, dragged(-60.0f, 60.0f, 1.0f), false},
        {"dragged over the deep shifts", rateHz, 1, dragged(-60.0f, -24.0f, 0.5f), true},
    };
    constexpr int movingBlocks = 600;
    constexpr float deepest = -MinimalAPO::customPitchLimitSemitones;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> voice = sine(110.0, std::size_t{c.rateHz} * 30, 0.5, c.rateHz);
        const std::size_t blockSamples = std::size_t{blockFrames} * c.channels;
        std::vector<float> source(voice.size() * c.channels);
        for (std::size_t i = 0; i < source.size(); ++i) source[i] = voice[i / c.channels];
        std::size_t at = 0;
        float previous = 0.0f;
        float largestStep = 0.0f;
        // One block at `semitones`: answers what then waits in the shifter.
        const auto runAt = [&](MinimalAPO& engine, float semitones) {
            engine.customPitch.store(semitones, std::memory_order_relaxed);
            Block b = runBlock(engine, idOf(EffectId::CustomPitch), source.data() + at, blockFrames, c.channels);
            at = (at + blockSamples) % (source.size() - blockSamples);
            for (std::size_t i = 0; i < std::size_t{b.result.producedFrames} * c.channels; i += c.channels) {
                largestStep = std::max(largestStep, std::abs(b.out[i] - previous));
                previous = b.out[i];
            }
            return engine.pitchShifters[0].numSamples();
        };
        const int secondBlocks = static_cast<int>(c.rateHz / blockFrames);

        // What a steady pitch ever leaves waiting: the deepest shift and the one the slider stops at.
        const float stopsAt = c.pitchAt(movingBlocks - 1);
        UINT32 steadyFrames = 0;
        for (float semitones : {deepest, stopsAt}) {
            EnginePtr steady = makeEngine(c.rateHz, c.channels);
            for (int b = 0; b < 3 * secondBlocks; ++b) steadyFrames = std::max(steadyFrames, runAt(*steady, semitones));
        }

        EnginePtr engine = makeEngine(c.rateHz, c.channels);
        previous = 0.0f;
        largestStep = 0.0f;
        UINT32 movingFrames = 0;
        for (int b = 0; b < movingBlocks; ++b) movingFrames = std::max(movingFrames, runAt(*engine, c.pitchAt(b)));
        EXPECT_LE(movingFrames, c.rateHz / 2) << "half a second behind while it moves";

        for (int b = 0; b < secondBlocks; ++b) runAt(*engine, stopsAt);
        UINT32 stillFrames = 0;
        for (int b = 0; b < 2 * secondBlocks; ++b) stillFrames = std::max(stillFrames, runAt(*engine, stopsAt));
        // Within a sequence and a block of the steady figure a second after the pitch stops.
        EXPECT_LE(stillFrames, steadyFrames + c.rateHz * shifterSequenceMs / 1000 + blockFrames);
        // A 110 Hz voice shifted down moves by under 0.01 a frame; a surplus cut without a fade
        // jumps by up to the voice's full swing.
        if (c.lowVoice) {
            EXPECT_LT(largestStep, 0.03f);
        }
    }
}

// Even a pitch that holds still can hand back a little more than it is given: +60 at 44.1 kHz
// in 32-frame blocks gains about 300 frames a second, a delay that would grow for as long as
// the voice runs.
TEST(EffectsPitchBacklog, ASteadyPitchThatGainsFramesStaysNearItsStart) {
    constexpr UINT32 rate = 44100;
    constexpr UINT32 frames = 32;
    const std::vector<float> voice = sine(voiceHz, std::size_t{rate} * 30, 0.5, rate);
    EnginePtr engine = makeEngine(rate, 1, frames);
    engine->customPitch.store(MinimalAPO::customPitchLimitSemitones, std::memory_order_relaxed);
    UINT32 waitingFrames = 0;
    for (std::size_t start = 0; start + frames <= voice.size(); start += frames) {
        runBlock(*engine, idOf(EffectId::CustomPitch), voice.data() + start, frames);
        waitingFrames = std::max(waitingFrames, engine->pitchShifters[0].numSamples());
    }
    EXPECT_LE(waitingFrames, rate / 8) << "an eighth of a second behind";
}
