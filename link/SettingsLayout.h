// Byte layout of the settings message: the body of every incoming frame whose kind is neither
// injected nor replacement audio. Shared by the plug-in's decoder and the control application's
// builder, so the two can never disagree. Header-only, no engine or platform dependency.
//
// The message is positional: the byte at offset i is applied only when the message length
// (kind byte included) is at least i + 1, so a short message changes only its leading settings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "EffectTable.h"

namespace wire::settings {

// Offsets in the message body; byte 0 is the frame's kind byte and doubles as the effect id.
inline constexpr std::size_t effectIdAt = 0;
inline constexpr std::size_t customPitchAt = 1;  // f32 little-endian, semitones
inline constexpr std::size_t customPitchBytes = 4;
inline constexpr std::size_t injectGainAt = 5;          // 0..100 percent; 101..255 keep
inline constexpr std::size_t delayModeAt = 6;           // 0 off, 1..4 the delay variants
inline constexpr std::size_t gateThresholdAt = 7;       // thousandths of full scale, 0 off
inline constexpr std::size_t injectBeforeEffectAt = 8;  // flag
inline constexpr std::size_t slotEffectIdsAt = 9;       // one byte per slot
inline constexpr std::size_t slotCount = chainSlotCount;
inline constexpr std::size_t dryMixAt = 13;            // flag
inline constexpr std::size_t noiseSuppressionAt = 14;  // flag
inline constexpr std::size_t engineEnabledAt = 15;     // flag
inline constexpr std::size_t bassGainAt = 16;          // signed steps of toneGainDbPerStep
inline constexpr std::size_t trebleGainAt = 17;        // signed steps of toneGainDbPerStep
inline constexpr std::size_t audioExchangeAt = 18;     // flag

// Length of a message that reaches every setting of the plain message.
inline constexpr std::size_t messageBytes = 19;

// Our own extension beyond the plain message. A peer may send longer messages with anything
// in those bytes, so the extension counts only behind its two marker bytes, and only whole:
// a message that stops before formantShiftAt, or lacks the marker, leaves both at their
// defaults.
inline constexpr std::size_t extensionMarkerAt = 19;  // two bytes
inline constexpr std::uint8_t extensionMarker[2] = {'V', 'X'};
inline constexpr std::size_t extensionFlagsAt = 21;
inline constexpr std::size_t formantShiftAt = 22;  // signed steps of formantShiftSemitonesPerStep
inline constexpr std::size_t extendedMessageBytes = 23;
inline constexpr std::uint8_t keepFormantsFlag = 0x01;  // in extensionFlagsAt
inline constexpr float formantShiftSemitonesPerStep = 0.5f;
inline constexpr bool keepFormantsDefault = false;
inline constexpr std::int8_t formantShiftStepsDefault = 0;
// What our application accepts; the decoder holds a foreign byte to the same range.
inline constexpr std::int8_t formantShiftStepsLimit = 24;

// The length a message needs for the byte at `offset` to be applied.
constexpr std::size_t lengthReaching(std::size_t offset) { return offset + 1; }

// Bytes 1..4 are read only under the custom pitch and the effect chain ids; they also need a
// message of at least customPitchAt + customPitchBytes bytes.
constexpr bool carriesCustomPitch(std::uint8_t effectId) {
    return effectId == toByte(EffectId::CustomPitch) || effectId == toByte(EffectId::EffectChain);
}

inline constexpr std::uint8_t injectGainMaxByte = 100;
// Steps per unit of full scale: the decoder divides the byte by these (exact for 100 -> 1.0).
inline constexpr float injectGainStepsPerUnit = 100.0f;
inline constexpr float gateThresholdStepsPerUnit = 1000.0f;
inline constexpr float injectGainPerStep = 1.0f / injectGainStepsPerUnit;
inline constexpr float gateThresholdPerStep = 1.0f / gateThresholdStepsPerUnit;
inline constexpr float toneGainDbPerStep = 0.5f;

// A flag byte is on for any non-zero value; these are what a builder writes.
inline constexpr std::uint8_t flagOff = 0;
inline constexpr std::uint8_t flagOn = 1;

static_assert(slotEffectIdsAt + slotCount == dryMixAt, "one id byte per chain slot");
static_assert(extensionMarkerAt == messageBytes && formantShiftAt + 1 == extendedMessageBytes,
              "the extension follows the plain message");

}  // namespace wire::settings
