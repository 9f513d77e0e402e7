#include "MinimalAPO.h"

#include <AudioExchange.h>
#include <DelayModes.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "FloatGuard.h"

// audio thread
void MinimalAPO::APOProcess(UINT32 /*u32NumInputConnections*/, APO_CONNECTION_PROPERTY** ppInputConnections,
                            UINT32 /*u32NumOutputConnections*/, APO_CONNECTION_PROPERTY** ppOutputConnections) {
    FloatGuard floatGuard;
    takeNoiseResetRequest();
    outputAudibleFrames = 0;

    APO_CONNECTION_PROPERTY* inConnection = ppInputConnections[0];
    effectFrames.store(inConnection->u32ValidFrameCount, std::memory_order_relaxed);
    APO_CONNECTION_PROPERTY* outConnection = ppOutputConnections[0];
    if (inConnection->u32BufferFlags == BUFFER_SILENT) {
        outConnection->u32ValidFrameCount = inConnection->u32ValidFrameCount;
        outConnection->u32BufferFlags = inConnection->u32BufferFlags;
        return;
    }
    if (inConnection->u32BufferFlags != BUFFER_VALID) return;

    BlockState block;
    block.inputConnection = inConnection;
    block.outputConnection = outConnection;
    block.input = reinterpret_cast<float*>(inConnection->pBuffer);
    block.output = reinterpret_cast<float*>(outConnection->pBuffer);
    block.frames = inConnection->u32ValidFrameCount;

    // Until a usable format has been set up, blocks are copied through as with processing off.
    if (engineEnabled.load(std::memory_order_relaxed) == 0 || !formatReady) {
        passThrough(block);
        return;
    }

    try {
        denoiseStage(block);
        keepDry(block);
        injectEarlyStage(block);
        gateStage(block);
        effectStage(block);
        delayStage(block);
        exchangeStage(block);
        fillStage(block);
        injectLateStage(block);
        writeOutputRecord(block);
        bassTrebleStage(block);
        dryBlend(block);
    } catch (...) {
        // Nothing the stages call is expected to throw with a usable format; the host must
        // never see it if something does. The output record keeps what was set so far.
    }
}

// audio thread. A reset requested by the settings decoder lands here, between two blocks.
void MinimalAPO::takeNoiseResetRequest() {
    if (nsResetRequest.load(std::memory_order_relaxed) != 0 &&
        nsResetRequest.exchange(0, std::memory_order_relaxed) != 0) {
        nsInputCount = 0;
        nsOutputCount = 0;
    }
}

// audio thread
void MinimalAPO::passThrough(BlockState& block) {
    copySamples(block.output, block.input, blockSamples(block));
    outputAudibleFrames = block.frames;
    block.outputConnection->u32ValidFrameCount = block.frames;
    block.outputConnection->u32BufferFlags = block.inputConnection->u32BufferFlags;
}

std::size_t MinimalAPO::blockSamples(const BlockState& block) const { return std::size_t{block.frames} * channelCount; }

// audio thread
void MinimalAPO::denoiseStage(BlockState& block) {
    if (noiseSuppression.load(std::memory_order_relaxed) != 0 && (channelCount == 1 || channelCount == 2))
        denoiseBlock(block.input, block.frames);
}

// audio thread. dryBuffer holds 10240 samples; a longer block has only its head blended back.
void MinimalAPO::keepDry(BlockState& block) {
    if (dryMix.load(std::memory_order_relaxed) == 0) return;
    block.drySamples = std::min<std::size_t>(blockSamples(block), dryCapacitySamples);
    copySamples(dryBuffer, block.input, block.drySamples);
}

// audio thread
void MinimalAPO::injectEarlyStage(BlockState& block) {
    block.injectEarly = injectBeforeEffect.load(std::memory_order_relaxed) != 0;
    if (block.injectEarly) injectionMix(block.input, block.frames, block.frames, block.frames);
}

// audio thread. Silences the block once the first channel has stayed below the threshold for
// more than ten blocks in a row.
void MinimalAPO::gateStage(BlockState& block) {
    const float threshold = gateThreshold.load(std::memory_order_relaxed);
    if (!(threshold > 0.0f)) return;
    float peak = 0.0f;
    for (UINT32 i = 0; i < block.frames; ++i)
        peak = std::max(peak, std::abs(block.input[std::size_t{i} * channelCount]));
    if (threshold > peak) {
        ++gateQuietBlocks;
        if (gateQuietBlocks > 10) std::fill_n(block.input, blockSamples(block), 0.0f);
    } else {
        gateQuietBlocks = 0;
    }
}

// audio thread. Ids 128 to 255 count as negative and select no effect.
void MinimalAPO::effectStage(BlockState& block) {
    const UINT8 effect = effectId.load(std::memory_order_relaxed);
    const bool formants = formantStage(effect, block);
    if (static_cast<INT8>(effect) > 0) applyEffect(0, effect, block);
    if (formants && !block.produced) {
        // The formant stage's result is the block's, in the frames it produced.
        block.producedFrames = block.inputConnection->u32ValidFrameCount;
        copySamples(block.output, block.input, std::size_t{block.producedFrames} * channelCount);
        block.produced = true;
    }
    effectFrames.store(block.produced ? block.producedFrames : block.frames, std::memory_order_relaxed);
}

// audio thread
void MinimalAPO::exchangeStage(BlockState& block) {
    if (audioExchange.load(std::memory_order_relaxed) != 0) exchangeAudio(*this, block);
}

// audio thread. A block no stage produced is its own result.
void MinimalAPO::fillStage(BlockState& block) {
    if (block.produced) return;
    copySamples(block.output, block.input, blockSamples(block));
    block.producedFrames = block.frames;
}

// audio thread. Mixes over the input record's count, which the chain may have changed. The
// frames after those holding a result (a pitch shifter still filling hands back fewer than the
// block) still hold the host's old buffer: the injected sound goes over silence there.
void MinimalAPO::injectLateStage(BlockState& block) {
    if (block.injectEarly) return;
    const UINT32 mixFrames = block.inputConnection->u32ValidFrameCount;
    const UINT32 resultFrames = std::max(block.producedFrames, block.heldFrames);
    if (injectionMix(block.output, mixFrames, block.frames, resultFrames)) block.producedFrames = mixFrames;
}

// audio thread
void MinimalAPO::writeOutputRecord(BlockState& block) {
    block.outputConnection->u32ValidFrameCount = block.producedFrames;
    outputAudibleFrames = std::max(block.producedFrames, block.heldFrames);
    block.outputConnection->u32BufferFlags = block.inputConnection->u32BufferFlags;
}

// audio thread
void MinimalAPO::dryBlend(BlockState& block) {
    for (std::size_t k = 0; k < block.drySamples; ++k) block.output[k] = (block.output[k] + dryBuffer[k]) * 0.5f;
}

// audio thread. Mixes mixFrames frames of the injected mono store into target and consumes one
// block (4 x blockFrames bytes). Target frames from validFrames on are cleared first, and only
// when the mix takes place. Answers whether it mixed.
bool MinimalAPO::injectionMix(float* target, UINT32 mixFrames, UINT32 blockFrames, UINT32 validFrames) {
    if (TryEnterCriticalSection(&injectLock) == FALSE) return false;

    const float gain = injectGain.load(std::memory_order_relaxed);
    const std::uint64_t blockBytes = std::uint64_t{blockFrames} * sizeof(float);
    bool mixed = false;
    if (injectFill > 0 && gain > 0.0f && static_cast<std::uint64_t>(injectFill) >= blockBytes) {
        const UINT32 n = std::min(mixFrames, blockFrames);
        if (validFrames < n) {
            std::fill(target + std::size_t{validFrames} * channelCount, target + std::size_t{n} * channelCount, 0.0f);
        }
        for (UINT32 i = 0; i < n; ++i) {
            float stored;
            std::memcpy(&stored, injectBuffer + std::size_t{i} * sizeof(float), sizeof(float));
            const float s = stored * gain;
            // The store holds whatever the control application sent; a NaN would pass the clamp.
            if (std::isnan(s)) continue;
            float* frame = target + std::size_t{i} * channelCount;
            for (UINT32 c = 0; c < channelCount; ++c) frame[c] = std::clamp(frame[c] + s, -1.0f, 1.0f);
        }
        const auto remaining = static_cast<INT32>(static_cast<std::uint64_t>(injectFill) - blockBytes);
        if (remaining > 0) std::memmove(injectBuffer, injectBuffer + blockBytes, static_cast<std::size_t>(remaining));
        injectFill = remaining;
        mixed = true;
    }

    LeaveCriticalSection(&injectLock);
    return mixed;
}

// audio thread
void MinimalAPO::delayStage(BlockState& block) {
    const INT32 mode = delayMode.load(std::memory_order_relaxed);
    if (mode <= 0 || delayLength <= 0) return;
    if (block.produced) {
        copySamples(block.input, block.output, std::size_t{block.producedFrames} * channelCount);
    } else {
        copySamples(block.output, block.input, std::size_t{block.frames} * channelCount);
        block.producedFrames = block.frames;
        block.produced = true;
    }

    INT32 ring = 0;
    switch (static_cast<wire::DelayMode>(mode)) {
        case wire::DelayMode::ShortEcho: ring = delayLength >> 2; break;
        case wire::DelayMode::LongEcho: ring = delayLength; break;
        case wire::DelayMode::Comb: ring = 400 * static_cast<INT32>(channelCount); break;
        case wire::DelayMode::ReverseEcho: ring = 2 * delayLength; break;
        default: return;
    }
    // The line holds sampleRate samples whatever the channel count, so the long rings of many
    // channels (or the comb at very low rates) are shortened to the line instead of running past it.
    ring = std::clamp(ring, INT32{1}, static_cast<INT32>(sampleRate));

    float* in = block.input;
    float* out = block.output;
    const std::size_t samples = std::size_t{block.producedFrames} * channelCount;
    switch (static_cast<wire::DelayMode>(mode)) {
        case wire::DelayMode::ShortEcho:
        case wire::DelayMode::LongEcho: {
            const float feed = mode == static_cast<INT32>(wire::DelayMode::ShortEcho) ? 0.5f : 0.25f;
            for (std::size_t k = 0; k < samples; ++k) {
                if (delayPos >= ring) delayPos = 0;
                out[k] += delayBuffer[delayPos];
                delayBuffer[delayPos] = feed * in[k];
                ++delayPos;
            }
            break;
        }
        case wire::DelayMode::Comb:
            for (std::size_t k = 0; k < samples; ++k) {
                if (delayPos >= ring) delayPos = 0;
                const float x = in[k];
                out[k] = (x + delayBuffer[delayPos]) * 0.5f;
                delayBuffer[delayPos] = x;
                ++delayPos;
            }
            break;
        case wire::DelayMode::ReverseEcho:
            for (std::size_t k = 0; k < samples; ++k) {
                if (delayPos >= ring) delayPos = 0;
                // The backward index survives a format change; one beyond the new ring restarts it.
                if (delayBackPos < 0 || delayBackPos >= ring) delayBackPos = ring - 1;
                out[k] += delayBuffer[delayBackPos];
                delayBuffer[delayPos] = 0.5f * in[k];
                ++delayPos;
                --delayBackPos;
            }
            break;
        default: break;
    }
}

// audio thread
void MinimalAPO::bassTrebleStage(BlockState& block) {
    const float bass = bassGain.load(std::memory_order_relaxed);
    const float treble = trebleGain.load(std::memory_order_relaxed);
    // A NaN gain compares unequal to 0 and so switches the stage on, as any non-zero gain does.
    const bool on = !(bass == 0.0f) || !(treble == 0.0f);
    const UINT32 frames = block.producedFrames;
    if (!on || channelCount > 2 || frames == 0) return;

    if (channelCount == 1) {
        bassTrebleLeft.process(bassTrebleLeft.channelState, block.output, block.output, frames);
        return;
    }
    if (frames >= splitCapacityFrames) return;
    for (UINT32 i = 0; i < frames; ++i) {
        splitLeft[i] = block.output[2 * std::size_t{i}];
        splitRight[i] = block.output[2 * std::size_t{i} + 1];
    }
    bassTrebleLeft.process(bassTrebleLeft.channelState, splitLeft, splitLeft, frames);
    bassTrebleRight.process(bassTrebleRight.channelState, splitRight, splitRight, frames);
    for (UINT32 i = 0; i < frames; ++i) {
        block.output[2 * std::size_t{i}] = splitLeft[i];
        block.output[2 * std::size_t{i} + 1] = splitRight[i];
    }
}
