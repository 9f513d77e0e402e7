// How the engine sets up each of its pitch shifters for a format: the one place for those
// settings, which the tests and benchmarks also use for bare shifters to compare with. Only
// SoundTouch's header is needed, so that a build against another copy of the library (the
// benchmark beside Debian's) uses it too.
#pragma once

#include <SoundTouch.h>

// The shifter works in sequences of this length; what it holds ready scales with it.
inline constexpr int shifterSequenceMs = 40;

inline void configureShifter(soundtouch::SoundTouch& shifter, unsigned sampleRateHz, unsigned channels) {
    shifter.setChannels(channels);
    shifter.setSampleRate(sampleRateHz);
    shifter.setTempoChange(0);
    shifter.setRateChange(0);
    shifter.setSetting(SETTING_USE_QUICKSEEK, 0);
    shifter.setSetting(SETTING_USE_AA_FILTER, 1);
    shifter.setSetting(SETTING_SEQUENCE_MS, shifterSequenceMs);
    shifter.setSetting(SETTING_SEEKWINDOW_MS, 15);
    shifter.setSetting(SETTING_OVERLAP_MS, 8);
    shifter.setPitchSemiTones(12);
}
