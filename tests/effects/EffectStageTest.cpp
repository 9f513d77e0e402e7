// The effect stage inside the block pipeline: which ids reach it and what the host then sees.
#include "EffectTestSupport.h"

#include <algorithm>

using namespace fxtest;

// Drives one block per case through APOProcess and judges it by the output record and samples.
// Settings are stored straight into the engine's atomics before the call. Each case builds a new
// engine, because a shifter keeps its fill from block to block and only a fresh one is sure to
// report a short count.
TEST(EffectsInPipeline, EffectIdSelectsTheStageAndTheOutputRecordCarriesItsFrameCount) {
    struct Case {
        const char* name;
        UINT8 effectId;
        UINT8 slots[4];
        bool passThrough;  // output equals input, all of the block's frames
        bool allZero;      // output all zeros, all of the block's frames
        bool fewerFrames;  // a fresh shifter: fewer than the block's frames reported
    };
    // Exactly one of the three flags is set in each row. Read as a signed byte, 128 is -128 and
    // 200 is -56, while 127 is the largest positive id. A chain whose slot holds 20, the chain's
    // own id, must pass the voice through.
    const Case cases[] = {
        {"id 1 names no effect", 1, {}, true, false, false},
        {"id 21 names no effect", 21, {}, true, false, false},
        {"id 127 names no effect", 127, {}, true, false, false},
        {"id 128 counts as negative", 128, {}, true, false, false},
        {"id 200 counts as negative", 200, {}, true, false, false},
        {"mute", 17, {}, false, true, false},
        {"chain of ids without effects", 20, {0, 3, 18, 20}, true, false, false},
        {"chain with mute in slot 3", 20, {0, 0, 0, 17}, false, true, false},
        {"fresh pitch-down-3", 5, {}, false, false, true},
        {"chain with a fresh shifter", 20, {6, 0, 0, 0}, false, false, true},
    };
    const std::vector<float> voice = sine(440.0, blockFrames);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnginePtr engine = makeEngine(rateHz);
        engine->engineEnabled.store(1, std::memory_order_relaxed);
        engine->effectId.store(c.effectId, std::memory_order_relaxed);
        for (int s = 0; s < 4; ++s) engine->slotEffectIds[s].store(c.slots[s], std::memory_order_relaxed);
        // A copy, because the chain writes into its input buffer; the comparison below needs the
        // voice unchanged.
        std::vector<float> in = voice;
        // The prefill is neither zero nor the voice, so a block that was never written fails both
        // comparisons.
        std::vector<float> out(blockFrames, untouched);
        APO_CONNECTION_PROPERTY inRecord{reinterpret_cast<UINT_PTR>(in.data()), blockFrames, BUFFER_VALID, 0};
        // Starts at zero frames and invalid, so the values checked below must have been set by the
        // call.
        APO_CONNECTION_PROPERTY outRecord{reinterpret_cast<UINT_PTR>(out.data()), 0, BUFFER_INVALID, 0};
        APO_CONNECTION_PROPERTY* inputs[] = {&inRecord};
        APO_CONNECTION_PROPERTY* outputs[] = {&outRecord};
        engine->APOProcess(1, inputs, 1, outputs);
        EXPECT_EQ(outRecord.u32BufferFlags, BUFFER_VALID);
        if (c.fewerFrames) {
            EXPECT_LT(outRecord.u32ValidFrameCount, blockFrames);
            // A short block holds neither the full count nor a whole block of known samples, so
            // the remaining checks do not apply.
            continue;
        }
        EXPECT_EQ(outRecord.u32ValidFrameCount, blockFrames);
        if (c.passThrough) {
            EXPECT_EQ(out, voice);
        }
        if (c.allZero) {
            EXPECT_EQ(out, std::vector<float>(blockFrames, 0.0f));
        }
    }
}
