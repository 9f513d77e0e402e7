// The settings `velothrix live` had in force when it last ran, kept in the config folder
// (live-settings.json beside presets/) so that `live --resume`, as the login service runs it,
// starts where the user left off.
#pragma once

#include <filesystem>
#include <optional>

#include "settings/Settings.h"

namespace control {

std::filesystem::path lastSettingsFile();
// Written beside the file and renamed over it: a reader sees the old settings or the new ones.
// Throws std::runtime_error naming the file when it cannot be written.
void saveLastSettings(const Settings& settings);
// nullopt when live never ran here; throws std::runtime_error naming the file when it is damaged.
std::optional<Settings> loadLastSettings();

}  // namespace control
