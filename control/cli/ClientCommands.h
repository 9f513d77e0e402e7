// The commands that talk to a running `velothrix serve` over its control socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transport/ControlConnection.h"
#include "settings/Settings.h"

namespace control {

struct InjectOptions {
    std::string file;
    double gain = 0.0;
    std::optional<std::uint8_t> gainPercent;
};

struct RecordOptions {
    std::string file;
    double seconds = 0.0;  // 0: until interrupted
    int instance = 1;
};

// `toggleBypass` flips processing after the patch, and the new state is all that is printed.
int runSet(const SettingsPatch& patch, bool toggleBypass);
int runCalibrate(double seconds);
int runStatus(bool json);
int runInject(const InjectOptions& options);
int runRecord(const RecordOptions& options);

}  // namespace control
