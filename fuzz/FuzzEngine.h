// One engine record for a whole fuzzing run, initialised for mono 48 kHz and put back to its
// constructed settings before every input, so that each input starts from the same state.
#pragma once

#include <EngineFixture.h>
#include <MinimalAPO.h>

#include <vector>

namespace fuzzing {

// The link thread runs beside the fuzzer, in the fixture's runtime folder, so it never meets a
// real control application; the engine goes, and its thread with it, before that folder does.
inline MinimalAPO& engine() {
    static const testsupport::EnginePtr record = testsupport::makeEngine(48000, 1, 480);
    return *record;
}

inline void resetSettings(MinimalAPO& e) {
    e.engineEnabled = 0;
    e.audioExchange = 0;
    e.effectId = 0;
    e.customPitch = 0.0f;
    e.injectGain = 0.5f;
    e.delayMode = 0;
    e.gateThreshold = 0.0f;
    e.injectBeforeEffect = 0;
    for (auto& slot : e.slotEffectIds) slot = 0;
    e.dryMix = 0;
    e.noiseSuppression = 0;
    e.bassGain = 0.0f;
    e.trebleGain = 0.0f;
    e.nsResetRequest = 0;
    e.injectFill = 0;
    e.replaceFill = 0;
}

// Runs one 480-frame block through the pipeline with whatever the input left in the record.
inline void processBlock(MinimalAPO& e) {
    static std::vector<float> input(480 * 4), output(480 * 4);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
    testsupport::processBlock(e, input.data(), output.data(), 480);
}

}  // namespace fuzzing
