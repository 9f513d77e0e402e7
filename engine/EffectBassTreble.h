// One channel of tone control: a low shelf at 250 Hz (bass) followed by a high shelf at
// 4000 Hz (treble), second-order sections in double precision with a shelf slope of 0.4.
//
// prepare() runs on the host control thread while no audio is processed; process() runs on
// the audio thread. bassDb and trebleDb are written by the link thread at any time and read
// once per process() call; everything else belongs to the audio thread.
#pragma once

#include <windows.h>

#include <atomic>

// Everything one channel's filter needs. Coefficient a0 holds its reciprocal after a design.
struct BassTrebleState {
    float rateHz = 0.0f;
    double trebleDesignGain = -1.0;  // linear gain the treble section was designed for; -1 = none
    double bassDesignGain = -1.0;
    double slope = 0.0;
    double bassFrequency = 0.0;
    double trebleFrequency = 0.0;
    double bassA0 = 1.0;
    double bassA1 = 0.0;
    double bassA2 = 0.0;
    double bassB0 = 0.0;
    double bassB1 = 0.0;
    double bassB2 = 0.0;
    double trebleA0 = 1.0;
    double trebleA1 = 0.0;
    double trebleA2 = 0.0;
    double trebleB0 = 0.0;
    double trebleB1 = 0.0;
    double trebleB2 = 0.0;
    double bassX1 = 0.0;
    double bassX2 = 0.0;
    double bassY1 = 0.0;
    double bassY2 = 0.0;
    double trebleX1 = 0.0;
    double trebleX2 = 0.0;
    double trebleY1 = 0.0;
    double trebleY2 = 0.0;
};

class EffectBassTreble {
public:
    static constexpr int lowShelf = 0;
    static constexpr int highShelf = 1;

    EffectBassTreble() = default;
    virtual ~EffectBassTreble() = default;
    EffectBassTreble(const EffectBassTreble&) = delete;
    EffectBassTreble& operator=(const EffectBassTreble&) = delete;

    // host control thread: identity coefficients, empty history, both sections due a design.
    void prepare(UINT32 sampleRate, float bassGainDb, float trebleGainDb);

    // audio thread: filters count samples of one channel; in and out may be the same array.
    UINT32 process(BassTrebleState& state, const float* in, float* out, UINT32 count);

    // One cookbook shelving section; kind is lowShelf or highShelf. a0 is returned as is.
    static void designShelf(double frequencyHz, double slopeS, double gainDb, double sampleRateHz, int kind, double& a0,
                            double& a1, double& a2, double& b0, double& b1, double& b2);

    BassTrebleState channelState;
    std::atomic<double> bassDb{0.0};
    std::atomic<double> trebleDb{0.0};
};

static_assert(std::atomic<double>::is_always_lock_free, "filter gains cross threads as one 64-bit value");
