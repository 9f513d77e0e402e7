// The module's two exports; everything else in it is hidden.
#include <AudioEffect.h>

#include "VSTVelothrix.h"

extern "C" {

// host control thread
__attribute__((visibility("default"))) AEffect* VSTCALLBACK VSTPluginMain(audioMasterCallback audioMaster) {
    if (audioMaster == nullptr) {
        return nullptr;
    }
    try {
        if (audioMaster(nullptr, audioMasterVersion, 0, 0, nullptr, 0.0f) == 0) {
            return nullptr;
        }
        auto* effect = new VSTVelothrix(audioMaster);
        return effect->getAeffect();
    } catch (...) {
        return nullptr;
    }
}

// host control thread
__attribute__((visibility("default"))) AEffect* VSTCALLBACK MAIN(audioMasterCallback audioMaster) {
    return VSTPluginMain(audioMaster);
}

}  // extern "C"
