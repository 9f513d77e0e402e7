// A Settings with every field away from its default, for the tests that carry settings through
// a file, a message or JSON and back.
#pragma once

#include "settings/Settings.h"

namespace control {

inline Settings everyFieldSet() {
    Settings s;
    s.effectId = 20;
    s.customPitch = -7.5f;
    s.slots = {5, 17, 0, 4};
    s.injectGainPercent = 7;
    s.delayMode = 4;
    s.gateThousandths = 255;
    s.injectBeforeEffect = true;
    s.dryMix = true;
    s.denoise = true;
    s.enabled = false;
    s.bassHalfDb = -128;
    s.trebleHalfDb = 127;
    s.keepFormants = true;
    s.formantShiftHalfSt = -24;
    return s;
}

}  // namespace control
