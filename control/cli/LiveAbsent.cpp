// `velothrix live` where the audio servers' part is not linked in (the light Linux program, the
// Windows program): it says so through livePartAbsent, which the program defines.
#include <string>

#include "live/Live.h"
#include "cli/LivePart.h"

namespace control {

int runLive(const LiveOptions&) { livePartAbsent("`velothrix live`"); }

}  // namespace control
