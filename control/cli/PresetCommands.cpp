/*
 * Turns the preset subcommands into calls on the preset store and, where a running serve is
 * involved, one request over a ControlConnection. Saving without options reads the settings from
 * serve and applying sends them to it; listing, deleting and saving with options work without a
 * connection. Failures leave as exceptions, so a returned 0 means the command finished.
 */
#include "cli/PresetCommands.h"

#include <nlohmann/json.hpp>

#include <cstdio>

#include "cli/ClientCommands.h"
#include "settings/Presets.h"
#include "settings/SettingsJson.h"

namespace control {

Settings startingSettings(const std::string& presetName, const SettingsPatch& options) {
    const Settings base = presetName.empty() ? Settings{} : presets::load(presetName);
    return applyPatch(base, options);
}

namespace {

Settings settingsInForce() {
    ControlConnection c;
    // With exceptions off, malformed text gives a discarded value, so it ends in the same error as
    // a reply without settings.
    const auto state = nlohmann::json::parse(c.request(protocol::queryState), nullptr, false);
    if (state.is_discarded() || !state.contains("settings")) {
        throw std::runtime_error("`velothrix serve` answered an unexpected message");
    }
    return applyPatch(Settings{}, settingsPatchFromJson(state["settings"], true));
}

}  // namespace

int runPresetSave(const std::string& name, const SettingsPatch& options) {
    // Checked first, so a bad name fails before serve is contacted.
    presets::checkName(name);
    const Settings settings = options.empty() ? settingsInForce() : applyPatch(Settings{}, options);
    presets::save(name, settings);
    std::printf("saved preset %s (%s)\n", name.c_str(), presets::fileOf(name).string().c_str());
    return 0;
}

int runPresetList() {
    std::printf("presets in %s:\n", presets::folder().string().c_str());
    for (const auto& e : presets::list()) {
        // A preset with a problem is still listed, with its reason, and the command still returns
        // 0.
        if (!e.problem.empty()) {
            std::printf("  %-20s cannot be applied: %s\n", e.name.c_str(), e.problem.c_str());
        } else {
            std::printf("  %-20s%s\n", e.name.c_str(), e.shipped ? " (shipped)" : "");
        }
    }
    return 0;
}

int runPresetApply(const std::string& name) {
    // Loaded and checked whole first: a damaged file never reaches the plug-in in part.
    const Settings settings = presets::load(name);
    ControlConnection c;
    std::fputs(c.request(protocol::setSettings, serializePatch(presets::asPatch(settings))).c_str(), stdout);
    return 0;
}

int runPresetDelete(const std::string& name) {
    if (!presets::remove(name)) {
        // A false from remove covers both cases; isShipped only picks the wording.
        throw UsageError(presets::isShipped(name) ? "'" + name + "' is shipped with velothrix and cannot be deleted"
                                                  : "no preset named '" + name + "' in " + presets::folder().string());
    }
    std::printf("deleted preset %s\n", name.c_str());
    return 0;
}

}  // namespace control
