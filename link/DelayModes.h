// Modes of the delay stage that follows the voice effect, with their command-line names. The
// settings decoder stores the mode byte as received, so any other value reaching the engine
// simply adds no delay. Header-only: the engine and the control application read the same table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wire {

enum class DelayMode : std::int32_t {
    Off = 0,
    ShortEcho = 1,    // one echo a quarter of the base length late, at half level
    LongEcho = 2,     // one echo the base length late, at a quarter level
    Comb = 3,         // average with the signal 400 frames earlier
    ReverseEcho = 4,  // the past signal played backwards, at half level
};

struct DelayModeInfo {
    DelayMode mode;
    std::string_view name;         // command-line name, e.g. "long-echo"
    std::string_view title;        // as a listener would name it
    std::string_view description;  // what is heard
};

// Indexed by the mode's value.
inline constexpr std::array<DelayModeInfo, 5> delayModeTable{{
    {DelayMode::Off, "off", "No delay", "the voice alone"},
    {DelayMode::ShortEcho, "short-echo", "Short echo", "a quick echo, a sixteenth of a second later"},
    {DelayMode::LongEcho, "long-echo", "Long echo", "a quieter echo a quarter of a second later"},
    {DelayMode::Comb, "comb", "Hollow", "a hollow, metallic ring on the voice"},
    {DelayMode::ReverseEcho, "reverse-echo", "Reverse echo", "a ghostly echo of the voice played backwards"},
}};

namespace detail {
constexpr bool delayTableIsIndexed() {
    for (std::size_t i = 0; i < delayModeTable.size(); ++i) {
        if (static_cast<std::size_t>(delayModeTable[i].mode) != i) return false;
    }
    return true;
}
}  // namespace detail

static_assert(detail::delayTableIsIndexed(), "the delay table is indexed by the mode's value");

}  // namespace wire
