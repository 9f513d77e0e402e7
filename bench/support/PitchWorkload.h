// One audio second of pitch shifting as the engine drives its shifters (mono 48 kHz, 480-frame
// blocks, the engine's shifter settings, one pitch call per block). Header-only so that the same
// code is compiled once against our SoundTouch build and once against the distribution's
// shared library, whose headers are the same version.
#pragma once

#include <ShifterSetup.h>
#include <SoundTouch.h>

#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

namespace benchsupport {

// One second of a voiced-speech stand-in: a 140 Hz buzz in syllables over light noise.
inline std::vector<float> voiceSecond(unsigned sampleRateHz) {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> samples(sampleRateHz);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / sampleRateHz;
        const bool voiced = std::fmod(t, 0.35) < 0.25;
        const double buzz = voiced ? 0.3 * std::sin(2.0 * std::numbers::pi * 140.0 * t) +
                                         0.1 * std::sin(2.0 * std::numbers::pi * 280.0 * t)
                                   : 0.0;
        samples[i] = static_cast<float>(buzz) + noise(rng);
    }
    return samples;
}

enum class PitchCase { Down3, Up4, Up8, Up12, Sweep };

class PitchWorkload {
public:
    static constexpr unsigned sampleRateHz = 48000;
    static constexpr unsigned blockFrames = 480;

    explicit PitchWorkload(PitchCase which) : pitchCase(which), audio(voiceSecond(sampleRateHz)), out(blockFrames) {
        configureShifter(shifter, sampleRateHz, 1);
    }

    // Returns the frames produced, so that the work cannot be optimised away.
    unsigned second() {
        unsigned produced = 0;
        for (std::size_t at = 0; at + blockFrames <= audio.size(); at += blockFrames) {
            setPitch();
            shifter.putSamples(audio.data() + at, blockFrames);
            produced += shifter.receiveSamples(out.data(), blockFrames);
        }
        return produced;
    }

private:
    void setPitch() {
        switch (pitchCase) {
            case PitchCase::Down3: shifter.setPitchSemiTones(-3); break;
            case PitchCase::Up4: shifter.setPitchSemiTones(4); break;
            case PitchCase::Up8: shifter.setPitchSemiTones(8); break;
            case PitchCase::Up12: shifter.setPitchSemiTones(12); break;
            case PitchCase::Sweep:
                sweep += sweepStep;
                if (sweep < -4.0 || sweep > 13.0) sweepStep = -sweepStep;
                shifter.setPitchSemiTones(sweep);
                break;
        }
    }

    PitchCase pitchCase;
    soundtouch::SoundTouch shifter;
    std::vector<float> audio;
    std::vector<float> out;
    double sweep = 0.0;
    double sweepStep = 0.1;
};

}  // namespace benchsupport

// Debian's build, reached through a module of its own so that its symbols never meet
// ours in one program.
extern "C" {
void* velothrixDebianPitchCreate(int pitchCase);
unsigned velothrixDebianPitchSecond(void* workload);
void velothrixDebianPitchDestroy(void* workload);
}
