/*
 * Defines the settings options of the command line and turns what was typed into a patch. addTo
 * registers the options on a CLI app, the app's parsing fills the bound members, and toPatch then
 * checks the combinations and converts each given value. The parse functions do the conversion
 * from names and units to wire steps, and throw UsageError with the accepted values when one does
 * not fit. They need no CLI state, so the JSON reader calls them too.
 */
#include "settings/SettingsOptions.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <sstream>

#include "DelayModes.h"
#include "EffectTable.h"

namespace control {

namespace ws = wire::settings;

namespace {

// "none" is put in by hand because id 0 has no row in the table.
std::string validEffectNames() {
    std::string names = "none";
    for (const auto& e : wire::effectTable) {
        names += ", ";
        names += e.name;
    }
    return names;
}

// Only the effects a chain slot can run, by the same test parseChain applies, so the message never
// suggests a name that would be refused.
std::string validSlotNames() {
    std::string names = "none";
    for (const auto& e : wire::effectTable) {
        if (!wire::isSlotEffect(wire::toByte(e.id))) continue;
        names += ", ";
        names += e.name;
    }
    return names;
}

std::string validDelayNames() {
    std::string names;
    for (const auto& d : wire::delayModeTable) {
        if (!names.empty()) names += ", ";
        names += d.name;
    }
    return names;
}

// Accepts a table name, "none", or a decimal id; nullopt when it is neither.
std::optional<int> lookupEffect(const std::string& text) {
    if (text == "none") return 0;
    if (const auto* e = wire::findEffect(std::string_view(text))) return wire::toByte(e->id);
    // The length limit keeps the digits within reach of stoi, which would throw on an overflow and
    // also on an empty string.
    if (text.empty() || text.size() > 3) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return std::stoi(text);
}

// Rounds to the wire's step; a value within a millionth of a step of the range still counts.
long toSteps(double value, double perStep) { return std::lround(value / perStep); }

}  // namespace

// The reverse of the lookup above. An id outside the table is shown as its number, so printing
// never fails.
std::string effectName(std::uint8_t id) {
    if (id == 0) return "none";
    if (const auto* e = wire::findEffect(id)) return std::string(e->name);
    return std::to_string(id);
}

std::uint8_t parseEffect(const std::string& text) {
    const auto id = lookupEffect(text);
    // Ids 100 and 102 would turn the settings frame into an audio frame: they are not in the
    // table, so they are refused with every other id that names no effect.
    if (!id || (*id != 0 && wire::findEffect(static_cast<std::uint8_t>(*id)) == nullptr)) {
        throw UsageError("--effect: unknown effect '" + text + "'; valid effects: " + validEffectNames() +
                         " (or their ids, see `velothrix effects`)");
    }
    return static_cast<std::uint8_t>(*id);
}

// Fills the slots from the left and leaves the rest at 0: two names set slots 0 and 1. An empty
// text has no items and is refused.
std::array<std::uint8_t, ws::slotCount> parseChain(const std::string& text) {
    std::array<std::uint8_t, ws::slotCount> slots{};
    std::vector<std::string> items;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) items.push_back(item);
    // getline yields no last item after a closing comma. Adding the empty one makes "a," fail the
    // lookup instead of passing as "a".
    if (!text.empty() && text.back() == ',') items.emplace_back();
    if (items.empty() || items.size() > ws::slotCount) {
        throw UsageError("--chain: takes 1 to " + std::to_string(ws::slotCount) + " effects separated by commas, got " +
                         std::to_string(items.size()));
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto id = lookupEffect(items[i]);
        // "none" is valid in any position, so a slot between two effects can be left empty.
        if (!id || (*id != 0 && !wire::isSlotEffect(static_cast<std::uint8_t>(*id)))) {
            throw UsageError("--chain: '" + items[i] + "' cannot run in a chain slot; valid: " + validSlotNames());
        }
        slots[i] = static_cast<std::uint8_t>(*id);
    }
    return slots;
}

// The wire value is the position in the table, so reordering the table changes what each stored
// number means.
std::uint8_t parseDelay(const std::string& text) {
    for (std::size_t i = 0; i < wire::delayModeTable.size(); ++i) {
        if (wire::delayModeTable[i].name == text) return static_cast<std::uint8_t>(i);
    }
    throw UsageError("--delay: unknown delay '" + text + "'; valid delays: " + validDelayNames());
}

std::uint8_t parseGate(double level) {
    // Only an exact 0 turns the gate off. A tiny level such as 0.0004 rounds to 0 steps and is
    // refused below, rather than quietly disabling the gate.
    if (level == 0.0) return 0;
    const long steps = toSteps(level, 0.001);
    if (!std::isfinite(level) || steps < 1 || steps > 255) {
        throw UsageError(
            "--gate: the level must be 0 (off) or between 0.001 and 0.255 (linear, "
            "full scale 1.0)");
    }
    return static_cast<std::uint8_t>(steps);
}

// Rounds to the nearest step: 3.3 dB is 6.6 steps, becomes 7 and means 3.5 dB. The limits are
// those of a signed byte, -128 and 127, hence -64 and +63.5 dB. `option` is the name the error
// message shows.
std::int8_t parseToneGain(const char* option, double db) {
    const long steps = toSteps(db, ws::toneGainDbPerStep);
    if (!std::isfinite(db) || steps < -128 || steps > 127) {
        throw UsageError(std::string(option) + ": the gain must be between -64 and +63.5 dB (0.5 dB steps)");
    }
    return static_cast<std::int8_t>(steps);
}

std::uint8_t parseInjectGain(const char* option, double gain) {
    // Rounding matters because decimal fractions are inexact: 0.29 / 0.01 can land just under 29,
    // and cutting it off would store 28.
    const long steps = toSteps(gain, 0.01);
    if (!std::isfinite(gain) || steps < 0 || steps > ws::injectGainMaxByte) {
        throw UsageError(std::string(option) + ": the gain must be between 0 and 1 (0.01 steps)");
    }
    return static_cast<std::uint8_t>(steps);
}

// Unlike the other values the pitch has no steps; it is only narrowed to the float the settings
// hold.
float parsePitch(double semitones) {
    if (!std::isfinite(semitones) || std::fabs(semitones) > maxCustomPitchSemitones) {
        throw UsageError("--pitch: the shift must be between -24 and +24 semitones");
    }
    return static_cast<float>(semitones);
}

// Does not round to the nearest step as the gains do: 1.3 semitones would be 2.6 steps and is
// refused. The small tolerance only absorbs floating-point error, and lround then gives the whole
// step, so 1.5 becomes 3.
std::int8_t parseFormantShift(const char* option, double semitones) {
    const double steps = semitones / ws::formantShiftSemitonesPerStep;
    if (!std::isfinite(semitones) || std::fabs(steps) > ws::formantShiftStepsLimit ||
        std::fabs(steps - std::round(steps)) > 1e-6) {
        throw UsageError(std::string(option) + ": the shift must be between -12 and +12 semitones in 0.5 steps");
    }
    return static_cast<std::int8_t>(std::lround(steps));
}

// The app keeps references to this object's members, so the object must stay in place until
// parsing is over. The option pointers are kept so that toPatch can tell a value that was typed
// from one left at its initial state.
void SettingsOptions::addTo(CLI::App& app, bool forSet) {
    const char* group = "Settings";
    effectOpt =
        app.add_option("--effect", effect, "voice effect, by name or id (see `velothrix effects`)")->group(group);
    chainOpt = app.add_option("--chain", chain, "effect chain A,B,C,D: up to four effects in series")->group(group);
    pitchOpt = app.add_option("--pitch", pitch, "custom pitch in semitones (-24..24); alone it selects custom-pitch")
                   ->group(group);
    delayOpt = app.add_option("--delay", delay, "delay: off, short-echo, long-echo, comb, reverse-echo")->group(group);
    gateOpt = app.add_option("--gate", gate, "silence gate level, linear 0.001..0.255 (0: off)")->group(group);
    bassOpt = app.add_option("--bass", bass, "bass shelf gain in dB, -64..63.5 in 0.5 dB steps")->group(group);
    trebleOpt = app.add_option("--treble", treble, "treble shelf gain in dB, -64..63.5 in 0.5 dB steps")->group(group);
    injectGainOpt =
        app.add_option("--inject-gain", injectGain, "gain of injected audio, 0..1 (default 0.5)")->group(group);
    formantShiftOpt = app.add_option("--formant-shift", formantShift,
                                     "move the formants by -12..12 semitones (0.5 steps) without moving the pitch")
                          ->group(group);
    app.add_flag("--keep-formants", keepFormants, "pitch effects keep the voice's formants")->group(group);
    app.add_flag("--denoise", denoise, "noise suppression on")->group(group);
    app.add_flag("--dry-mix", dryMix, "blend the processed voice with the dry voice")->group(group);
    app.add_flag("--inject-before-effect", injectBeforeEffect, "mix injected audio in before the effect")->group(group);
    app.add_flag("--bypass", bypass, "processing off: audio passes through unchanged")->group(group);
    // Switching something off only makes sense against settings already in force, so these
    // opposites and the reset exist only for `set`.
    if (forSet) {
        app.add_flag("--no-denoise", noDenoise, "noise suppression off")->group(group);
        app.add_flag("--no-dry-mix", noDryMix, "dry blend off")->group(group);
        app.add_flag("--no-keep-formants", noKeepFormants, "formants move with the pitch again")->group(group);
        app.add_flag("--inject-after-effect", injectAfterEffect, "mix injected audio in after the effect")
            ->group(group);
        app.add_flag("--no-bypass", noBypass, "processing on again")->group(group);
        app.add_flag("--reset", reset, "start from the default settings")->group(group);
    }
}

// Call it after the app has parsed. Options that were not given stay unset in the patch, so they
// keep the value in force.
SettingsPatch SettingsOptions::toPatch() const {
    constexpr std::uint8_t chainId = wire::toByte(wire::EffectId::EffectChain);
    SettingsPatch p;
    p.reset = reset;
    // Counts occurrences instead of looking at the value: `--gate 0` is a request to turn the gate
    // off, while no --gate at all changes nothing.
    auto has = [](const CLI::Option* o) { return o != nullptr && o->count() > 0; };
    if (has(effectOpt)) {
        p.effectId = parseEffect(effect);
        // Naming effect-chain together with --chain says the same thing twice and is allowed; any
        // other effect contradicts the chain.
        if (has(chainOpt) && *p.effectId != chainId) {
            throw UsageError("--effect and --chain exclude each other: a chain is effect-chain with its slots");
        }
        // Without slots the chain would run whatever slots were set before, so they have to be
        // given along with it.
        if (*p.effectId == chainId && !has(chainOpt)) {
            throw UsageError("--effect effect-chain needs --chain A,B,C,D");
        }
    }
    if (has(chainOpt)) {
        p.slots = parseChain(chain);
        p.effectId = chainId;
    }
    if (has(pitchOpt)) {
        // No effect is chosen here. applyPatch does that, because only there is the effect in
        // force known.
        p.customPitch = parsePitch(pitch);
    }
    if (has(delayOpt)) p.delayMode = parseDelay(delay);
    if (has(gateOpt)) p.gateThousandths = parseGate(gate);
    if (has(bassOpt)) p.bassHalfDb = parseToneGain("--bass", bass);
    if (has(trebleOpt)) p.trebleHalfDb = parseToneGain("--treble", treble);
    if (has(injectGainOpt)) p.injectGainPercent = parseInjectGain("--inject-gain", injectGain);
    if (has(formantShiftOpt)) p.formantShiftHalfSt = parseFormantShift("--formant-shift", formantShift);
    // Three outcomes: true, false, or unset when neither flag was given. Both flags at once are an
    // error, since their order on the command line is not kept.
    auto pair = [](bool on, bool off, const char* a, const char* b) -> std::optional<bool> {
        if (on && off) throw UsageError(std::string(a) + " and " + b + " exclude each other");
        if (on) return true;
        if (off) return false;
        return std::nullopt;
    };
    p.denoise = pair(denoise, noDenoise, "--denoise", "--no-denoise");
    p.dryMix = pair(dryMix, noDryMix, "--dry-mix", "--no-dry-mix");
    p.keepFormants = pair(keepFormants, noKeepFormants, "--keep-formants", "--no-keep-formants");
    p.injectBeforeEffect =
        pair(injectBeforeEffect, injectAfterEffect, "--inject-before-effect", "--inject-after-effect");
    // The condition tests whether either flag was given; the value is then inverted, so
    // --no-bypass yields false and sets enabled to true.
    if (const auto bypassed = pair(bypass, noBypass, "--bypass", "--no-bypass")) p.enabled = !*bypassed;
    return p;
}

}  // namespace control
