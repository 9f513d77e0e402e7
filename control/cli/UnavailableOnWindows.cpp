// The commands and options that need the control page, as the Windows program answers them: a
// usage error that says so.
#include "cli/LivePart.h"
#include "settings/Settings.h"

namespace control {

// One program on Windows: the stand-ins of LivePartAbsent.cpp answer these commands.
void reachLivePart(const char*, char**) {}

void livePartAbsent(const std::string& what) {
    throw UsageError(what +
                     " is not available on Windows (it needs the control page); use `velothrix serve` "
                     "or `velothrix live` with `velothrix set`, `status`, `inject` and `record`");
}

}  // namespace control
