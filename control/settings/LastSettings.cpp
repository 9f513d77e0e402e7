/*
 * Keeps one Settings value in the preset text format, in the folder above the presets. Saving
 * writes a hidden file there and renames it into place; loading hands the text to
 * presets::fromText, which checks it.
 */
#include "settings/LastSettings.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "settings/Presets.h"

namespace control {

namespace fs = std::filesystem;

namespace {

// Fills the name field of the text, which fromText does not read.
constexpr char stateName[] = "live-settings";

}  // namespace

fs::path lastSettingsFile() { return presets::folder().parent_path() / "live-settings.json"; }

void saveLastSettings(const Settings& settings) {
    const fs::path path = lastSettingsFile();
    std::error_code ec;
    // The error is not looked at here: without the folder, opening the file below fails and that
    // throws.
    fs::create_directories(path.parent_path(), ec);
    const fs::path temp = path.parent_path() / ".live-settings.json.new";
    Settings kept = settings;
    kept.audioExchange = false;  // a recording's, not the user's
    {
        // The enclosing block closes the stream before the rename.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << presets::toText(stateName, kept);
        out.flush();
        if (!out) throw std::runtime_error(path.string() + ": cannot keep the settings there");
    }
    fs::rename(temp, path, ec);
    if (ec) {
        fs::remove(temp, ec);
        throw std::runtime_error(path.string() + ": cannot keep the settings there");
    }
}

std::optional<Settings> loadLastSettings() {
    const fs::path path = lastSettingsFile();
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return presets::fromText(text.str(), path.string());
}

}  // namespace control
