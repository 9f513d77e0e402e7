// `velothrix live` and `devices` where the audio servers' part is not linked in (the light Linux
// program): they say so through livePartAbsent, which the program defines.
#include <string>

#include "live/Live.h"
#include "live/LiveService.h"
#include "cli/LivePart.h"

namespace control {

int runLive(const LiveOptions&) { livePartAbsent("`velothrix live`"); }
int runDevices(const std::string&) { livePartAbsent("`velothrix devices`"); }
int installService() { livePartAbsent("`velothrix live --install-service`"); }
int removeService() { livePartAbsent("`velothrix live --remove-service`"); }

}  // namespace control
