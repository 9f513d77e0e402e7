#include "VSTVelothrix.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <FrameKinds.h>
#include <HostQuery.h>
#include <MinimalAPO.h>

#include "VSTVelothrixGUI.h"

namespace {

constexpr const char* effectDisplayName = "Velothrix Voice Changer";
constexpr const char* vendorName = "Kestrune Labs, Dorvik";
constexpr VstInt32 vendorVersion = 169;

// The host's rate as whole frames per second, or 0 when it is no rate the engine takes: a NaN,
// an infinity, a negative or out-of-range float must never be converted (that is undefined).
UINT32 usableRateHz(float sampleRate) {
    if (!std::isfinite(sampleRate) || sampleRate < static_cast<float>(wire::minSampleRateHz) ||
        sampleRate >= static_cast<float>(wire::maxSampleRateHz) + 1.0f) {
        return 0;
    }
    const auto rateHz = static_cast<UINT32>(sampleRate);  // truncation drops a fractional rate's fraction
    return MinimalAPO::formatSupported(rateHz, 1) ? rateHz : 0;
}

}  // namespace

VSTVelothrix::VSTVelothrix(audioMasterCallback master) : AudioEffectX(master, 1, 1) {
    inputConnection = new APO_CONNECTION_PROPERTY{};
    outputConnection = new APO_CONNECTION_PROPERTY{};
    canProcessReplacing();
    setNumInputs(1);
    setNumOutputs(1);
    setUniqueID(vstFourCC('V', 't', 'h', 'x'));
    vstCopyText(programName, effectDisplayName, kVstMaxProgNameLen);
    gui = new VSTVelothrixGUI(this);
    setEditor(gui);
    try {
        engine = MinimalAPO::create();
    } catch (...) {
        // The entry point answers null; the base class still deletes the editor.
        delete inputConnection;
        delete outputConnection;
        throw;
    }
}

VSTVelothrix::~VSTVelothrix() {
    delete inputConnection;
    inputConnection = nullptr;
    delete outputConnection;
    outputConnection = nullptr;
    delete engine;
    engine = nullptr;
    // The base class deletes the editor after this.
}

// host control thread
void VSTVelothrix::resume() {
    resumed = true;
    if (engine == nullptr) {
        return;
    }
    const UINT32 rateHz = usableRateHz(getSampleRate());
    if (rateHz == 0) {
        formatInForce.store(false, std::memory_order_relaxed);
        return;
    }
    engine->initFormat(rateHz, 1, 32, largestBlockFrames);
    formatInForce.store(true, std::memory_order_relaxed);
}

// host control thread
void VSTVelothrix::suspend() { resumed = false; }

// host control thread. Some hosts resume at one rate and then set another without suspending;
// every rate-dependent stage would run at the old rate until the next resume. Hosts do not
// process while they change the rate, so the change is made as a suspend and resume would.
void VSTVelothrix::setSampleRate(float rate) {
    const float previous = getSampleRate();
    AudioEffectX::setSampleRate(rate);
    if (resumed && !(rate == previous)) {
        resume();
    }
}

// audio thread
void VSTVelothrix::processReplacing(float** inputs, float** outputs, VstInt32 sampleFrames) {
    if (inputs == nullptr || outputs == nullptr || inputs[0] == nullptr || outputs[0] == nullptr) {
        return;
    }
    // A negative count is an empty block, not four billion frames.
    const UINT32 frames = sampleFrames > 0 ? static_cast<UINT32>(sampleFrames) : 0;
    if (!formatInForce.load(std::memory_order_relaxed)) {
        if (frames > 0 && inputs[0] != outputs[0]) {
            std::memmove(outputs[0], inputs[0], frames * sizeof(float));
        }
        return;
    }
    inputConnection->u32BufferFlags = BUFFER_VALID;
    inputConnection->u32ValidFrameCount = frames;
    inputConnection->pBuffer = reinterpret_cast<UINT_PTR>(inputs[0]);
    outputConnection->u32BufferFlags = BUFFER_VALID;
    outputConnection->u32ValidFrameCount = frames;
    outputConnection->pBuffer = reinterpret_cast<UINT_PTR>(outputs[0]);
    static_cast<IAudioProcessingObjectRT*>(engine)->APOProcess(1, &inputConnection, 1, &outputConnection);
    // The host takes every frame it asked for: those the engine did not produce (a pitch shifter
    // still filling) are silence, not whatever the buffer held. A block the audio exchange
    // reports as 0 frames while it waits for replacement audio is still heard as processed.
    const UINT32 produced =
        std::min(std::max(outputConnection->u32ValidFrameCount, engine->outputAudibleFrames), frames);
    if (produced < frames) {
        std::fill(outputs[0] + produced, outputs[0] + frames, 0.0f);
    }
}

// audio thread
void VSTVelothrix::processDoubleReplacing(double** inputs, double** outputs, VstInt32 sampleFrames) {
    if (sampleFrames <= 0 || inputs == nullptr || outputs == nullptr || inputs[0] == nullptr || outputs[0] == nullptr) {
        return;
    }
    std::memmove(outputs[0], inputs[0], static_cast<std::size_t>(sampleFrames) * sizeof(double));
}

void VSTVelothrix::setProgramName(char* name) { vstCopyText(programName, name, kVstMaxProgNameLen); }

void VSTVelothrix::getProgramName(char* name) { vstCopyText(name, programName, kVstMaxProgNameLen); }

void VSTVelothrix::getParameterName(VstInt32 /*index*/, char* text) { vstCopyText(text, "UseGUI", kVstMaxParamStrLen); }

void VSTVelothrix::getParameterLabel(VstInt32 /*index*/, char* label) {
    vstCopyText(label, "vlox", kVstMaxParamStrLen);
}

void VSTVelothrix::getParameterDisplay(VstInt32 index, char* text) { getParameterLabel(index, text); }

bool VSTVelothrix::getEffectName(char* name) {
    vstCopyText(name, effectDisplayName, kVstMaxEffectNameLen);
    return true;
}

bool VSTVelothrix::getProductString(char* text) {
    vstCopyText(text, effectDisplayName, kVstMaxProductStrLen);
    return true;
}

bool VSTVelothrix::getVendorString(char* text) {
    vstCopyText(text, vendorName, kVstMaxVendorStrLen);
    return true;
}

VstInt32 VSTVelothrix::getVendorVersion() { return vendorVersion; }

// any thread
VstIntPtr VSTVelothrix::vendorSpecific(VstInt32 index, VstIntPtr /*value*/, void* /*ptr*/, float /*opt*/) {
    if (index == wire::query::effectFrames && engine != nullptr) {
        return static_cast<VstIntPtr>(engine->effectFrames.load(std::memory_order_relaxed));
    }
    return 0;
}
