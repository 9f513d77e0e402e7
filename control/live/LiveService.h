// Starting `velothrix live` at login: a systemd user unit, velothrix-live.service, that runs
// `velothrix live --resume` (the settings in force when it last ran) with the options of its
// environment file, and starts it again when it fails.
#pragma once

#include <filesystem>
#include <string>

namespace control {

inline constexpr char serviceName[] = "velothrix-live.service";

// $XDG_CONFIG_HOME/systemd/user/velothrix-live.service (~/.config when unset).
std::filesystem::path serviceFile();
// $XDG_CONFIG_HOME/velothrix/live.env: VELOTHRIX_LIVE_OPTIONS, e.g. --preset NAME.
std::filesystem::path serviceEnvironmentFile();
// The unit's text for the program at `program`.
std::string serviceUnit(const std::filesystem::path& program);

// `live --install-service` and `live --remove-service`: the unit written or removed, and
// systemd told (daemon-reload, enable or disable) when systemctl is there.
int installService();
int removeService();

}  // namespace control
