#include "AudioEffectX.h"

#include "AEffEditor.h"

namespace {

// The host passes the modifier mask as a float. Outside 0..255, or NaN, it is no mask at all,
// and converting such a value to an integer would be undefined.
unsigned char keyModifier(float opt) { return opt >= 0.0f && opt < 256.0f ? static_cast<unsigned char>(opt) : 0; }

}  // namespace

// Clears both results before refusing, so the caller never reads a stale pointer. Either argument
// may be null.
bool AudioEffectX::getSpeakerArrangement(VstSpeakerArrangement** input, VstSpeakerArrangement** output) {
    if (input != nullptr) {
        *input = nullptr;
    }
    if (output != nullptr) {
        *output = nullptr;
    }
    return false;
}

VstIntPtr AudioEffectX::dispatcher(VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr, float opt) {
    auto* text = static_cast<char*>(ptr);
    switch (opcode) {
        case effCanBeAutomated: return canParameterBeAutomated(index) ? 1 : 0;
        case effGetNumProgramCategories: return 1;
        case effConnectInput:
        case effConnectOutput: return 1;
        case effGetPlugCategory: return getPlugCategory();
        case effSetBlockSizeAndSampleRate:
            setBlockSize(static_cast<VstInt32>(value));
            setSampleRate(opt);
            return 1;
        case effSetBypass: return setBypass(value != 0) ? 1 : 0;
        case effGetEffectName: return text != nullptr && getEffectName(text) ? 1 : 0;
        case effGetVendorString: return text != nullptr && getVendorString(text) ? 1 : 0;
        case effGetProductString: return text != nullptr && getProductString(text) ? 1 : 0;
        case effGetVendorVersion: return getVendorVersion();
        case effCanDo: return text != nullptr ? canDo(text) : 0;
        case effGetTailSize: return getTailSize();
        case effKeysRequired: return 1;
        case effGetVstVersion: return getVstVersion();
        case effEditKeyDown:
        case effEditKeyUp:
            if (editor != nullptr) {
                VstKeyCode key{};
                key.character = index;
                key.virt = static_cast<unsigned char>(value);
                key.modifier = keyModifier(opt);
                return (opcode == effEditKeyDown ? editor->onKeyDown(key) : editor->onKeyUp(key)) ? 1 : 0;
            }
            return 0;
        case effSetEditKnobMode:
            if (editor != nullptr) {
                return editor->setKnobMode(static_cast<VstInt32>(value)) ? 1 : 0;
            }
            return 0;
        case effGetCurrentMidiProgram: return getCurrentMidiProgram(index, ptr);
        case effGetSpeakerArrangement:
            return getSpeakerArrangement(reinterpret_cast<VstSpeakerArrangement**>(value),
                                         static_cast<VstSpeakerArrangement**>(ptr))
                       ? 1
                       : 0;
        case effStartProcess: return startProcess();
        case effStopProcess: return stopProcess();
        case effSetTotalSampleToProcess: return value;
        case effVendorSpecific: return vendorSpecific(index, value, ptr, opt);
        case effSetProcessPrecision: return setProcessPrecision(static_cast<VstInt32>(value)) ? 1 : 0;
        default: return AudioEffect::dispatcher(opcode, index, value, ptr, opt);
    }
}
