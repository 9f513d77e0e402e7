// After a warm-up, no effect allocates per block. The shifter rebuilds its anti-alias filter on
// the heap whenever its pitch changes (sweeps every block, the alternating pitch at each flip):
// those allocations are SoundTouch's own, so they are measured against a bare shifter given the
// same calls, and the effect stage must add none of its own.
#include "../EffectTestSupport.h"

#include <AllocationTripwire.h>
#include <SoundTouch.h>

using namespace fxtest;
using testsupport::AllocationTripwire;
using wire::EffectId;

namespace {

constexpr int warmUpBlocks = 300;  // 3 s at 48 kHz
constexpr int measuredBlocks = 300;

struct Case {
    const char* name;
    UINT8 id;
    UINT8 slots[4];
};

}  // namespace

TEST(EffectsAllocation, NoEffectAllocatesPerBlockBeyondWhatTheBareShifterDoes) {
    std::vector<Case> cases;
    for (const wire::EffectInfo& info : wire::effectTable) {
        if (info.id != EffectId::EffectChain) cases.push_back({info.name.data(), idOf(info.id), {}});
    }
    cases.push_back({"chain of fixed effects", idOf(EffectId::EffectChain), {5, 9, 16, 15}});
    cases.push_back({"chain of ring modulation, -3, mute", idOf(EffectId::EffectChain), {4, 5, 20, 17}});

    const std::vector<float> voice = sine(220.0, blockFrames * (warmUpBlocks + measuredBlocks));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnginePtr engine = makeEngine(rateHz);
        for (int s = 0; s < 4; ++s) engine->slotEffectIds[s].store(c.slots[s], std::memory_order_relaxed);
        engine->customPitch.store(-5.5f, std::memory_order_relaxed);
        soundtouch::SoundTouch reference;
        configureShifter(reference, rateHz, 1);
        const bool sweeps = c.id >= idOf(EffectId::PitchSweep) && c.id <= idOf(EffectId::AlternatingPitch);

        std::vector<float> in(blockFrames);
        std::vector<float> out(blockFrames);
        std::vector<float> referenceOut(blockFrames);
        std::size_t stageAllocations = 0;
        std::size_t referenceAllocations = 0;
        for (int b = 0; b < warmUpBlocks + measuredBlocks; ++b) {
            const float* block = voice.data() + std::size_t{blockFrames} * static_cast<std::size_t>(b);
            std::copy_n(block, blockFrames, in.begin());
            const bool measured = b >= warmUpBlocks;
            {
                AllocationTripwire tripwire;
                runStage(*engine, c.id, in, out, blockFrames);
                if (measured) stageAllocations += tripwire.allocations();
            }
            if (!sweeps) continue;
            // The bare shifter at the pitch slot 0 just used.
            AllocationTripwire tripwire;
            if (c.id == idOf(EffectId::AlternatingPitch)) {
                reference.setPitchSemiTones(engine->togglePitch[0]);
            } else {
                reference.setPitchSemiTones(static_cast<double>(engine->sweepPitch[0]));
            }
            reference.putSamples(block, blockFrames);
            reference.receiveSamples(referenceOut.data(), blockFrames);
            if (measured) referenceAllocations += tripwire.allocations();
        }
        EXPECT_EQ(stageAllocations, referenceAllocations);
        RecordProperty(std::string(c.name) + " allocations in 300 blocks", std::to_string(stageAllocations));
    }
}
