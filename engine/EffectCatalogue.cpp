// The voice effect stage: the fourteen effects and the four-slot chain. Each effect reads the
// input buffer, writes the output buffer and reports whether it produced output and how many
// frames. All state lives in the engine record and persists from block to block; switching
// effects resets nothing.
#include "MinimalAPO.h"


#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

using wire::EffectId;

constexpr float sweepLowSemitones = -4.0f;
constexpr float sweepHighSemitones = 13.0f;
constexpr float toggleLowBound = -3.0f;
constexpr float toggleHighBound = 4.0f;
constexpr INT32 toggleHighSemitones = 6;
constexpr INT32 toggleLowSemitones = -3;
constexpr INT32 echoDelayFrames = 6000;

// Copies samples between the two buffers, which may be one and the same (in-place hosts).
void copySamples(float* destination, const float* source, std::size_t count) {
    if (destination != source && count > 0) std::memmove(destination, source, count * sizeof(float));
}

struct PitchValue {
    bool whole;  // the integer form of setPitchSemiTones
    int semitones;
    double fractionalSemitones;
};

constexpr PitchValue wholePitch(int semitones) { return {true, semitones, 0.0}; }
constexpr PitchValue fractionalPitch(double semitones) { return {false, 0, semitones}; }

// One shifter call per block: pitch, all N frames in, at most F frames out. Returns false
// when the shifter threw (it refuses input it was never configured for, and may fail to grow
// its queues); the caller then reports no output so the block passes through.
bool runPitchShifter(soundtouch::SoundTouch& shifter, PitchValue pitch, const float* in, UINT32 inFrames,
                     float* out, UINT32 outFrames, UINT32& produced) noexcept {
    try {
        if (pitch.whole) {
            shifter.setPitchSemiTones(pitch.semitones);
        } else {
            shifter.setPitchSemiTones(pitch.fractionalSemitones);
        }
        shifter.putSamples(in, inFrames);
        produced = shifter.receiveSamples(out, outFrames);
        return true;
    } catch (...) {
        return false;
    }
}

// Steps a sweep once; the step takes the size d only when the pitch passes a limit.
void advanceSweep(float& pitch, float& step, float stepSize) {
    pitch += step;
    if (pitch < sweepLowSemitones) {
        pitch = sweepLowSemitones;
        step = stepSize;
    } else if (pitch > sweepHighSemitones) {
        pitch = sweepHighSemitones;
        step = -stepSize;
    }
}

float sweepStepSize(UINT8 id) {
    switch (static_cast<EffectId>(id)) {
    case EffectId::SlowPitchSweep: return 0.01f;
    case EffectId::FastPitchSweep: return 0.3f;
    default: return 0.1f;
    }
}

// The one place that rules on the custom pitch: held to the engine's limit, NaN taken as no shift.
double usableCustomPitch(float semitones) {
    constexpr float limit = MinimalAPO::customPitchLimitSemitones;
    if (std::isnan(semitones)) return 0.0;
    return static_cast<double>(std::clamp(semitones, -limit, limit));
}

int fixedPitchSemitones(UINT8 id) {
    switch (static_cast<EffectId>(id)) {
    case EffectId::PitchDown3: return -3;
    case EffectId::PitchUp4: return 4;
    case EffectId::PitchUp8: return 8;
    default: return 12;
    }
}

}  // namespace

// audio thread
void MinimalAPO::applyEffect(int slot, UINT8 id, BlockState& block) {
    if (static_cast<EffectId>(id) == EffectId::EffectChain) {
        // Only the stage entry names the chain; the chain passes over a slot holding 20.
        bool anyRan = false;
        UINT32 lastProduced = 0;
        const std::size_t channels = channelCount;
        for (int s = 0; s < slotCount; ++s) {
            const UINT8 slotId = slotEffectIds[s].load(std::memory_order_relaxed);
            if (!wire::isSlotEffect(slotId)) continue;
            applyEffect(s, slotId, block);
            if (!block.produced) {
                // The slot could not run for this format: the last result stays in force. A
                // shifter that threw may have written part of the output, so restore it from the
                // input, which holds the previous slot's result (or the block itself).
                if (anyRan) {
                    copySamples(block.output, block.input, std::size_t{lastProduced} * channels);
                }
                continue;
            }
            anyRan = true;
            lastProduced = block.producedFrames;
            block.inputConnection->u32ValidFrameCount = lastProduced;
            if (s < slotCount - 1) copySamples(block.input, block.output, std::size_t{lastProduced} * channels);
        }
        block.produced = anyRan;
        if (anyRan) block.producedFrames = lastProduced;
        return;
    }

    block.produced = false;
    if (!wire::isSlotEffect(id) || slot < 0 || slot >= slotCount) return;

    const UINT32 frames = block.frames;                                 // F
    const UINT32 inFrames = block.inputConnection->u32ValidFrameCount;  // N
    const std::size_t channels = channelCount;
    const std::size_t inSamples = std::size_t{inFrames} * channels;
    const float* in = block.input;
    float* out = block.output;

    // A shifter is fed only once initFormat has configured it for a format it accepts; before
    // that it throws on input, and after a refused format its configuration no longer matches.
    const bool shiftersReady = formatReady && formatSupported(sampleRate, channelCount);
    auto shift = [&](PitchValue pitch) {
        UINT32 produced = 0;
        if (!shiftersReady) return;
        if (!runPitchShifter(pitchShifters[slot], pitch, in, inFrames, out, frames, produced)) return;
        block.producedFrames = produced;
        block.produced = true;
    };

    switch (static_cast<EffectId>(id)) {
    case EffectId::RingModulation: {
        // Below 25 Hz the table is empty: pass the voice through rather than read outside it.
        if (sineTable == nullptr || sineTableLength <= 0) return;
        INT32 phase = sinePhase[slot];
        if (phase < 0 || phase >= sineTableLength) phase = 0;
        for (std::size_t i = 0; i < inFrames; ++i) {
            const float t = sineTable[phase];
            if (++phase >= sineTableLength) phase = 0;
            for (std::size_t c = 0; c < channels; ++c) out[i * channels + c] = t * in[i * channels + c];
        }
        sinePhase[slot] = phase;
        break;
    }
    case EffectId::PitchDown3:
    case EffectId::PitchUp4:
    case EffectId::PitchUp8:
    case EffectId::PitchUp12:
        shift(wholePitch(fixedPitchSemitones(id)));
        return;
    case EffectId::ReverseChunks: {
        if (reverseRecord == nullptr || reversePlay == nullptr || reverseLength <= 0) return;
        const INT32 length = reverseLength;
        INT32 recordPos = reverseRecordPos[slot];
        INT32 playPos = reversePlayPos[slot];
        if (recordPos < 0 || recordPos >= length || playPos < 0 || playPos >= length) {
            recordPos = 0;
            playPos = length - 1;
        }
        // Linear fades over one block at both ends of the chunk.
        const std::int64_t fade = static_cast<std::int64_t>(inSamples);
        const float fadeSamples = static_cast<float>(inSamples);
        for (std::size_t k = 0; k < inSamples; ++k) {
            float gain = 1.0f;
            if (recordPos < fade) {
                gain = static_cast<float>(recordPos) / fadeSamples;
            } else if (recordPos > length - fade) {
                gain = static_cast<float>(length - recordPos) / fadeSamples;
            }
            reverseRecord[recordPos] = in[k] * gain;
            out[k] = reversePlay[playPos];
            ++recordPos;
            if (--playPos < 0) {
                // The chunk just recorded is played next.
                recordPos = 0;
                playPos = length - 1;
                float* played = reversePlay;
                reversePlay = reverseRecord;
                reverseRecord = played;
            }
        }
        reverseRecordPos[slot] = recordPos;
        reversePlayPos[slot] = playPos;
        break;
    }
    case EffectId::PitchSweep:
    case EffectId::SlowPitchSweep:
    case EffectId::FastPitchSweep:
        advanceSweep(sweepPitch[slot], sweepStep[slot], sweepStepSize(id));
        shift(fractionalPitch(static_cast<double>(sweepPitch[slot])));
        return;
    case EffectId::AlternatingPitch: {
        sweepPitch[slot] += sweepStep[slot];
        if (sweepPitch[slot] < toggleLowBound) {
            sweepStep[slot] = 1.0f;
            togglePitch[slot] = toggleHighSemitones;
        } else if (sweepPitch[slot] > toggleHighBound) {
            togglePitch[slot] = toggleLowSemitones;
            sweepStep[slot] = -1.0f;
        }
        shift(wholePitch(togglePitch[slot]));
        if (block.produced && block.producedFrames < frames) {
            // The unshifted voice fills the frames the shifter could not deliver.
            const std::size_t from = std::size_t{block.producedFrames} * channels;
            copySamples(out + from, in + from, std::size_t{frames} * channels - from);
            block.producedFrames = frames;
        }
        return;
    }
    case EffectId::CustomPitch:
        shift(fractionalPitch(usableCustomPitch(customPitch.load(std::memory_order_relaxed))));
        return;
    case EffectId::FixedEcho: {
        if (echoLine == nullptr || echoLineLength <= 0) return;
        const std::ptrdiff_t length = echoLineLength;
        std::ptrdiff_t w = echoPos[slot];
        if (w < 0 || w >= length) w = 0;
        // A line shorter than the echo (rates under 6000 Hz) wraps as often as it takes, so the
        // read position always lies inside it.
        std::ptrdiff_t r = (w - std::ptrdiff_t{echoDelayFrames} * static_cast<std::ptrdiff_t>(channels)) % length;
        if (r < 0) r += length;
        for (std::size_t k = 0; k < inSamples; ++k) {
            if (w >= length) w = 0;
            if (r >= length) r = 0;
            const float x = 0.5f * in[k];
            echoLine[w] = x;
            out[k] = x + echoLine[r];
            ++w;
            ++r;
        }
        echoPos[slot] = static_cast<INT32>(w);
        break;
    }
    case EffectId::HalfWaveRectifier:
        for (std::size_t k = 0; k < inSamples; ++k) out[k] = in[k] > 0.0f ? in[k] : 0.0f;
        break;
    case EffectId::Mute:
        for (std::size_t k = 0; k < inSamples; ++k) out[k] = 0.0f;
        break;
    default:
        return;
    }
    // The sample-by-sample effects produce exactly the frames they were given.
    block.producedFrames = inFrames;
    block.produced = true;
}
