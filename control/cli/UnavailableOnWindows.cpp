// What the Windows program does not have (the options of PipeWire and JACK): a usage error that
// says so.
#include "cli/LivePart.h"
#include "settings/Settings.h"

namespace control {

// One program on Windows: the page and live are linked in.
void reachLivePart(const char*, char**) {}

void livePartAbsent(const std::string& what) {
    throw UsageError(what +
                     " is not available on Windows; use `velothrix serve --ui` or `velothrix live` with "
                     "`velothrix set`, `status`, `inject` and `record`");
}

}  // namespace control
