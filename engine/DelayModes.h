// Modes of the delay stage that follows the voice effect. The settings decoder stores the
// mode byte as received, so any other value reaching the engine simply adds no delay.
#pragma once

#include <cstdint>

namespace velothrix {

enum class DelayMode : std::int32_t {
    Off = 0,
    ShortEcho = 1,    // one echo a quarter of the base length late, at half level
    LongEcho = 2,     // one echo the base length late, at a quarter level
    Comb = 3,         // average with the signal 400 frames earlier
    ReverseEcho = 4,  // the past signal played backwards, at half level
};

}  // namespace velothrix
