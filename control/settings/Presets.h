// Named presets: the whole settings message in a readable JSON file under
// $XDG_CONFIG_HOME/velothrix/presets/ (~/.config when unset; on Windows
// %APPDATA%\Velothrix\presets), plus a few shipped inside the program. A user's file of the
// same name stands in front of a shipped preset.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "settings/Settings.h"

namespace control::presets {

inline constexpr int formatVersion = 1;

std::filesystem::path folder();

// Throws UsageError unless `name` is 1-64 letters, digits, spaces, '-' or '_', starting with a
// letter or digit and not ending in a space: it makes a file name (a space there is '_') that
// can never reach outside the folder.
void checkName(const std::string& name);

// The user's file for a checked name.
std::filesystem::path fileOf(const std::string& name);

struct Entry {
    std::string name;
    bool shipped = false;  // no user file: the program's own
    std::string problem;   // non-empty for a user file that cannot be applied
};

// Sorted by name; damaged files are listed with their problem rather than hidden.
std::vector<Entry> list();

// The whole settings of the preset. Throws std::runtime_error naming the file when it is
// damaged, foreign or of another version, UsageError when no preset has the name.
Settings load(const std::string& name);

// The settings as a patch that replaces every field, for a running serve.
SettingsPatch asPatch(const Settings& settings);

// Written beside the old file and renamed over it, so a reader sees the old or the new one.
void save(const std::string& name, const Settings& settings);

bool isShipped(const std::string& name);

// False when there was no user file of that name.
bool remove(const std::string& name);

// The text of a preset file, and its reverse; `origin` names the file in error messages.
std::string toText(const std::string& name, const Settings& settings);
Settings fromText(const std::string& text, const std::string& origin);

}  // namespace control::presets
