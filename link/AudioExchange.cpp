/*
 * Sends the block's input samples down the write pipe, then tries to fill the block's output from
 * the replacement store. The two halves use separate guards, the pipe token and replaceLock, so a
 * failed send does not stop a replacement. Both work on one byte count, so a replacement is
 * exactly as long as the audio offered for sending.
 */
#include "AudioExchange.h"

#include "FrameKinds.h"
#include "LinkThread.h"
#include "WireProtocol.h"

#include <MinimalAPO.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

bool valid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

void countDropped(MinimalAPO& engine) { engine.exchangeFramesDropped.fetch_add(1, relaxed); }

// Never waits: a pipe the link thread holds, or one without room for what is still queued,
// costs the block its frame; a frame that only partly fits leaves its tail for the next block.
void sendBlock(MinimalAPO& engine, const float* samples, std::uint64_t payloadBytes) {
    if (!tryAcquireWritePipe(engine)) {
        countDropped(engine);
        return;
    }
    if (!valid(engine.writePipe.load(relaxed))) openWritePipe(engine, BusyPipe::skip);
    const HANDLE pipe = engine.writePipe.load(relaxed);
    if (valid(pipe)) {
        // An earlier tail still lies in sendFrame, so it must be out before the next frame is
        // built over it.
        if (!flushPendingSend(engine)) {
            // Still valid: the tail did not go out in full. Invalid: the write failed.
            if (valid(engine.writePipe.load(relaxed))) countDropped(engine);
        } else {
            // For example, 480 stereo frames give 3840 bytes and pass whole, while 1500 give 12000
            // and are cut to 10239.
            const std::size_t bytes = payloadBytes < wire::maxProcessedPayloadBytes
                                          ? static_cast<std::size_t>(payloadBytes)
                                          : wire::maxProcessedPayloadBytes;
            const std::size_t frameBytes = wire::buildProcessedAudioFrame(engine.sendFrame, samples, bytes);
            DWORD written = 0;
            if (!WriteFile(pipe, engine.sendFrame, static_cast<DWORD>(frameBytes), &written, nullptr)) {
                closeWritePipe(engine);
            } else if (written < frameBytes) {
                // If 1000 bytes of a 3843-byte frame went out, the next flush starts at 1000 with
                // 2843 left.
                engine.sendPendingAt = written;
                engine.sendPendingBytes = static_cast<UINT32>(frameBytes - written);
            }
        }
    }
    releaseWritePipe(engine);
}

}  // namespace

// audio thread
void exchangeAudio(MinimalAPO& engine, BlockState& block) {
    const UINT32 channels = engine.channelCount;
    UINT32 frames = 0;
    if (block.produced) {
        copySamples(block.input, block.output, std::size_t{block.producedFrames} * channels);
        frames = block.producedFrames;
    } else {
        frames = block.frames;
        block.producedFrames = block.frames;
    }

    const std::uint64_t bytes = std::uint64_t{frames} * channels * sizeof(float);
    if (bytes > 0) sendBlock(engine, block.input, bytes);

    if (TryEnterCriticalSection(&engine.replaceLock) == FALSE) return;
    // An empty store leaves the block with zero produced frames; a store holding less than the
    // block changes nothing and keeps its bytes.
    if (engine.replaceFill <= 0) {
        if (block.produced) block.heldFrames = block.producedFrames;
        block.producedFrames = 0;
    } else if (static_cast<std::uint64_t>(engine.replaceFill) >= bytes) {
        const auto taken = static_cast<std::size_t>(bytes);
        const auto remaining = static_cast<std::size_t>(engine.replaceFill) - taken;
        if (taken > 0) std::memcpy(block.output, engine.replaceBuffer, taken);
        // The ranges may overlap, hence memmove: with 5000 bytes stored and 3840 taken, 1160 move
        // to the front.
        if (remaining > 0) std::memmove(engine.replaceBuffer, engine.replaceBuffer + taken, remaining);
        engine.replaceFill = static_cast<INT32>(remaining);
        block.produced = true;
    }
    LeaveCriticalSection(&engine.replaceLock);
}
