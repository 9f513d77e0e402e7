// The requests a client makes of the running `velothrix serve` beyond a settings change: an
// injection, a recording, a calibration. The commands and the control page share them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transport/ControlConnection.h"

namespace control {

// Sends a whole injection and answers serve's reply; the audio then plays at real time until
// serve says it is done or the connection ends.
std::string sendInjection(ControlConnection& c, const std::vector<float>& mono, int sampleRateHz,
                          std::optional<std::uint8_t> gainPercent);

struct RecordFormat {
    int channels = 0;
    int sampleRateHz = 0;
};
// Asks for the processed stream of instance `instance` (from 1); audio messages follow.
RecordFormat beginRecording(ControlConnection& c, int instance);

// Asks the running live command to measure the room's noise for `milliseconds` and set the
// gate above it; answers what it found.
std::string calibrate(ControlConnection& c, int milliseconds);

}  // namespace control
