// The commands that need the Linux audio servers, as the Windows program answers them: a usage
// error that says so.
#include "cli/LivePart.h"
#include "settings/Settings.h"

namespace control {

// One program on Windows: the page is linked in, and the stand-ins of LiveAbsent.cpp answer
// `live`.
void reachLivePart(const char*, char**) {}

void livePartAbsent(const std::string& what) {
    throw UsageError(what +
                     " is not available on Windows (it needs PipeWire or JACK); use `velothrix serve --ui` "
                     "with its control page, or `velothrix set`, `status`, `inject` and `record`");
}

}  // namespace control
