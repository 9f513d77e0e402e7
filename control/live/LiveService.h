// Starting `velothrix live --resume` (the settings in force when it last ran) at login. Linux:
// a systemd user unit, velothrix-live.service, with the options of its environment file, started
// again when it fails. Windows: a value under the user's Run key, its command line made from the
// options file beside the kept settings.
#pragma once

#include <filesystem>
#include <string>

namespace control {

#ifdef _WIN32
// Under HKEY_CURRENT_USER.
inline constexpr wchar_t loginRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr wchar_t loginValueName[] = L"Velothrix live";

// live-options.txt beside live-settings.json: options for the login entry's `live`, # comments.
std::filesystem::path loginOptionsFile();
// What the Run value holds: the program quoted as Windows splits a command line, then
// `live --resume` and the options. No shell reads it.
std::wstring loginCommandLine(const std::filesystem::path& program, const std::string& options);
#else

inline constexpr char serviceName[] = "velothrix-live.service";

// $XDG_CONFIG_HOME/systemd/user/velothrix-live.service (~/.config when unset).
std::filesystem::path serviceFile();
// $XDG_CONFIG_HOME/velothrix/live.env: VELOTHRIX_LIVE_OPTIONS, e.g. --preset NAME.
std::filesystem::path serviceEnvironmentFile();
// The unit's text for the program at `program`.
std::string serviceUnit(const std::filesystem::path& program);

#endif

// `live --install-service` and `live --remove-service`. Linux: the unit written or removed, and
// systemd told (daemon-reload, enable or disable) when systemctl is there. Windows: the Run value
// written or removed.
int installService();
int removeService();

}  // namespace control
