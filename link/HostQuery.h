// What a host of our own may ask the plug-in beyond the VST interface, through the
// vendor-specific opcode: a host that never asks sees nothing different. Header-only: the
// plug-in and `velothrix render` read the same values.
#pragma once

#include <cstdint>

namespace wire::query {

// effVendorSpecific with this index (the characters "VXef") answers how many frames of the last
// processed block came out of the effect stage: fewer than the block while a pitch shifter
// fills its queues, the whole block otherwise. Render aligns its output by it.
inline constexpr std::int32_t effectFrames = ('V' << 24) | ('X' << 16) | ('e' << 8) | 'f';

}  // namespace wire::query
