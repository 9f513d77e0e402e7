/*
 * Chooses the plug-in file to load. An explicit path is final: when it cannot be read, findPlugin
 * throws instead of searching. Otherwise it lists candidates, beginning with those derived from
 * the program's own location, and returns the first readable one, so the order in which they are
 * added is the order of preference.
 */
#include "process/PluginLookup.h"

#ifdef _WIN32
#include <windows.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#ifndef VELOTHRIX_BUILD_PLUGIN
#define VELOTHRIX_BUILD_PLUGIN ""
#endif

namespace control {

namespace {

#ifdef _WIN32
constexpr char pluginFileName[] = "VSTVelothrix.dll";

std::filesystem::path programPath(std::error_code& ec) {
    std::wstring path(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A result equal to the buffer's size means the path was cut short, so it counts as a failure
    // too.
    if (n == 0 || n >= path.size()) ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
    path.resize(n);
    return path;
}
#else
constexpr char pluginFileName[] = "VSTVelothrix.so";

std::filesystem::path programPath(std::error_code& ec) { return std::filesystem::read_symlink("/proc/self/exe", ec); }
#endif

}  // namespace

std::string findPlugin(const std::string& explicitPath) {
    // Tests read permission only; the content is not looked at here.
    auto loadable = [](const std::string& p) { return ::access(p.c_str(), R_OK) == 0; };
    if (!explicitPath.empty()) {
        if (!loadable(explicitPath)) {
            throw std::runtime_error("cannot read plug-in '" + explicitPath + "': " + std::strerror(errno));
        }
        return explicitPath;
    }
    std::vector<std::string> candidates;
    std::error_code ec;
    const auto self = programPath(ec);
    // When the program's own path is unknown, the places relative to it drop out and the search
    // goes on with the rest.
    if (!ec) {
        const std::filesystem::path folder = self.parent_path();
        // The companion, installed in PREFIX/libexec/velothrix, looks where PREFIX/bin/velothrix does.
        const bool installedCompanion = folder.generic_string().ends_with(std::string("/") + companionFolder);
        // From /opt/v/libexec/velothrix the prefix lies two levels up, from /opt/v/bin one level
        // up: both give /opt/v, and on Linux the candidate /opt/v/lib/vst/VSTVelothrix.so.
        const std::filesystem::path prefix =
            installedCompanion ? folder.parent_path().parent_path() : folder.parent_path();
        candidates.push_back((folder / pluginFileName).string());
        candidates.push_back((prefix / "lib" / "vst" / pluginFileName).string());
#ifdef _WIN32
        // The build tree: the program in control/, the plug-in in plugin/.
        candidates.push_back((folder.parent_path() / "plugin" / pluginFileName).string());
#endif
    }
    if (VELOTHRIX_BUILD_PLUGIN[0] != '\0') candidates.emplace_back(VELOTHRIX_BUILD_PLUGIN);
    if (const char* home = std::getenv("HOME")) candidates.push_back(std::string(home) + "/.vst/" + pluginFileName);
    candidates.push_back(std::string("/usr/local/lib/vst/") + pluginFileName);
    candidates.push_back(std::string("/usr/lib/vst/") + pluginFileName);
    for (const auto& c : candidates) {
        if (loadable(c)) return c;
    }
    std::string tried;
    for (const auto& c : candidates) tried += "\n  " + c;
    throw std::runtime_error("found no plug-in file; give one with --plugin PATH. Looked in:" + tried);
}

}  // namespace control
