/*
 * Stores named settings as JSON files in a per-user folder, in front of a built-in table of
 * shipped presets: a file wins over a table entry of the same name. A name passes checkName()
 * before fileOf() turns it into a path; load() then reads the file, and fromText() checks its
 * envelope and applies its settings to the defaults. save() goes the other way, through toText()
 * and a temporary file renamed into place. list() merges both sources and reports a damaged file
 * instead of stopping at it. Nothing is cached between calls.
 */
#include "settings/Presets.h"

#include <fcntl.h>
#ifdef _WIN32
#include <share.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "settings/SettingsJson.h"

namespace control::presets {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// toText() writes this and fromText() demands it, so changing it makes existing files unreadable,
// the saved live settings included.
constexpr char formatName[] = "velothrix-preset";
constexpr char suffix[] = ".json";
// checkName() spells this number out in its message, so the two must change together.
constexpr std::size_t maxNameLength = 64;
// A preset is a few hundred bytes; anything far larger is not one, and is not read whole.
constexpr std::uintmax_t maxFileBytes = 64 * 1024;

struct Shipped {
    std::string_view name;
    std::string_view settings;  // over the defaults
};

constexpr std::array<Shipped, 7> shipped{{
    {"chipmunk", R"({"effect": "pitch-up-8", "trebleDb": 3})"},
    {"deep-voice", R"({"effect": "custom-pitch", "customPitch": -5, "bassDb": 4, "trebleDb": -2})"},
    {"denoise-only", R"({"denoise": true})"},
    {"natural-deep", R"({"effect": "pitch-down-3", "keepFormants": true, "formantShift": -1})"},
    {"natural-high", R"({"effect": "pitch-up-4", "keepFormants": true, "formantShift": 1})"},
    {"radio", R"({"bassDb": -18, "trebleDb": -12, "denoise": true, "gate": 0.01})"},
    {"robot", R"({"effect": "ring-modulation", "delay": "comb"})"},
}};

const Shipped* findShipped(const std::string& name) {
    for (const auto& s : shipped) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

// The table's JSON is parsed only here. A mistake in an entry therefore shows when that preset is
// loaded, not in list(), which uses just the names.
Settings shippedSettings(const Shipped& s) {
    return applyPatch(Settings{}, settingsPatchFromJson(json::parse(s.settings), false));
}

// A space becomes '_' in the file name, so "my voice" and "my_voice" are one preset; the
// file keeps the name as it was given.
std::string fileStem(const std::string& name) {
    std::string stem = name;
    std::replace(stem.begin(), stem.end(), ' ', '_');
    return stem;
}

std::string readSmallFile(const fs::path& path) {
    std::error_code ec;
    // The size is asked before the file is opened, so a huge file costs no memory. Exactly 65536
    // bytes still pass.
    const auto size = fs::file_size(path, ec);
    if (ec) throw std::runtime_error(path.string() + ": cannot read the preset: " + ec.message());
    if (size > maxFileBytes) throw std::runtime_error(path.string() + ": not a velothrix preset (far too large)");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path.string() + ": cannot read the preset: " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// write() may take fewer bytes than offered, so `at` advances by what was really written and the
// loop offers the rest. One call offers at most 1 MiB, which keeps the count within unsigned.
// `path` is the final file, used only in the message.
void writeAll(int fd, const std::string& text, const fs::path& path) {
    std::size_t at = 0;
    while (at < text.size()) {
        const ssize_t n =
            ::write(fd, text.data() + at, static_cast<unsigned>(std::min<std::size_t>(text.size() - at, 1u << 20)));
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as a failure too; otherwise a write that makes no progress would loop
        // forever.
        if (n <= 0) throw std::runtime_error(path.string() + ": cannot write the preset: " + std::strerror(errno));
        at += static_cast<std::size_t>(n);
    }
}

// A new file beside the preset, opened for writing, that no other process has open; its path
// in `temp`; -1 when none could be made. Windows is given the wide path: a profile folder may
// have a name that no narrow code page spells.
int openTemporary(const fs::path& dir, const std::string& name, fs::path& temp) {
#ifdef _WIN32
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string tail(6, 'a');
        // The subtraction leaves out the terminating NUL, so 36 characters can be drawn.
        for (char& c : tail) c = letters[random() % (sizeof letters - 1)];
        temp = dir / ("." + name + "." + tail);
        int fd = -1;
        const errno_t e = _wsopen_s(&fd, temp.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                                    _SH_DENYNO, _S_IREAD | _S_IWRITE);
        if (e == 0) return fd;
        // Only a name already taken is worth another try; _O_EXCL is what makes the open fail in
        // that case. Other errors would repeat, so they go to the caller in errno.
        if (e != EEXIST) {
            errno = e;
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
#else
    // The file sits in the preset folder so that the later rename stays on one file system. Its
    // extension is the six-character tail, never ".json", so list() passes over one that was left
    // behind.
    std::string pattern = (dir / ("." + name + ".XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    // mkstemp has replaced the X's in place, so the path is known only after the call.
    temp = pattern;
    return fd;
#endif
}

}  // namespace

fs::path folder() {
#ifdef _WIN32
    // Read wide: a profile folder may have any name.
    const wchar_t* appData = _wgetenv(L"APPDATA");
    if (appData == nullptr || appData[0] == L'\0') {
        throw std::runtime_error("cannot find the preset folder: APPDATA is not set");
    }
    return fs::path(appData) / "Velothrix" / "presets";
#else
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored and HOME is tried next: HOME=/home/me gives
    // /home/me/.config/velothrix/presets. The folder need not exist yet; save() makes it.
    if (config != nullptr && config[0] == '/') return fs::path(config) / "velothrix" / "presets";
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        throw std::runtime_error("cannot find the preset folder: neither XDG_CONFIG_HOME nor HOME is set");
    }
    return fs::path(home) / ".config" / "velothrix" / "presets";
#endif
}

namespace {

// Windows opens a device for these names in any folder and in any case, whatever follows the
// dot ("nul.json" is the null device): a preset there could never be saved or read back.
bool windowsDeviceName(const std::string& name) {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    // Exactly four characters count: "com1" is refused, "com10" is not.
    return upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
           upper[3] >= '0' && upper[3] <= '9';
}

}  // namespace

// Does not check the name itself; load(), save() and remove() call checkName() first. "my voice"
// gives my_voice.json.
fs::path fileOf(const std::string& name) { return folder() / (fileStem(name) + suffix); }

// Neither '/' nor '.' is allowed, so a name that passes stays one file directly inside folder().
// The ranges are written out to keep the answer independent of the locale.
void checkName(const std::string& name) {
    auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == ' ';
    };
    // The test for an empty name comes first because back() on an empty string is undefined.
    const bool ok = !name.empty() && name.size() <= maxNameLength && name[0] != '-' && name[0] != '_' &&
                    name[0] != ' ' && name.back() != ' ' && std::all_of(name.begin(), name.end(), allowed);
    if (!ok) {
        throw UsageError("preset name '" + name +
                         "': use 1 to 64 letters, digits, spaces, '-' or '_', starting with a "
                         "letter or digit");
    }
    if (windowsDeviceName(fileStem(name))) {
        throw UsageError("preset name '" + name + "': Windows keeps that name for a device; choose another");
    }
}

std::string toText(const std::string& name, const Settings& settings) {
    const json doc{
        {"format", formatName}, {"version", formatVersion}, {"name", name}, {"settings", settingsToJson(settings)}};
    return doc.dump(2) + "\n";
}

// `origin` serves only to begin the messages. The checks run from the outside in, and each
// contains() must precede its doc[...], since reading a missing key of a const json object is
// undefined.
Settings fromText(const std::string& text, const std::string& origin) {
    // With the last argument false, bad JSON gives a discarded value instead of an exception.
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) throw std::runtime_error(origin + ": damaged preset (not JSON)");
    if (!doc.contains("format") || doc["format"] != formatName) {
        throw std::runtime_error(origin + ": not a velothrix preset (no \"format\": \"" + formatName + "\")");
    }
    if (!doc.contains("version") || !doc["version"].is_number_integer()) {
        throw std::runtime_error(origin + ": damaged preset (no version)");
    }
    if (doc["version"].get<long long>() != formatVersion) {
        throw std::runtime_error(origin + ": preset version " + doc["version"].dump() +
                                 "; this velothrix reads version " + std::to_string(formatVersion));
    }
    if (!doc.contains("settings")) throw std::runtime_error(origin + ": damaged preset (no settings)");
    // Parsed whole into a patch before anything is applied: a bad field refuses the file.
    try {
        return applyPatch(Settings{}, settingsPatchFromJson(doc["settings"], true));
    } catch (const UsageError& e) {
        // A bad field is the file's fault, not the command line's, so the UsageError becomes a
        // runtime_error that names the file.
        throw std::runtime_error(origin + ": damaged preset: " + e.what());
    }
}

namespace {

// The name the file keeps, when it is one that leads to this file; otherwise the file's own.
std::string shownName(const std::string& text, const std::string& stem) {
    const json doc = json::parse(text, nullptr, false);
    if (!doc.is_object() || !doc.contains("name") || !doc["name"].is_string()) return stem;
    const std::string kept = doc["name"].get<std::string>();
    try {
        checkName(kept);
    } catch (const UsageError&) {
        return stem;
    }
    // my_voice.json holding the name "my voice" is shown as "my voice". The same file copied to
    // other.json is shown as "other", because the kept name would lead load() to my_voice.json.
    return fileStem(kept) == stem ? kept : stem;
}

}  // namespace

std::vector<Entry> list() {
    std::map<std::string, Entry> found;
    // The shipped presets go in first so that files can replace them. The map also sorts the
    // result by name.
    for (const auto& s : shipped) found[std::string(s.name)] = Entry{std::string(s.name), true, {}};
    std::error_code ec;
    const fs::path dir = folder();
    // A folder that does not exist sets ec, the loop never runs and just the shipped presets are
    // listed.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (path.extension() != suffix) continue;
        const std::string stem = path.stem().string();
        // fileOf() writes '_' for a space, so load() could never reach such a file.
        if (stem.find(' ') != std::string::npos) continue;
        try {
            checkName(stem);
        } catch (const UsageError&) {
            continue;  // not a file this program would have written
        }
        Entry e{stem, false, {}};
        try {
            const std::string text = readSmallFile(path);
            // Set before fromText() can throw, so a file with a bad field is still listed under
            // its shown name, with the reason in `problem`.
            e.name = shownName(text, stem);
            fromText(text, path.string());
        } catch (const std::exception& error) {
            e.problem = error.what();
        }
        found.erase(stem);  // the user's file stands in front of the shipped preset
        found[e.name] = e;
    }
    std::vector<Entry> out;
    for (auto& [name, entry] : found) out.push_back(std::move(entry));
    return out;
}

Settings load(const std::string& name) {
    checkName(name);
    const fs::path path = fileOf(name);
    std::error_code ec;
    // A damaged file throws here even when a shipped preset has the same name; there is no silent
    // fall back to the table.
    if (fs::exists(path, ec)) return fromText(readSmallFile(path), path.string());
    if (const Shipped* s = findShipped(name)) return shippedSettings(*s);
    throw UsageError("no preset named '" + name + "' (see `velothrix preset list`)");
}

// The fields are copied by hand, so one added to Settings reaches the patch only with a line of
// its own here. audioExchange is not copied.
SettingsPatch asPatch(const Settings& s) {
    SettingsPatch p;
    p.reset = true;
    p.effectId = s.effectId;
    p.customPitch = s.customPitch;
    p.slots = s.slots;
    p.injectGainPercent = s.injectGainPercent;
    p.delayMode = s.delayMode;
    p.gateThousandths = s.gateThousandths;
    p.injectBeforeEffect = s.injectBeforeEffect;
    p.dryMix = s.dryMix;
    p.denoise = s.denoise;
    p.enabled = s.enabled;
    p.bassHalfDb = s.bassHalfDb;
    p.trebleHalfDb = s.trebleHalfDb;
    p.keepFormants = s.keepFormants;
    p.formantShiftHalfSt = s.formantShiftHalfSt;
    return p;
}

// Until the rename the work happens in a temporary file, so a failure on the way leaves an earlier
// preset of that name as it was. A shipped name is accepted; its file then takes precedence in
// load().
void save(const std::string& name, const Settings& settings) {
    checkName(name);
    const fs::path dir = folder();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw std::runtime_error(dir.string() + ": cannot make the preset folder: " + ec.message());
    const fs::path path = fileOf(name);
    fs::path temp;
    const int fd = openTemporary(dir, fileStem(name), temp);
    if (fd < 0) throw std::runtime_error(dir.string() + ": cannot write a preset there: " + std::strerror(errno));
    std::error_code ignored;
    try {
        writeAll(fd, toText(name, settings), path);
        // The data must reach the disk before the rename, or a crash could leave the preset's name
        // on an incomplete file.
        if (::fsync(fd) != 0)
            throw std::runtime_error(path.string() + ": cannot write the preset: " + std::strerror(errno));
        ::fchmod(fd, 0644);
    } catch (...) {
        ::close(fd);
        // An error in this removal is dropped so that the caller gets the one that stopped the
        // save.
        fs::remove(temp, ignored);
        throw;
    }
    ::close(fd);
    std::error_code renamed;
    fs::rename(temp, path, renamed);
    if (renamed) {
        fs::remove(temp, ignored);
        throw std::runtime_error(path.string() + ": cannot write the preset: " + renamed.message());
    }
#ifndef _WIN32
    // The rename itself reaches the disk with the folder.
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The preset is already in place, so a folder that cannot be opened skips the sync and is not
    // an error.
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
#endif
}

// Looks at the table alone: the answer stays true when a user's file of that name stands in front.
bool isShipped(const std::string& name) { return findShipped(name) != nullptr; }

// Deletes only the user's file. Removing a saved "robot" brings the shipped one back, and a second
// call returns false, as a missing file is no error.
bool remove(const std::string& name) {
    checkName(name);
    std::error_code ec;
    const bool removed = fs::remove(fileOf(name), ec);
    if (ec) throw std::runtime_error(fileOf(name).string() + ": cannot delete the preset: " + ec.message());
    return removed;
}

}  // namespace control::presets
