// `velothrix preset save|list|apply|delete` and the settings a `--preset` option starts from.
#pragma once

#include <optional>
#include <string>

#include "settings/Settings.h"

namespace control {

// The preset's settings (the defaults without one) with the options' patch on top.
Settings startingSettings(const std::string& presetName, const SettingsPatch& options);

// With an empty patch, saves what the running serve has in force; otherwise the defaults with
// the patch, and no serve is needed.
int runPresetSave(const std::string& name, const SettingsPatch& options);
int runPresetList();
int runPresetApply(const std::string& name);
int runPresetDelete(const std::string& name);

}  // namespace control
