// The settings as JSON, in the units and names of the command line: one formatter for
// `status --json`, presets and the control page, and one parser that holds every value to the
// range the options allow.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "settings/Settings.h"

namespace control {

// Every setting; the keys are those settingsPatchFromJson reads.
nlohmann::json settingsToJson(const Settings& settings);

// What an object asks to change. `requireAll`: every key must be present (a preset holds the
// whole settings message), and the patch starts from the defaults. Throws UsageError naming
// the key on an unknown key, a wrong type or a value out of range.
SettingsPatch settingsPatchFromJson(const nlohmann::json& object, bool requireAll);

}  // namespace control
