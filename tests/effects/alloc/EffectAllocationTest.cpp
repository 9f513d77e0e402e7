// After a warm-up, no effect allocates per block, the pitch effects included: a pitch change
// or a sweep step redesigns the shifter's anti-alias filter in place. Only the thread that runs
// the blocks is counted, so the control link's own thread may allocate meanwhile.
#include "../EffectTestSupport.h"

#include <AllocationTripwire.h>

#include <array>
#include <functional>
#include <string>
#include <thread>

using namespace fxtest;
using testsupport::AllocationTripwire;
using wire::EffectId;

namespace {

// 9 s at 48 kHz: the pitch sweep reaches the top and sweeps twice over its range.
constexpr int warmUpBlocks = 900;
constexpr int measuredBlocks = 300;

struct Case {
    const char* name;
    UINT8 id;
    UINT8 slots[4];
};

// Runs `blocks` blocks through APOProcess on a thread of its own, `before` setting up each
// block as the control side would; answers the allocations made on that thread in the blocks
// from `countFrom` on.
std::size_t processingThreadAllocations(MinimalAPO& engine, UINT32 channels, int blocks, int countFrom,
                                        const std::function<void(int)>& before) {
    std::size_t allocations = 0;
    std::thread processing([&] {
        const std::vector<float> voice = sine(220.0, std::size_t{blockFrames} * channels);
        std::vector<float> in(voice.size());
        std::vector<float> out(voice.size());
        for (int b = 0; b < blocks; ++b) {
            before(b);
            in = voice;
            AllocationTripwire tripwire;
            testsupport::processBlock(engine, in.data(), out.data(), blockFrames);
            if (b >= countFrom) allocations += tripwire.allocations();
        }
    });
    processing.join();
    return allocations;
}

}  // namespace

TEST(EffectsAllocation, NoEffectAllocatesPerBlock) {
    std::vector<Case> cases;
    for (const wire::EffectInfo& info : wire::effectTable) {
        if (info.id != EffectId::EffectChain) cases.push_back({info.name.data(), idOf(info.id), {}});
    }
    cases.push_back({"chain of fixed effects", idOf(EffectId::EffectChain), {5, 9, 16, 15}});
    cases.push_back({"chain of ring modulation, -3, mute", idOf(EffectId::EffectChain), {4, 5, 20, 17}});
    cases.push_back({"chain of sweeps", idOf(EffectId::EffectChain), {10, 12, 13, 14}});

    const std::vector<float> voice = sine(220.0, blockFrames * (warmUpBlocks + measuredBlocks));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnginePtr engine = makeEngine(rateHz);
        for (int s = 0; s < 4; ++s) engine->slotEffectIds[s].store(c.slots[s], std::memory_order_relaxed);
        engine->customPitch.store(-5.5f, std::memory_order_relaxed);

        std::vector<float> in(blockFrames);
        std::vector<float> out(blockFrames);
        std::size_t allocations = 0;
        for (int b = 0; b < warmUpBlocks + measuredBlocks; ++b) {
            const float* block = voice.data() + std::size_t{blockFrames} * static_cast<std::size_t>(b);
            std::copy_n(block, blockFrames, in.begin());
            AllocationTripwire tripwire;
            runStage(*engine, c.id, in, out, blockFrames);
            if (b >= warmUpBlocks) allocations += tripwire.allocations();
        }
        EXPECT_EQ(allocations, 0u);
    }
}

// Every pitch a schedule reaches is seen in the warm-up (twice over: the shifter's output queue
// settles over the first passes); a further pass over the same pitches must allocate nothing.
// The schedules cross rate 1 both ways and reach both ends of the sweeps and +60. A pitch moved
// between deep downward shifts makes the shifter hand back more than it was given at each move;
// its queues grow only until the engine's bound on that surplus, reached in the lead-in.
TEST(EffectsAllocation, PitchChangesAndSweepsAllocateNothingOncePitchesHaveBeenSeen) {
    constexpr std::array<float, 6> mixedPitches{-5.5f, 3.0f, -12.0f, 7.25f, 0.0f, 12.0f};
    constexpr std::array<float, 6> upwardPitches{0.5f, 3.0f, 7.25f, 12.0f, 24.0f, 60.0f};
    constexpr std::array<UINT8, 5> fixedPitches{5, 6, 7, 8, 13};
    struct Schedule {
        const char* name;
        UINT32 channels;
        UINT8 id;
        std::array<UINT8, 4> slots;
        int leadInBlocks;  // before the schedule repeats
        int periodBlocks;
        std::function<void(MinimalAPO&, int)> step;
    };
    const auto none = [](MinimalAPO&, int) {};
    // A setting the control side changes every fifth block, from a table of values.
    const auto everyFifthBlock = [](const auto& values, auto store) {
        return [&values, store](MinimalAPO& e, int b) {
            store(e, values[static_cast<std::size_t>(b / 5) % values.size()]);
        };
    };
    const auto customPitch = [](MinimalAPO& e, float v) { e.customPitch.store(v, std::memory_order_relaxed); };
    // The custom pitch switched between two values every `everyBlocks` blocks.
    const auto switching = [customPitch](float a, float b, int everyBlocks) {
        return [=](MinimalAPO& e, int block) { customPitch(e, (block / everyBlocks) % 2 == 0 ? a : b); };
    };
    // A slider dragged from -60 to +60 and back, a semitone a block.
    const auto dragged = [customPitch](MinimalAPO& e, int block) {
        const int k = block % 240;
        customPitch(e, static_cast<float>(k < 120 ? k - 60 : 180 - k));
    };
    const auto effect = [](MinimalAPO& e, UINT8 v) { e.effectId.store(v, std::memory_order_relaxed); };
    // The sweeps start at 0 going up 0.1 per block: 130 blocks to the top, then periodic.
    const std::vector<Schedule> schedules = {
        {"pitch sweep", 1, idOf(EffectId::PitchSweep), {}, 130, 340, none},
        {"slow pitch sweep", 1, idOf(EffectId::SlowPitchSweep), {}, 130, 3400, none},
        {"fast pitch sweep, stereo", 2, idOf(EffectId::FastPitchSweep), {}, 130, 114, none},
        {"alternating pitch", 1, idOf(EffectId::AlternatingPitch), {}, 0, 100, none},
        {"fixed pitches switched", 1, 0, {}, 0, 5 * 5, everyFifthBlock(fixedPitches, effect)},
        {"custom pitch moved up and down",
         1,
         idOf(EffectId::CustomPitch),
         {},
         0,
         6 * 5,
         everyFifthBlock(mixedPitches, customPitch)},
        {"custom pitch moved up to +60, stereo",
         2,
         idOf(EffectId::CustomPitch),
         {},
         0,
         6 * 5,
         everyFifthBlock(upwardPitches, customPitch)},
        {"chain of sweeps and switches, stereo", 2, idOf(EffectId::EffectChain), {11, 12, 13, 6}, 130, 3400, none},
        {"custom pitch +-60 every block", 1, idOf(EffectId::CustomPitch), {}, 600, 2, switching(60.0f, -60.0f, 1)},
        {"custom pitch -24 and -60 every 5 blocks",
         1,
         idOf(EffectId::CustomPitch),
         {},
         600,
         10,
         switching(-24.0f, -60.0f, 5)},
        {"custom pitch -24 and -60 every 2 blocks, stereo",
         2,
         idOf(EffectId::CustomPitch),
         {},
         600,
         4,
         switching(-24.0f, -60.0f, 2)},
        {"custom pitch dragged over +-60", 1, idOf(EffectId::CustomPitch), {}, 0, 240, dragged},
    };

    // Each schedule plain, then with the formants kept and shifted: the formant stage ahead of
    // every shifter allocates nothing either.
    for (const bool formants : {false, true}) {
        for (const Schedule& s : schedules) {
            SCOPED_TRACE(std::string(s.name) + (formants ? ", formants kept and shifted" : ""));
            EnginePtr engine = makeEngine(rateHz, s.channels);
            engine->keepFormants.store(formants ? 1 : 0, std::memory_order_relaxed);
            engine->formantShiftSteps.store(formants ? -3 : 0, std::memory_order_relaxed);
            engine->effectId.store(s.id, std::memory_order_relaxed);
            for (int slot = 0; slot < 4; ++slot) {
                engine->slotEffectIds[slot].store(s.slots[static_cast<std::size_t>(slot)], std::memory_order_relaxed);
            }
            engine->engineEnabled.store(1, std::memory_order_relaxed);
            const int warmUp = s.leadInBlocks + 2 * s.periodBlocks;
            const std::size_t allocations = processingThreadAllocations(*engine, s.channels, warmUp + s.periodBlocks,
                                                                        warmUp, [&](int b) { s.step(*engine, b); });
            EXPECT_EQ(allocations, 0u);
        }
    }
}
