// The number of descriptors this process may hold.
#pragma once

#include <string>

namespace control {

// Raises the soft limit of open descriptors to the hard one (a system's soft default of 1,024
// is low for serve, which holds two per plug-in instance and one per client, and for render,
// which holds several per channel). Nothing on Windows.
void raiseDescriptorLimit();

// When this process cannot open one more descriptor: a sentence that says so, with the limit;
// empty while it can.
std::string descriptorLimitReached();

}  // namespace control
