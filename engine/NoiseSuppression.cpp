// The noise suppression stage, first in the block pipeline. The denoiser takes frames of exactly
// 480 samples per channel in the 16-bit value range, so host blocks of any size go through an
// accumulator (scaled input waiting for a whole frame) and a queue (denoised samples waiting for
// a whole block). Both are plain arrays inside the engine, compacted with one move each per block.
#include "MinimalAPO.h"

#include <rnnoise.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

constexpr int denoiserFrameFrames = 480;
constexpr float toPcmScale = 32768.0f;
constexpr float fromPcmScale = 1.0f / 32768.0f;

// A NaN from the host would stay in the denoiser's recurrent memory for the life of the
// engine (the states are never reset), so it enters as silence instead.
float toPcmRange(float sample) noexcept {
    const float scaled = sample * toPcmScale;
    if (std::isnan(scaled)) {
        return 0.0f;
    }
    return std::clamp(scaled, -32768.0f, 32767.0f);
}

void denoiseStereoFrame(DenoiseState* left, DenoiseState* right, float* out, const float* in) noexcept {
    float leftFrame[denoiserFrameFrames];
    float rightFrame[denoiserFrameFrames];
    for (int i = 0; i < denoiserFrameFrames; ++i) {
        leftFrame[i] = in[2 * i];
        rightFrame[i] = in[2 * i + 1];
    }
    rnnoise_process_frame(left, leftFrame, leftFrame);
    rnnoise_process_frame(right, rightFrame, rightFrame);
    for (int i = 0; i < denoiserFrameFrames; ++i) {
        out[2 * i] = leftFrame[i];
        out[2 * i + 1] = rightFrame[i];
    }
}

// One state made and published; a state another caller published first is kept. False when
// there is none.
bool prepareState(std::atomic<DenoiseState*>& state) noexcept {
    if (state.load(std::memory_order_acquire) != nullptr) return true;
    DenoiseState* made = rnnoise_create(nullptr);
    if (made == nullptr) return false;
    DenoiseState* expected = nullptr;
    if (!state.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) rnnoise_destroy(made);
    return true;
}

}  // namespace

void MinimalAPO::prepareDenoiser() noexcept {
    // The right one first: the audio thread takes the left one's presence as both made.
    if (prepareState(nsStateRight)) prepareState(nsStateLeft);
}

// audio thread
void MinimalAPO::denoiseBlock(float* buffer, UINT32 frameCount) {
    const UINT32 channels = channelCount;
    if (channels != 1 && channels != 2) {
        return;
    }
    DenoiseState* const left = nsStateLeft.load(std::memory_order_acquire);
    if (left == nullptr) return;
    DenoiseState* const right = nsStateRight.load(std::memory_order_relaxed);
    // 64-bit so that no host frame count can wrap the sample count.
    const std::uint64_t blockSamples = std::uint64_t{frameCount} * channels;
    const int frameSamples = denoiserFrameFrames * static_cast<int>(channels);
    constexpr int capacity = static_cast<int>(nsCapacitySamples);
    int inputCount = nsInputCount;
    int outputCount = nsOutputCount;

    if (blockSamples <= static_cast<std::uint64_t>(capacity - inputCount)) {
        float* accumulator = nsInputBuffer + inputCount;
        const int count = static_cast<int>(blockSamples);
        for (int i = 0; i < count; ++i) {
            accumulator[i] = toPcmRange(buffer[i]);
        }
        inputCount += count;
    }

    // Only as many frames are denoised as the queue has room for; the rest waits in the
    // accumulator for a later block. Block sizes beyond the supported bounds thus cost
    // continuity (unfitting blocks pass through), never memory outside the two arrays.
    int readPos = 0;
    while (inputCount - readPos >= frameSamples && capacity - outputCount >= frameSamples) {
        const float* in = nsInputBuffer + readPos;
        float* out = nsOutputBuffer + outputCount;
        if (channels == 1) {
            rnnoise_process_frame(left, out, in);
        } else {
            denoiseStereoFrame(left, right, out, in);
        }
        readPos += frameSamples;
        outputCount += frameSamples;
    }
    inputCount -= readPos;
    if (readPos > 0 && inputCount > 0) {
        std::memmove(nsInputBuffer, nsInputBuffer + readPos, static_cast<std::size_t>(inputCount) * sizeof(float));
    }

    if (static_cast<std::uint64_t>(outputCount) >= blockSamples) {
        const int count = static_cast<int>(blockSamples);
        for (int i = 0; i < count; ++i) {
            buffer[i] = nsOutputBuffer[i] * fromPcmScale;
        }
        outputCount -= count;
        if (count > 0 && outputCount > 0) {
            std::memmove(nsOutputBuffer, nsOutputBuffer + count, static_cast<std::size_t>(outputCount) * sizeof(float));
        }
    }

    nsInputCount = inputCount;
    nsOutputCount = outputCount;
}
