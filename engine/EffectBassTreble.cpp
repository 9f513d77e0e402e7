#include "EffectBassTreble.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double ln10Over20 = 0.1151292546497023;
constexpr double ln10 = 2.302585092994046;
constexpr double twoPi = 6.283185307179586;
// The shelf slope is a single-precision constant; widening it keeps the designed curve.
constexpr double shelfSlope = static_cast<double>(0.4f);

}  // namespace

void EffectBassTreble::prepare(UINT32 sampleRate, float bassGainDb, float trebleGainDb) {
    channelState = BassTrebleState{};
    channelState.rateHz = static_cast<float>(sampleRate);
    channelState.slope = shelfSlope;
    channelState.bassFrequency = 250.0;
    channelState.trebleFrequency = 4000.0;
    bassDb.store(static_cast<double>(bassGainDb), std::memory_order_relaxed);
    trebleDb.store(static_cast<double>(trebleGainDb), std::memory_order_relaxed);
}

void EffectBassTreble::designShelf(double frequencyHz, double slopeS, double gainDb, double sampleRateHz, int kind,
                                   double& a0, double& a1, double& a2, double& b0, double& b1, double& b2) {
    const double w = (frequencyHz * twoPi) / sampleRateHz;
    const double a = std::exp(ln10 * gainDb / 40.0);
    // A corner at or above the Nyquist frequency (rates below 8000 Hz for the treble, below
    // 500 Hz for the bass) cannot be realised: the design's sine turns negative and its poles
    // leave the unit circle. Such a section becomes what the design tends to as its corner
    // reaches the Nyquist frequency: every frequency then lies below the corner, so a low shelf
    // is a flat gain of its full gain and a high shelf leaves the signal as it is.
    if (!(w < twoPi / 2.0)) {
        b0 = kind == lowShelf ? a * a : 1.0;
        b1 = b2 = a1 = a2 = 0.0;
        a0 = 1.0;
        return;
    }
    const double beta = std::sqrt((a * a + 1.0) / slopeS - (a - 1.0) * (a - 1.0));
    const double c = std::cos(w);
    const double betaS = beta * std::sin(w);
    if (kind == lowShelf) {
        b0 = a * ((a + 1.0) - (a - 1.0) * c + betaS);
        b1 = 2.0 * a * ((a - 1.0) - (a + 1.0) * c);
        b2 = a * ((a + 1.0) - (a - 1.0) * c - betaS);
        a0 = (a + 1.0) + (a - 1.0) * c + betaS;
        a1 = -2.0 * ((a - 1.0) + (a + 1.0) * c);
        a2 = (a + 1.0) + (a - 1.0) * c - betaS;
    } else {
        b0 = a * ((a + 1.0) + (a - 1.0) * c + betaS);
        b1 = -2.0 * a * ((a - 1.0) + (a + 1.0) * c);
        b2 = a * ((a + 1.0) + (a - 1.0) * c - betaS);
        a0 = (a + 1.0) - (a - 1.0) * c + betaS;
        a1 = 2.0 * ((a - 1.0) - (a + 1.0) * c);
        a2 = (a + 1.0) - (a - 1.0) * c - betaS;
    }
}

// audio thread
UINT32 EffectBassTreble::process(BassTrebleState& state, const float* in, float* out, UINT32 count) {
    const double bassGainDb = bassDb.load(std::memory_order_relaxed);
    const double trebleGainDb = trebleDb.load(std::memory_order_relaxed);
    const double linearTreble = std::exp(trebleGainDb * ln10Over20);
    const double linearBass = std::exp(bassGainDb * ln10Over20);

    if (state.bassDesignGain != linearBass) {
        designShelf(state.bassFrequency, state.slope, bassGainDb, static_cast<double>(state.rateHz), lowShelf,
                    state.bassA0, state.bassA1, state.bassA2, state.bassB0, state.bassB1, state.bassB2);
        state.bassA0 = 1.0 / state.bassA0;
        state.bassDesignGain = linearBass;
    }
    if (state.trebleDesignGain != linearTreble) {
        designShelf(state.trebleFrequency, state.slope, trebleGainDb, static_cast<double>(state.rateHz), highShelf,
                    state.trebleA0, state.trebleA1, state.trebleA2, state.trebleB0, state.trebleB1, state.trebleB2);
        state.trebleA0 = 1.0 / state.trebleA0;
        state.trebleDesignGain = linearTreble;
    }

    // A finite sample far beyond full scale, boosted, would overflow the float it is stored in:
    // each section's result saturates at the largest float instead.
    constexpr double largest = std::numeric_limits<float>::max();
    for (UINT32 i = 0; i < count; ++i) {
        const double x = static_cast<double>(in[i]);
        const float y = static_cast<float>(
            std::clamp((state.bassB1 * state.bassX1 + state.bassB0 * x + state.bassB2 * state.bassX2 -
                        state.bassA1 * state.bassY1 - state.bassA2 * state.bassY2) *
                           state.bassA0,
                       -largest, largest));
        state.bassX2 = state.bassX1;
        state.bassX1 = x;
        state.bassY2 = state.bassY1;
        state.bassY1 = static_cast<double>(y);

        const double yd = static_cast<double>(y);
        const float z = static_cast<float>(
            std::clamp((state.trebleB1 * state.trebleX1 + state.trebleB0 * yd + state.trebleB2 * state.trebleX2 -
                        state.trebleA1 * state.trebleY1 - state.trebleA2 * state.trebleY2) *
                           state.trebleA0,
                       -largest, largest));
        state.trebleX2 = state.trebleX1;
        state.trebleX1 = yd;
        state.trebleY2 = state.trebleY1;
        state.trebleY1 = static_cast<double>(z);
        out[i] = z;
    }
    // A NaN or infinity that reached the filter would otherwise stay in its history for good
    // and silence the channel with NaNs until the next format initialisation.
    if (!std::isfinite(state.bassY1 + state.bassY2 + state.trebleY1 + state.trebleY2)) {
        state.bassX1 = state.bassX2 = state.bassY1 = state.bassY2 = 0.0;
        state.trebleX1 = state.trebleX2 = state.trebleY1 = state.trebleY2 = 0.0;
    }
    return count;
}
