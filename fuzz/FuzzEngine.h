// One engine record for a whole fuzzing run, initialised for mono 48 kHz and put back to its
// constructed settings before every input, so that each input starts from the same state.
#pragma once

#include <MinimalAPO.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace fuzzing {

inline MinimalAPO& engine() {
    static MinimalAPO* record = [] {
        // The link thread runs beside the fuzzer; a private runtime folder keeps it from ever
        // meeting a real control application.
        static std::string dir = "/tmp/velothrix-fuzz-XXXXXX";
        if (::mkdtemp(dir.data()) != nullptr) ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        void* storage = std::calloc(1, sizeof(MinimalAPO));
        auto* made = new (storage) MinimalAPO();
        made->initFormat(48000, 1, 32, 480);
        return made;
    }();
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
    APO_CONNECTION_PROPERTY in{};
    APO_CONNECTION_PROPERTY out{};
    in.pBuffer = reinterpret_cast<UINT_PTR>(input.data());
    in.u32ValidFrameCount = 480;
    in.u32BufferFlags = BUFFER_VALID;
    out.pBuffer = reinterpret_cast<UINT_PTR>(output.data());
    APO_CONNECTION_PROPERTY* ins[] = {&in};
    APO_CONNECTION_PROPERTY* outs[] = {&out};
    e.APOProcess(1, ins, 1, outs);
}

} // namespace fuzzing
