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

// What a listener is told: `title` names the effect as it sounds, `description` says what is
// heard; the name stays the command line's.
struct EffectInfo {
    EffectId id;
    std::string_view name;   // command-line name, e.g. "pitch-up-4"
    std::string_view title;  // e.g. "Higher voice (+4 semitones)"
    std::string_view description;
    bool usesPitchShifter;
};

inline constexpr EffectInfo noEffectInfo{EffectId::NoEffect, "none", "No effect", "your own voice, unchanged", false};

inline constexpr std::array<EffectInfo, 15> effectTable{{
    {EffectId::RingModulation, "ring-modulation", "Robot", "a metallic, buzzing robot voice", false},
    {EffectId::PitchDown3, "pitch-down-3", "Deep voice (−3 semitones)", "a little lower, a deeper speaker", true},
    {EffectId::PitchUp4, "pitch-up-4", "Higher voice (+4 semitones)", "clearly higher, still a voice", true},
    {EffectId::PitchUp8, "pitch-up-8", "Much higher (+8 semitones)", "a small, cartoon-like voice", true},
    {EffectId::PitchUp12, "pitch-up-12", "Chipmunk (+1 octave)", "an octave up, squeaky and small", true},
    {EffectId::ReverseChunks, "reverse-chunks", "Backwards talk",
     "every fifth of a second played backwards, a fifth of a second late", false},
    {EffectId::PitchSweep, "pitch-sweep", "Siren",
     "the pitch slides up and down, from a little lower to an octave higher", true},
    {EffectId::SlowPitchSweep, "slow-pitch-sweep", "Slow siren", "the same slide, ten times slower", true},
    {EffectId::FastPitchSweep, "fast-pitch-sweep", "Warble", "the same slide, three times faster", true},
    {EffectId::AlternatingPitch, "alternating-pitch", "High and low", "switches between a higher and a deeper voice",
     true},
    {EffectId::CustomPitch, "custom-pitch", "Your own pitch", "higher or lower by the pitch slider", true},
    {EffectId::FixedEcho, "fixed-echo", "Echo", "one clear echo an eighth of a second later", false},
    {EffectId::HalfWaveRectifier, "half-wave-rectifier", "Fuzz", "a harsh, distorted voice", false},
    {EffectId::Mute, "mute", "Mute", "nothing is heard", false},
    {EffectId::EffectChain, "effect-chain", "Chain", "the four chain slots, one after another", false},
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
