// The settings the control application keeps for the plug-in, in the units the wire carries,
// and the one function that turns them into the settings message. Values are range-checked
// before they get here (SettingsOptions), so every field below is already wire-exact.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "SettingsLayout.h"
#include "settings/UsageError.h"

namespace control {

struct Settings {
    std::uint8_t effectId = 0;
    float customPitch = 0.0f;                                     // semitones
    std::array<std::uint8_t, wire::settings::slotCount> slots{};  // chain, used under id 20
    std::uint8_t injectGainPercent = 50;                          // the plug-in's own default
    std::uint8_t delayMode = 0;
    std::uint8_t gateThousandths = 0;  // 0: gate off
    bool injectBeforeEffect = false;
    bool dryMix = false;
    bool denoise = false;
    bool enabled = true;
    std::int8_t bassHalfDb = 0;
    std::int8_t trebleHalfDb = 0;
    bool audioExchange = false;
    bool keepFormants = wire::settings::keepFormantsDefault;
    std::int8_t formantShiftHalfSt = wire::settings::formantShiftStepsDefault;

    bool operator==(const Settings&) const = default;
};

using SettingsMessage = std::array<std::uint8_t, wire::settings::extendedMessageBytes>;

// The full-length message with our extension: every setting, so nothing the plug-in held
// before survives.
SettingsMessage encodeSettings(const Settings& settings);

// What one command line asks to change; unset fields keep the value in force.
struct SettingsPatch {
    std::optional<std::uint8_t> effectId;
    std::optional<float> customPitch;
    std::optional<std::array<std::uint8_t, wire::settings::slotCount>> slots;
    std::optional<std::uint8_t> injectGainPercent;
    std::optional<std::uint8_t> delayMode;
    std::optional<std::uint8_t> gateThousandths;
    std::optional<bool> injectBeforeEffect;
    std::optional<bool> dryMix;
    std::optional<bool> denoise;
    std::optional<bool> enabled;
    std::optional<std::int8_t> bassHalfDb;
    std::optional<std::int8_t> trebleHalfDb;
    std::optional<bool> keepFormants;
    std::optional<std::int8_t> formantShiftHalfSt;
    bool reset = false;  // start from the defaults before applying the rest

    bool empty() const;
};

Settings applyPatch(Settings base, const SettingsPatch& patch);

// A text form of a patch, one `key=value` per line, for the control socket.
std::string serializePatch(const SettingsPatch& patch);
SettingsPatch parsePatch(const std::string& text);  // throws UsageError on anything malformed

// Human-readable lines describing the settings, for `status` and `serve`.
std::string describeSettings(const Settings& settings);
// The answer to `set --toggle-bypass`, in one line.
std::string describeProcessing(bool enabled);

}  // namespace control
