// The voice effect stage: the fourteen effects and the four-slot chain. Each effect reads the
// input buffer, writes the output buffer and reports whether it produced output and how many
// frames. All state lives in the engine record and persists from block to block; switching
// effects resets nothing.
#include "MinimalAPO.h"

#include "ShifterSetup.h"

#include <SettingsLayout.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {

using wire::EffectId;

constexpr float sweepLowSemitones = -4.0f;
constexpr float sweepHighSemitones = 13.0f;
constexpr float toggleLowBound = -3.0f;
constexpr float toggleHighBound = 4.0f;
constexpr INT32 toggleHighSemitones = 6;
constexpr INT32 toggleLowSemitones = -3;
constexpr INT32 echoDelayFrames = 6000;

struct PitchValue {
    bool whole;  // the integer form of setPitchSemiTones
    int semitones;
    double fractionalSemitones;
};

constexpr PitchValue wholePitch(int semitones) { return {true, semitones, 0.0}; }
constexpr PitchValue fractionalPitch(double semitones) { return {false, 0, semitones}; }
constexpr double semitonesOf(PitchValue pitch) {
    return pitch.whole ? static_cast<double>(pitch.semitones) : pitch.fractionalSemitones;
}

// A shifter whose pitch moves hands back more or less than it was given at each move: between
// deep downward shifts, more each time. The stage takes at most a block per block, so without a
// bound that surplus would be delay for ever and its queue would keep growing. Measured in units
// of one sequence plus one block (-60 to +60, 8 to 192 kHz, blocks of 32 to 4096 frames), a
// steady pitch leaves under 1.7 units waiting after its block and the sweeps under 5.2, so the
// limits leave them untouched; only where a shifter gains frames at a steady rate (+60 at
// 44.1 kHz, the fast sweep at 96 kHz, both in 32-frame blocks) is the surplus cut, after 14 s.
constexpr UINT32 stillBacklogUnits = 3;
constexpr UINT32 movingBacklogUnits = 8;

UINT32 backlogUnitFrames(const MinimalAPO& engine, UINT32 blockFrames) {
    const UINT32 sequenceFrames = static_cast<UINT32>(std::uint64_t{engine.sampleRate} * shifterSequenceMs / 1000u);
    return sequenceFrames + std::max(blockFrames, engine.maxFrameCount);
}

// Drops the oldest `dropFrames` waiting in the shifter. The block's last frames fade into those
// that follow the gap, so the next block carries on from where the fade ends without a click.
void dropBacklog(soundtouch::SoundTouch& shifter, float* out, UINT32 produced, UINT32 dropFrames, UINT32 channels,
                 float* fade) {
    const UINT32 fadeFrames = std::min({MinimalAPO::backlogFadeFrames, produced, dropFrames});
    shifter.receiveSamples(dropFrames - fadeFrames);
    const UINT32 got = shifter.receiveSamples(fade, fadeFrames);
    float* tail = out + std::size_t{produced - fadeFrames} * channels;
    for (UINT32 i = 0; i < got; ++i) {
        const float w = (static_cast<float>(i) + 0.5f) / static_cast<float>(fadeFrames);
        for (std::size_t c = 0; c < channels; ++c) {
            float& y = tail[std::size_t{i} * channels + c];
            y += w * (fade[std::size_t{i} * channels + c] - y);
        }
    }
}

// Once the pitch holds still the surplus goes down to one unit, about what a steady pitch
// leaves; while it moves only beyond the moving limit, which the sweeps stay under.
void boundBacklog(MinimalAPO& engine, int slot, PitchValue pitch, BlockState& block, UINT32 produced) {
    const double semitones = semitonesOf(pitch);
    const bool still = semitones == engine.shifterPitch[slot];
    engine.shifterPitch[slot] = semitones;
    soundtouch::SoundTouch& shifter = engine.pitchShifters[slot];
    const UINT32 unit = backlogUnitFrames(engine, block.frames);
    const UINT32 waiting = shifter.numSamples();
    if (waiting <= std::uint64_t{unit} * (still ? stillBacklogUnits : movingBacklogUnits)) return;
    dropBacklog(shifter, block.output, produced, waiting - unit, engine.channelCount, engine.backlogFade);
}

// One shifter call per block: pitch, every input frame in, at most the block's frame count out. Returns false
// when the shifter threw (it refuses input it was never configured for, and may fail to grow
// its queues); the caller then reports no output so the block passes through.
bool runPitchShifter(soundtouch::SoundTouch& shifter, PitchValue pitch, const float* in, UINT32 inFrames, float* out,
                     UINT32 outFrames, UINT32& produced) noexcept {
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

// The frames an effect reads: the input record's count, which the chain sets to the frames the
// previous slot produced.
UINT32 effectInputFrames(const BlockState& block) { return block.inputConnection->u32ValidFrameCount; }

// The sample-by-sample effects produce exactly the frames they were given.
void producedAsGiven(BlockState& block) {
    block.producedFrames = effectInputFrames(block);
    block.produced = true;
}

// A shifter is fed only once initFormat has configured it for a format it accepts; before
// that it throws on input, and after a refused format its configuration no longer matches.
void shiftPitch(MinimalAPO& engine, int slot, PitchValue pitch, BlockState& block) {
    if (!engine.formatReady || !MinimalAPO::formatSupported(engine.sampleRate, engine.channelCount)) return;
    UINT32 produced = 0;
    if (!runPitchShifter(engine.pitchShifters[slot], pitch, block.input, effectInputFrames(block), block.output,
                         block.frames, produced)) {
        return;
    }
    boundBacklog(engine, slot, pitch, block, produced);
    block.producedFrames = produced;
    block.produced = true;
}

void ringModulation(MinimalAPO& engine, int slot, BlockState& block) {
    // Below 25 Hz the table is empty: pass the voice through rather than read outside it.
    if (engine.sineTable == nullptr || engine.sineTableLength <= 0) return;
    const std::size_t channels = engine.channelCount;
    const UINT32 inFrames = effectInputFrames(block);
    INT32 phase = engine.sinePhase[slot];
    if (phase < 0 || phase >= engine.sineTableLength) phase = 0;
    for (std::size_t i = 0; i < inFrames; ++i) {
        const float t = engine.sineTable[phase];
        if (++phase >= engine.sineTableLength) phase = 0;
        for (std::size_t c = 0; c < channels; ++c) block.output[i * channels + c] = t * block.input[i * channels + c];
    }
    engine.sinePhase[slot] = phase;
    producedAsGiven(block);
}

void fixedPitch(MinimalAPO& engine, int slot, UINT8 id, BlockState& block) {
    shiftPitch(engine, slot, wholePitch(fixedPitchSemitones(id)), block);
}

void pitchSweep(MinimalAPO& engine, int slot, UINT8 id, BlockState& block) {
    advanceSweep(engine.sweepPitch[slot], engine.sweepStep[slot], sweepStepSize(id));
    shiftPitch(engine, slot, fractionalPitch(static_cast<double>(engine.sweepPitch[slot])), block);
}

// Steps the alternating pitch's counter once; the pitch switches at either bound.
void stepToggle(float& pitch, float& step, INT32& toggle) {
    pitch += step;
    if (pitch < toggleLowBound) {
        step = 1.0f;
        toggle = toggleHighSemitones;
    } else if (pitch > toggleHighBound) {
        toggle = toggleLowSemitones;
        step = -1.0f;
    }
}

void alternatingPitch(MinimalAPO& engine, int slot, BlockState& block) {
    stepToggle(engine.sweepPitch[slot], engine.sweepStep[slot], engine.togglePitch[slot]);
    shiftPitch(engine, slot, wholePitch(engine.togglePitch[slot]), block);
    // Behind the formant stage the block holds only the frames it produced.
    const UINT32 fillTo = engine.formantRunning ? effectInputFrames(block) : block.frames;
    if (block.produced && block.producedFrames < fillTo) {
        // The unshifted voice fills the frames the shifter could not deliver.
        const std::size_t channels = engine.channelCount;
        const std::size_t from = std::size_t{block.producedFrames} * channels;
        copySamples(block.output + from, block.input + from, std::size_t{fillTo} * channels - from);
        block.producedFrames = fillTo;
    }
}

void customPitchShift(MinimalAPO& engine, int slot, BlockState& block) {
    shiftPitch(engine, slot, fractionalPitch(usableCustomPitch(engine.customPitch.load(std::memory_order_relaxed))),
               block);
}

void reverseChunks(MinimalAPO& engine, int slot, BlockState& block) {
    if (engine.reverseRecord == nullptr || engine.reversePlay == nullptr || engine.reverseLength <= 0) return;
    const INT32 length = engine.reverseLength;
    const std::size_t inSamples = std::size_t{effectInputFrames(block)} * engine.channelCount;
    INT32 recordPos = engine.reverseRecordPos[slot];
    INT32 playPos = engine.reversePlayPos[slot];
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
        engine.reverseRecord[recordPos] = block.input[k] * gain;
        block.output[k] = engine.reversePlay[playPos];
        ++recordPos;
        if (--playPos < 0) {
            // The chunk just recorded is played next.
            recordPos = 0;
            playPos = length - 1;
            std::swap(engine.reverseRecord, engine.reversePlay);
        }
    }
    engine.reverseRecordPos[slot] = recordPos;
    engine.reversePlayPos[slot] = playPos;
    producedAsGiven(block);
}

void fixedEcho(MinimalAPO& engine, int slot, BlockState& block) {
    if (engine.echoLine == nullptr || engine.echoLineLength <= 0) return;
    const std::ptrdiff_t length = engine.echoLineLength;
    const std::size_t inSamples = std::size_t{effectInputFrames(block)} * engine.channelCount;
    std::ptrdiff_t w = engine.echoPos[slot];
    if (w < 0 || w >= length) w = 0;
    // A line shorter than the echo (rates under 6000 Hz) wraps as often as it takes, so the
    // read position lies inside it.
    std::ptrdiff_t r =
        (w - std::ptrdiff_t{echoDelayFrames} * static_cast<std::ptrdiff_t>(engine.channelCount)) % length;
    if (r < 0) r += length;
    for (std::size_t k = 0; k < inSamples; ++k) {
        if (w >= length) w = 0;
        if (r >= length) r = 0;
        const float x = 0.5f * block.input[k];
        engine.echoLine[w] = x;
        block.output[k] = x + engine.echoLine[r];
        ++w;
        ++r;
    }
    engine.echoPos[slot] = static_cast<INT32>(w);
    producedAsGiven(block);
}

void halfWaveRectifier(const MinimalAPO& engine, BlockState& block) {
    const std::size_t inSamples = std::size_t{effectInputFrames(block)} * engine.channelCount;
    for (std::size_t k = 0; k < inSamples; ++k) block.output[k] = block.input[k] > 0.0f ? block.input[k] : 0.0f;
    producedAsGiven(block);
}

void mute(const MinimalAPO& engine, BlockState& block) {
    const std::size_t inSamples = std::size_t{effectInputFrames(block)} * engine.channelCount;
    for (std::size_t k = 0; k < inSamples; ++k) block.output[k] = 0.0f;
    producedAsGiven(block);
}

// The four slots in order, each on the previous one's result. Only the stage entry names the
// chain; the chain passes over a slot holding 20.
void runChain(MinimalAPO& engine, BlockState& block) {
    bool anyRan = false;
    UINT32 lastProduced = 0;
    const std::size_t channels = engine.channelCount;
    for (int s = 0; s < MinimalAPO::slotCount; ++s) {
        const UINT8 slotId = engine.slotEffectIds[s].load(std::memory_order_relaxed);
        if (!wire::isSlotEffect(slotId)) continue;
        engine.applyEffect(s, slotId, block);
        if (!block.produced) {
            // The slot could not run for this format: the last result stays in force. A
            // shifter that threw may have written part of the output, so restore it from the
            // input, which holds the previous slot's result (or the block itself).
            if (anyRan) copySamples(block.output, block.input, std::size_t{lastProduced} * channels);
            continue;
        }
        anyRan = true;
        lastProduced = block.producedFrames;
        block.inputConnection->u32ValidFrameCount = lastProduced;
        if (s < MinimalAPO::slotCount - 1) copySamples(block.input, block.output, std::size_t{lastProduced} * channels);
    }
    block.produced = anyRan;
    if (anyRan) block.producedFrames = lastProduced;
}

bool shiftsPitch(UINT8 id) {
    const wire::EffectInfo* e = wire::findEffect(id);
    return e != nullptr && e->usesPitchShifter && wire::isSlotEffect(id);
}

bool effectShiftsPitch(const MinimalAPO& engine, UINT8 effect) {
    if (effect != wire::toByte(EffectId::EffectChain)) return shiftsPitch(effect);
    for (const auto& slot : engine.slotEffectIds) {
        if (shiftsPitch(slot.load(std::memory_order_relaxed))) return true;
    }
    return false;
}

// The shift one slot's effect is about to make in this block, its sweep stepped on a copy.
double plannedSemitones(const MinimalAPO& engine, int slot, UINT8 id) {
    float pitch = engine.sweepPitch[slot];
    float step = engine.sweepStep[slot];
    switch (static_cast<EffectId>(id)) {
        case EffectId::PitchDown3:
        case EffectId::PitchUp4:
        case EffectId::PitchUp8:
        case EffectId::PitchUp12: return fixedPitchSemitones(id);
        case EffectId::PitchSweep:
        case EffectId::SlowPitchSweep:
        case EffectId::FastPitchSweep: advanceSweep(pitch, step, sweepStepSize(id)); return pitch;
        case EffectId::AlternatingPitch: {
            INT32 toggle = engine.togglePitch[slot];
            stepToggle(pitch, step, toggle);
            return toggle;
        }
        case EffectId::CustomPitch: return usableCustomPitch(engine.customPitch.load(std::memory_order_relaxed));
        default: return 0.0;
    }
}

// The whole effect's shift: the chain's slots in series add up.
double plannedEffectSemitones(const MinimalAPO& engine, UINT8 effect) {
    if (effect != wire::toByte(EffectId::EffectChain))
        return shiftsPitch(effect) ? plannedSemitones(engine, 0, effect) : 0.0;
    double total = 0.0;
    for (int s = 0; s < MinimalAPO::slotCount; ++s) {
        const UINT8 id = engine.slotEffectIds[s].load(std::memory_order_relaxed);
        if (shiftsPitch(id)) total += plannedSemitones(engine, s, id);
    }
    return total;
}

}  // namespace

// audio thread. Ahead of the effect: reshapes the block's envelope so that the effect's pitch
// shift leaves it in place (keep formants) and the formant shift moves it. Answers whether it
// ran; its result is in the input buffer, in the frames the input record now counts.
bool MinimalAPO::formantStage(UINT8 effect, BlockState& block) {
    const bool keep = keepFormants.load(std::memory_order_relaxed) != 0 && effectShiftsPitch(*this, effect);
    const int steps = formantShiftSteps.load(std::memory_order_relaxed);
    if ((!keep && steps == 0) || formantCorrector.latencyFrames() == 0) {
        formantRunning = false;
        return false;
    }
    if (!formantRunning) {
        formantCorrector.restart();
        formantRunning = true;
    }
    const double semitones = (keep ? plannedEffectSemitones(*this, effect) : 0.0) -
                             steps * double{wire::settings::formantShiftSemitonesPerStep};
    const auto warp = static_cast<float>(std::exp2(semitones / 12.0));
    block.inputConnection->u32ValidFrameCount = formantCorrector.process(block.input, effectInputFrames(block), warp);
    return true;
}

// audio thread. One effect on the block, as slot `slot`: each family reads the input buffer,
// writes the output buffer and reports whether it produced output and how many frames.
void MinimalAPO::applyEffect(int slot, UINT8 id, BlockState& block) {
    const auto effect = static_cast<EffectId>(id);
    if (effect == EffectId::EffectChain) {
        runChain(*this, block);
        return;
    }
    block.produced = false;
    if (!wire::isSlotEffect(id) || slot < 0 || slot >= slotCount) return;

    switch (effect) {
        case EffectId::RingModulation: ringModulation(*this, slot, block); break;
        case EffectId::PitchDown3:
        case EffectId::PitchUp4:
        case EffectId::PitchUp8:
        case EffectId::PitchUp12: fixedPitch(*this, slot, id, block); break;
        case EffectId::ReverseChunks: reverseChunks(*this, slot, block); break;
        case EffectId::PitchSweep:
        case EffectId::SlowPitchSweep:
        case EffectId::FastPitchSweep: pitchSweep(*this, slot, id, block); break;
        case EffectId::AlternatingPitch: alternatingPitch(*this, slot, block); break;
        case EffectId::CustomPitch: customPitchShift(*this, slot, block); break;
        case EffectId::FixedEcho: fixedEcho(*this, slot, block); break;
        case EffectId::HalfWaveRectifier: halfWaveRectifier(*this, block); break;
        case EffectId::Mute: mute(*this, block); break;
        default: break;
    }
}
