// The programs that hold the live part, velothrix-live and, on Windows, velothrix.exe itself:
// its commands run where they are.
#include "cli/LivePart.h"

namespace control {

void reachLivePart(const char*, char**) {}

}  // namespace control
