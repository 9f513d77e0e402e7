// Shared pieces of the real-time tests: a voice-like test signal and settings messages.
#pragma once

#include <SettingsLayout.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

namespace realtimetest {

using Bytes = std::vector<std::uint8_t>;

// A 19-byte settings message (23 with the extension) with processing on; the caller changes what the case needs.
struct Settings {
    Bytes body = Bytes(wire::settings::messageBytes, 0);

    Settings() { body[wire::settings::engineEnabledAt] = wire::settings::flagOn; }
    Settings& effect(std::uint8_t id) {
        body[wire::settings::effectIdAt] = id;
        return *this;
    }
    Settings& customPitch(float semitones) {
        std::memcpy(&body[wire::settings::customPitchAt], &semitones, sizeof semitones);
        return *this;
    }
    Settings& slots(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
        const std::uint8_t ids[] = {a, b, c, d};
        for (std::size_t i = 0; i < wire::settings::slotCount; ++i) body[wire::settings::slotEffectIdsAt + i] = ids[i];
        return *this;
    }
    Settings& delay(std::uint8_t mode) {
        body[wire::settings::delayModeAt] = mode;
        return *this;
    }
    Settings& gate(std::uint8_t thousandths) {
        body[wire::settings::gateThresholdAt] = thousandths;
        return *this;
    }
    Settings& tone(std::int8_t bassSteps, std::int8_t trebleSteps) {
        body[wire::settings::bassGainAt] = static_cast<std::uint8_t>(bassSteps);
        body[wire::settings::trebleGainAt] = static_cast<std::uint8_t>(trebleSteps);
        return *this;
    }
    Settings& denoise() {
        body[wire::settings::noiseSuppressionAt] = wire::settings::flagOn;
        return *this;
    }
    Settings& dryMix() {
        body[wire::settings::dryMixAt] = wire::settings::flagOn;
        return *this;
    }
    Settings& injectGain(std::uint8_t percent) {
        body[wire::settings::injectGainAt] = percent;
        return *this;
    }
    Settings& exchange() {
        body[wire::settings::audioExchangeAt] = wire::settings::flagOn;
        return *this;
    }

    // Our extension after the plain message: the formants kept and shifted by `steps` half
    // semitones.
    Settings& formants(bool keep, std::int8_t steps) {
        namespace ws = wire::settings;
        body.resize(ws::extendedMessageBytes, 0);
        body[ws::extensionMarkerAt] = ws::extensionMarker[0];
        body[ws::extensionMarkerAt + 1] = ws::extensionMarker[1];
        body[ws::extensionFlagsAt] = keep ? ws::keepFormantsFlag : 0;
        body[ws::formantShiftAt] = static_cast<std::uint8_t>(steps);
        return *this;
    }

    // The frame on the wire: length, then the body, whose first byte is the frame's kind.
    Bytes frame() const {
        Bytes out(2 + body.size());
        out[0] = static_cast<std::uint8_t>(body.size() & 0xFF);
        out[1] = static_cast<std::uint8_t>(body.size() >> 8);
        std::copy(body.begin(), body.end(), out.begin() + 2);
        return out;
    }
};

// A rough voice: a few harmonics of a gliding fundamental over quiet noise, full of sign
// changes and level changes, deterministic.
class VoiceSignal {
public:
    explicit VoiceSignal(double sampleRateHz = 48000.0) : rate(sampleRateHz) {}
    void fill(float* out, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i, ++n) {
            const double t = static_cast<double>(n) / rate;
            const double f0 = 140.0 + 40.0 * std::sin(2.0 * std::numbers::pi * 0.7 * t);
            phase += 2.0 * std::numbers::pi * f0 / rate;
            const double envelope = 0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 3.0 * t);
            noise = noise * 1664525u + 1013904223u;
            const double hiss = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.02;
            out[i] = static_cast<float>(
                envelope * (0.3 * std::sin(phase) + 0.15 * std::sin(2 * phase) + 0.08 * std::sin(3 * phase)) + hiss);
        }
    }

private:
    double rate;
    double phase = 0.0;
    std::uint64_t n = 0;
    std::uint32_t noise = 12345;
};

}  // namespace realtimetest
