// The number of descriptors this process may hold.
#pragma once

namespace control {

// Raises the soft limit of open descriptors to the hard one (a system's soft default of 1,024
// is low for serve, which holds two per plug-in instance and one per client, and for render,
// which holds several per channel). Nothing on Windows.
void raiseDescriptorLimit();

// The soft limit on descriptors when this process has reached it (the call that just failed
// says so, or none is left now), else 0.
long long descriptorLimitReached();

}  // namespace control
