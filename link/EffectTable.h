// The voice effect ids with their command-line names and one-line descriptions.
// Header-only and free of engine types: the engine dispatches on these ids and the control
// application builds its --effect names and its effect listing from the same table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wire {

// Values are the settings byte's values; ids missing here (1-3, 18, 19, 21-255) do nothing.
enum class EffectId : std::uint8_t {
    NoEffect = 0,
    RingModulation = 4,
    PitchDown3 = 5,
    PitchUp4 = 6,
    PitchUp8 = 7,
    PitchUp12 = 8,
    ReverseChunks = 9,
    PitchSweep = 10,
    SlowPitchSweep = 11,
    FastPitchSweep = 12,
    AlternatingPitch = 13,
    CustomPitch = 14,
    FixedEcho = 15,
    HalfWaveRectifier = 16,
    Mute = 17,
    EffectChain = 20,
};

// Slots of the effect chain; outside the chain an effect runs as slot 0. The settings message
// carries one id per slot and the engine keeps one set of effect state per slot.
inline constexpr std::size_t chainSlotCount = 4;

struct EffectInfo {
    EffectId id;
    std::string_view name;         // command-line name, e.g. "pitch-up-4"
    std::string_view description;  // one line for the effect listing
    bool usesPitchShifter;
};

inline constexpr std::array<EffectInfo, 15> effectTable{{
    {EffectId::RingModulation, "ring-modulation", "multiplies the voice by a 25 Hz sine", false},
    {EffectId::PitchDown3, "pitch-down-3", "pitch down 3 semitones", true},
    {EffectId::PitchUp4, "pitch-up-4", "pitch up 4 semitones", true},
    {EffectId::PitchUp8, "pitch-up-8", "pitch up 8 semitones", true},
    {EffectId::PitchUp12, "pitch-up-12", "pitch up 12 semitones (one octave)", true},
    {EffectId::ReverseChunks, "reverse-chunks", "plays each 20-block chunk backwards, one chunk late", false},
    {EffectId::PitchSweep, "pitch-sweep", "pitch swept between -4 and +13 semitones, 0.1 per block", true},
    {EffectId::SlowPitchSweep, "slow-pitch-sweep", "the same sweep, 0.01 semitones per block", true},
    {EffectId::FastPitchSweep, "fast-pitch-sweep", "the same sweep, 0.3 semitones per block", true},
    {EffectId::AlternatingPitch, "alternating-pitch", "pitch switching between +6 and -3 semitones", true},
    {EffectId::CustomPitch, "custom-pitch", "pitch shifted by the custom pitch setting, in semitones", true},
    {EffectId::FixedEcho, "fixed-echo", "one echo 6000 frames late, dry and echo at half level each", false},
    {EffectId::HalfWaveRectifier, "half-wave-rectifier", "negative samples become silence", false},
    {EffectId::Mute, "mute", "silence", false},
    {EffectId::EffectChain, "effect-chain", "the four chain slots in sequence", false},
}};

constexpr std::uint8_t toByte(EffectId id) { return static_cast<std::uint8_t>(id); }

inline constexpr std::size_t noEffect = effectTable.size();

// Index into effectTable, or noEffect when no effect has this id (the id then does nothing).
constexpr std::size_t effectIndex(std::uint8_t id) {
    for (std::size_t i = 0; i < effectTable.size(); ++i) {
        if (toByte(effectTable[i].id) == id) return i;
    }
    return noEffect;
}

// Index into effectTable, or noEffect when the name is unknown; names are matched exactly.
constexpr std::size_t effectIndex(std::string_view name) {
    for (std::size_t i = 0; i < effectTable.size(); ++i) {
        if (effectTable[i].name == name) return i;
    }
    return noEffect;
}

// nullptr when no effect has this id.
constexpr const EffectInfo* findEffect(std::uint8_t id) {
    const std::size_t i = effectIndex(id);
    return i == noEffect ? nullptr : &effectTable[i];
}

// nullptr when the name is unknown.
constexpr const EffectInfo* findEffect(std::string_view name) {
    const std::size_t i = effectIndex(name);
    return i == noEffect ? nullptr : &effectTable[i];
}

// The ids a chain slot may run: every effect except the chain itself.
constexpr bool isSlotEffect(std::uint8_t id) {
    return id >= toByte(EffectId::RingModulation) && id <= toByte(EffectId::Mute);
}

namespace detail {
constexpr bool tableIsConsistent() {
    for (std::size_t i = 0; i < effectTable.size(); ++i) {
        for (std::size_t j = i + 1; j < effectTable.size(); ++j) {
            if (effectTable[i].id == effectTable[j].id) return false;
            if (effectTable[i].name == effectTable[j].name) return false;
        }
    }
    for (int id = 0; id < 256; ++id) {
        const bool listed = effectIndex(static_cast<std::uint8_t>(id)) != noEffect;
        const bool expected = isSlotEffect(static_cast<std::uint8_t>(id)) || id == toByte(EffectId::EffectChain);
        if (listed != expected) return false;
    }
    return true;
}
}  // namespace detail

static_assert(detail::tableIsConsistent(), "effect ids and names must be unique and cover 4-17 and 20");

}  // namespace wire
