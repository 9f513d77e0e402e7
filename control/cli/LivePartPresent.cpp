// velothrix-live: the program that holds the live part, so its commands run here.
#include "cli/LivePart.h"

namespace control {

void reachLivePart(const char*, char**) {}

}  // namespace control
