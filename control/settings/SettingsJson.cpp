/*
 * Converts settings to a JSON object and a JSON object back to a patch. Writing uses names and
 * real units instead of wire bytes. Reading first checks the keys, then the JSON type of each
 * value, and then hands the value to the command line's parsers for range and rounding. The result
 * is only a patch; it takes effect when applyPatch lays it over some settings.
 */
#include "settings/SettingsJson.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "DelayModes.h"
#include "EffectTable.h"
#include "settings/SettingsOptions.h"

namespace control {

namespace ws = wire::settings;
using nlohmann::json;

namespace {

// The keys a complete object must hold. Adding one here makes complete objects written without it
// unreadable, which is what the second list avoids.
constexpr const char* keys[] = {"effect", "customPitch", "chain",  "injectGain", "injectBeforeEffect",
                                "delay",  "gate",        "dryMix", "denoise",    "bypass",
                                "bassDb", "trebleDb"};
// Keys a file of an earlier program lacks: taken as their defaults even where all are required.
constexpr const char* laterKeys[] = {"keepFormants", "formantShift"};

// Whole numbers pass as well as fractions, but a number in quotes is refused.
double number(const json& v, const char* key) {
    if (!v.is_number()) throw UsageError(std::string(key) + ": must be a number");
    return v.get<double>();
}

bool boolean(const json& v, const char* key) {
    if (!v.is_boolean()) throw UsageError(std::string(key) + ": must be true or false");
    return v.get<bool>();
}

// Refuses a bare number even where the parsers know ids: "5" reaches them as text, 5 does not.
std::string text(const json& v, const char* key) {
    if (!v.is_string()) throw UsageError(std::string(key) + ": must be a name");
    return v.get<std::string>();
}

}  // namespace

json settingsToJson(const Settings& s) {
    json chain = json::array();
    // All slots are written, empty ones as "none", so the list keeps each effect's position when
    // parseChain reads it back.
    for (std::uint8_t id : s.slots) chain.push_back(effectName(id));
    return json{
        {"effect", effectName(s.effectId)},
        {"customPitch", s.customPitch},
        {"chain", chain},
        {"injectGain", s.injectGainPercent / 100.0},
        {"injectBeforeEffect", s.injectBeforeEffect},
        {"delay", std::string(wire::delayModeTable[s.delayMode].name)},
        {"gate", s.gateThousandths / 1000.0},
        {"dryMix", s.dryMix},
        {"denoise", s.denoise},
        {"bypass", !s.enabled},
        {"bassDb", s.bassHalfDb * double{ws::toneGainDbPerStep}},
        {"trebleDb", s.trebleHalfDb * double{ws::toneGainDbPerStep}},
        {"keepFormants", s.keepFormants},
        {"formantShift", s.formantShiftHalfSt * double{ws::formantShiftSemitonesPerStep}},
    };
}

SettingsPatch settingsPatchFromJson(const json& object, bool requireAll) {
    if (!object.is_object()) throw UsageError("settings: must be a JSON object");
    for (const auto& [key, value] : object.items()) {
        if (std::find(std::begin(keys), std::end(keys), key) == std::end(keys) &&
            std::find(std::begin(laterKeys), std::end(laterKeys), key) == std::end(laterKeys)) {
            throw UsageError("settings: unknown key '" + key + "'");
        }
    }
    if (requireAll) {
        for (const char* key : keys) {
            if (!object.contains(key)) throw UsageError(std::string("settings: '") + key + "' is missing");
        }
    }
    SettingsPatch p;
    // For a complete object the patch starts from the defaults, so a missing later key gets its
    // default and not the value in force.
    p.reset = requireAll;
    // The command line's own parsers, so the page and a preset accept exactly what it does.
    if (object.contains("chain")) {
        // Indexing a const JSON object is only valid for a key that exists, so each access here
        // follows a contains test.
        const json& chain = object["chain"];
        if (!chain.is_array()) throw UsageError("chain: must be a list of effect names");
        std::string joined;
        // Joined into the command line's comma form. An empty list gives an empty string, which
        // parseChain refuses.
        for (std::size_t i = 0; i < chain.size(); ++i) joined += (i ? "," : "") + text(chain[i], "chain");
        p.slots = parseChain(joined);
        p.effectId = wire::toByte(wire::EffectId::EffectChain);
    }
    // Must follow the chain: a chain alone selects the chain effect, but a named effect overrides
    // that. A preset that stores its slots beside another effect therefore keeps that effect.
    if (object.contains("effect")) p.effectId = parseEffect(text(object["effect"], "effect"));
    if (object.contains("customPitch")) p.customPitch = parsePitch(number(object["customPitch"], "customPitch"));
    if (object.contains("injectGain")) {
        p.injectGainPercent = parseInjectGain("injectGain", number(object["injectGain"], "injectGain"));
    }
    if (object.contains("injectBeforeEffect")) {
        p.injectBeforeEffect = boolean(object["injectBeforeEffect"], "injectBeforeEffect");
    }
    if (object.contains("delay")) p.delayMode = parseDelay(text(object["delay"], "delay"));
    if (object.contains("gate")) p.gateThousandths = parseGate(number(object["gate"], "gate"));
    if (object.contains("dryMix")) p.dryMix = boolean(object["dryMix"], "dryMix");
    if (object.contains("denoise")) p.denoise = boolean(object["denoise"], "denoise");
    // Stored the other way round: "bypass": true means enabled = false.
    if (object.contains("bypass")) p.enabled = !boolean(object["bypass"], "bypass");
    if (object.contains("bassDb")) p.bassHalfDb = parseToneGain("bassDb", number(object["bassDb"], "bassDb"));
    if (object.contains("trebleDb")) {
        p.trebleHalfDb = parseToneGain("trebleDb", number(object["trebleDb"], "trebleDb"));
    }
    if (object.contains("keepFormants")) p.keepFormants = boolean(object["keepFormants"], "keepFormants");
    if (object.contains("formantShift")) {
        p.formantShiftHalfSt = parseFormantShift("formantShift", number(object["formantShift"], "formantShift"));
    }
    return p;
}

}  // namespace control
