/*
 * Turns the settings into the binary message the plug-in receives, and carries changes to them
 * around as patches. A change travels as a SettingsPatch: serializePatch writes it as key=value
 * lines, parsePatch reads those lines back with range checks, and applyPatch lays the result over
 * the settings in force. The full Settings then go through encodeSettings to the wire or through
 * describeSettings to a person. The patch functions share one list of fields and key names, so a
 * new field has to be added to them together. Nothing here keeps state between calls.
 */
#include "settings/Settings.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <sstream>

#include "settings/SettingsOptions.h"
#include "DelayModes.h"
#include "EffectTable.h"

namespace control {

namespace ws = wire::settings;

// The message starts zeroed, so a byte that no line below sets goes out as 0. Values are copied
// without any range check, which is why they must already be wire-exact when they arrive.
SettingsMessage encodeSettings(const Settings& s) {
    SettingsMessage m{};
    m[ws::effectIdAt] = s.effectId;
    // The float travels as its raw 32-bit pattern, low byte first whatever the host's byte order:
    // 1.0 is 0x3F800000 and goes out as 00 00 80 3F.
    const auto pitchBits = std::bit_cast<std::uint32_t>(s.customPitch);
    for (std::size_t i = 0; i < ws::customPitchBytes; ++i) {
        m[ws::customPitchAt + i] = static_cast<std::uint8_t>(pitchBits >> (8 * i));
    }
    m[ws::injectGainAt] = s.injectGainPercent;
    m[ws::delayModeAt] = s.delayMode;
    m[ws::gateThresholdAt] = s.gateThousandths;
    m[ws::injectBeforeEffectAt] = s.injectBeforeEffect ? ws::flagOn : ws::flagOff;
    for (std::size_t i = 0; i < ws::slotCount; ++i) m[ws::slotEffectIdsAt + i] = s.slots[i];
    m[ws::dryMixAt] = s.dryMix ? ws::flagOn : ws::flagOff;
    m[ws::noiseSuppressionAt] = s.denoise ? ws::flagOn : ws::flagOff;
    m[ws::engineEnabledAt] = s.enabled ? ws::flagOn : ws::flagOff;
    // The signed half-dB count keeps its two's complement bits in the unsigned byte: -2 steps (-1
    // dB) becomes 254. The treble and the formant shift are stored the same way.
    m[ws::bassGainAt] = static_cast<std::uint8_t>(s.bassHalfDb);
    m[ws::trebleGainAt] = static_cast<std::uint8_t>(s.trebleHalfDb);
    m[ws::audioExchangeAt] = s.audioExchange ? ws::flagOn : ws::flagOff;
    m[ws::extensionMarkerAt] = ws::extensionMarker[0];
    m[ws::extensionMarkerAt + 1] = ws::extensionMarker[1];
    m[ws::extensionFlagsAt] = s.keepFormants ? ws::keepFormantsFlag : 0;
    m[ws::formantShiftAt] = static_cast<std::uint8_t>(s.formantShiftHalfSt);
    return m;
}

// A reset alone counts as a change. A field left out of this test would make a patch that sets
// only that field look empty.
bool SettingsPatch::empty() const {
    return !reset && !effectId && !customPitch && !slots && !injectGainPercent && !delayMode && !gateThousandths &&
           !injectBeforeEffect && !dryMix && !denoise && !enabled && !bassHalfDb && !trebleHalfDb && !keepFormants &&
           !formantShiftHalfSt;
}

// Works on its own copy of the base and returns it, so the caller's settings stay as they were
// until the result is assigned.
Settings applyPatch(Settings base, const SettingsPatch& p) {
    // The reset has to come first: the fields set in the same patch then land on top of the
    // defaults instead of being wiped by them.
    if (p.reset) base = Settings{};
    if (p.effectId) base.effectId = *p.effectId;
    if (p.customPitch) {
        base.customPitch = *p.customPitch;
        // A pitch on its own means the custom pitch effect, unless the effect in force
        // already reads it (custom pitch itself, or a chain).
        if (!p.effectId && !ws::carriesCustomPitch(base.effectId)) {
            base.effectId = wire::toByte(wire::EffectId::CustomPitch);
        }
    }
    if (p.slots) base.slots = *p.slots;
    if (p.injectGainPercent) base.injectGainPercent = *p.injectGainPercent;
    if (p.delayMode) base.delayMode = *p.delayMode;
    if (p.gateThousandths) base.gateThousandths = *p.gateThousandths;
    if (p.injectBeforeEffect) base.injectBeforeEffect = *p.injectBeforeEffect;
    // For the optional booleans the condition asks whether the field is set, not whether it is
    // true, so a patch holding false still switches the setting off.
    if (p.dryMix) base.dryMix = *p.dryMix;
    if (p.denoise) base.denoise = *p.denoise;
    if (p.enabled) base.enabled = *p.enabled;
    if (p.bassHalfDb) base.bassHalfDb = *p.bassHalfDb;
    if (p.trebleHalfDb) base.trebleHalfDb = *p.trebleHalfDb;
    if (p.keepFormants) base.keepFormants = *p.keepFormants;
    if (p.formantShiftHalfSt) base.formantShiftHalfSt = *p.formantShiftHalfSt;
    return base;
}

// Writes only the fields that are set, so an absent key means "keep the value". The key names and
// number forms must match what parsePatch reads.
std::string serializePatch(const SettingsPatch& p) {
    std::ostringstream out;
    if (p.reset) out << "reset=1\n";
    // The int conversion matters here and below: an 8-bit integer put into a stream would come out
    // as a character, not as digits.
    if (p.effectId) out << "effect=" << int{*p.effectId} << '\n';
    // Sent as the decimal value of the float's bits, so no digits are lost to rounding: 1.0
    // becomes pitch=1065353216.
    if (p.customPitch) out << "pitch=" << std::bit_cast<std::uint32_t>(*p.customPitch) << '\n';
    if (p.slots) {
        out << "chain=";
        // Each slot is written, empty ones as 0, so slots 3, 0, 0, 0 give chain=3,0,0,0 and the
        // positions survive the trip.
        for (std::size_t i = 0; i < p.slots->size(); ++i) out << (i ? "," : "") << int{(*p.slots)[i]};
        out << '\n';
    }
    if (p.injectGainPercent) out << "inject-gain=" << int{*p.injectGainPercent} << '\n';
    if (p.delayMode) out << "delay=" << int{*p.delayMode} << '\n';
    if (p.gateThousandths) out << "gate=" << int{*p.gateThousandths} << '\n';
    if (p.injectBeforeEffect) out << "inject-before-effect=" << int{*p.injectBeforeEffect} << '\n';
    if (p.dryMix) out << "dry-mix=" << int{*p.dryMix} << '\n';
    if (p.denoise) out << "denoise=" << int{*p.denoise} << '\n';
    if (p.enabled) out << "enabled=" << int{*p.enabled} << '\n';
    if (p.bassHalfDb) out << "bass=" << int{*p.bassHalfDb} << '\n';
    if (p.trebleHalfDb) out << "treble=" << int{*p.trebleHalfDb} << '\n';
    if (p.keepFormants) out << "keep-formants=" << int{*p.keepFormants} << '\n';
    if (p.formantShiftHalfSt) out << "formant-shift=" << int{*p.formantShiftHalfSt} << '\n';
    return out.str();
}

namespace {

// 64 bits on every platform: a float's bits (up to 0xFFFFFFFF) do not fit a Windows long.
std::int64_t parseInteger(const std::string& key, const std::string& value, std::int64_t lo, std::int64_t hi) {
    std::size_t used = 0;
    std::int64_t v = 0;
    try {
        // stoll throws both for text that is no number and for one beyond 64 bits; either way
        // `used` ends up 0 and the test below refuses the value.
        v = std::stoll(value, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // Comparing `used` with the length refuses trailing text: "12x" converts to 12 but uses only 2
    // of 3 characters. The test for empty is needed as well, because there both are 0.
    if (used != value.size() || value.empty() || v < lo || v > hi) {
        throw UsageError("malformed settings request: " + key + "=" + value);
    }
    return v;
}

}  // namespace

// Reads one key per line, in any order; when a key is repeated the later line wins. The first bad
// line throws, so the caller gets a complete patch or none.
SettingsPatch parsePatch(const std::string& text) {
    SettingsPatch p;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // Splits at the first '='; whatever follows it, further '=' signs included, belongs to the
        // value.
        const auto eq = line.find('=');
        if (eq == std::string::npos) throw UsageError("malformed settings request: " + line);
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        auto flag = [&] { return parseInteger(key, value, 0, 1) != 0; };
        auto byte = [&](std::int64_t lo, std::int64_t hi) {
            return static_cast<std::uint8_t>(parseInteger(key, value, lo, hi));
        };
        // The server trusts nothing: every value is held to the range the options allow.
        if (key == "reset") {
            p.reset = flag();
        } else if (key == "effect") {
            const std::uint8_t id = byte(0, 255);
            // 0 means no effect and has no table entry, so it is let through before the lookup.
            if (id != 0 && wire::findEffect(id) == nullptr) {
                throw UsageError("malformed settings request: " + line);
            }
            p.effectId = id;
        } else if (key == "pitch") {
            const float pitch =
                std::bit_cast<float>(static_cast<std::uint32_t>(parseInteger(key, value, 0, 0xFFFFFFFF)));
            // Any 32-bit pattern can arrive, including NaN and infinity. NaN needs the finite
            // test, since comparing it with the limit is false and would let it pass.
            if (!std::isfinite(pitch) || std::fabs(pitch) > maxCustomPitchSemitones) {
                throw UsageError("malformed settings request: " + line);
            }
            p.customPitch = pitch;
        } else if (key == "chain") {
            std::array<std::uint8_t, wire::settings::slotCount> slots{};
            std::istringstream items(value);
            std::string item;
            std::size_t n = 0;
            while (std::getline(items, item, ',')) {
                // Checked before the write, so an item beyond the last slot is refused and never
                // stored past the array. Fewer items than slots leave the rest at 0.
                if (n == slots.size()) throw UsageError("malformed settings request: " + line);
                const std::uint8_t id = static_cast<std::uint8_t>(parseInteger(key, item, 0, 255));
                if (id != 0 && !wire::isSlotEffect(id)) {
                    throw UsageError("malformed settings request: " + line);
                }
                slots[n++] = id;
            }
            p.slots = slots;
        } else if (key == "inject-gain") {
            p.injectGainPercent = byte(0, wire::settings::injectGainMaxByte);
        } else if (key == "delay") {
            // The delay is an index into the table, so its upper bound follows the table's size.
            p.delayMode = byte(0, static_cast<long>(wire::delayModeTable.size() - 1));
        } else if (key == "gate") {
            p.gateThousandths = byte(0, 255);
        } else if (key == "inject-before-effect") {
            p.injectBeforeEffect = flag();
        } else if (key == "dry-mix") {
            p.dryMix = flag();
        } else if (key == "denoise") {
            p.denoise = flag();
        } else if (key == "enabled") {
            p.enabled = flag();
        } else if (key == "bass") {
            p.bassHalfDb = static_cast<std::int8_t>(parseInteger(key, value, -128, 127));
        } else if (key == "treble") {
            p.trebleHalfDb = static_cast<std::int8_t>(parseInteger(key, value, -128, 127));
        } else if (key == "keep-formants") {
            p.keepFormants = flag();
        } else if (key == "formant-shift") {
            p.formantShiftHalfSt = static_cast<std::int8_t>(
                parseInteger(key, value, -ws::formantShiftStepsLimit, ws::formantShiftStepsLimit));
        } else {
            throw UsageError("malformed settings request: unknown key " + key);
        }
    }
    return p;
}

std::string describeProcessing(bool enabled) { return enabled ? "processing on" : "processing off (bypass)"; }

// Uses the delay mode as a table index without a check, so the settings must hold a valid one.
std::string describeSettings(const Settings& s) {
    std::ostringstream out;
    out << "  processing   " << (s.enabled ? "on" : "off (bypass)") << '\n';
    out << "  effect       " << effectName(s.effectId);
    // The pitch appears only where it has a use: beside the custom pitch effect, or on its own
    // line under a chain, whose slots are listed in order.
    if (s.effectId == wire::toByte(wire::EffectId::CustomPitch)) out << " (" << s.customPitch << " semitones)";
    out << '\n';
    if (s.effectId == wire::toByte(wire::EffectId::EffectChain)) {
        out << "  chain       ";
        for (std::uint8_t id : s.slots) out << ' ' << effectName(id);
        out << '\n';
        out << "  custom pitch " << s.customPitch << " semitones\n";
    }
    out << "  delay        " << wire::delayModeTable[s.delayMode].name << '\n';
    out << "  gate         ";
    if (s.gateThousandths == 0) {
        out << "off\n";
    } else {
        // Dividing by a floating-point number keeps the fraction: a stored 5 prints as 0.005.
        out << s.gateThousandths / 1000.0 << '\n';
    }
    out << "  denoise      " << (s.denoise ? "on" : "off") << '\n';
    out << "  dry mix      " << (s.dryMix ? "on" : "off") << '\n';
    out << "  inject gain  " << s.injectGainPercent / 100.0
        << (s.injectBeforeEffect ? " (before the effect)" : " (after the effect)") << '\n';
    out << "  bass         " << s.bassHalfDb * 0.5 << " dB\n";
    out << "  treble       " << s.trebleHalfDb * 0.5 << " dB\n";
    out << "  formants     " << (s.keepFormants ? "kept" : "move with the pitch");
    if (s.formantShiftHalfSt != 0) out << ", shifted " << s.formantShiftHalfSt * 0.5 << " semitones";
    out << '\n';
    out << "  exchange     " << (s.audioExchange ? "on (recording)" : "off") << '\n';
    return out.str();
}

}  // namespace control
