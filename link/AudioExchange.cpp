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

void sendBlock(MinimalAPO& engine, const float* samples, std::uint64_t payloadBytes) {
    if (!tryAcquireWritePipe(engine)) return;
    if (!valid(engine.writePipe.load(relaxed))) openWritePipe(engine);
    const HANDLE pipe = engine.writePipe.load(relaxed);
    if (valid(pipe)) {
        const std::size_t bytes = payloadBytes < wire::maxProcessedPayloadBytes
                                      ? static_cast<std::size_t>(payloadBytes)
                                      : wire::maxProcessedPayloadBytes;
        const std::size_t frameBytes = wire::buildProcessedAudioFrame(engine.sendFrame, samples, bytes);
        DWORD written = 0;
        if (!WriteFile(pipe, engine.sendFrame, static_cast<DWORD>(frameBytes), &written, nullptr)) {
            CloseHandle(pipe);
            engine.writePipe.store(INVALID_HANDLE_VALUE, relaxed);
        }
    }
    releaseWritePipe(engine);
}

} // namespace

// audio thread
void exchangeAudio(MinimalAPO& engine, BlockState& block) {
    const UINT32 channels = engine.channelCount;
    UINT32 frames = 0;
    if (block.produced) {
        std::memmove(block.input, block.output, std::size_t{block.producedFrames} * channels * sizeof(float));
        frames = block.producedFrames;
    } else {
        frames = block.frames;
        block.producedFrames = block.frames;
    }

    const std::uint64_t bytes = std::uint64_t{frames} * channels * sizeof(float);
    if (bytes > 0) sendBlock(engine, block.input, bytes);

    if (TryEnterCriticalSection(&engine.replaceLock) == FALSE) return;
    if (engine.replaceFill <= 0) {
        block.producedFrames = 0;
    } else if (static_cast<std::uint64_t>(engine.replaceFill) >= bytes) {
        const auto taken = static_cast<std::size_t>(bytes);
        const auto remaining = static_cast<std::size_t>(engine.replaceFill) - taken;
        if (taken > 0) std::memcpy(block.output, engine.replaceBuffer, taken);
        if (remaining > 0) std::memmove(engine.replaceBuffer, engine.replaceBuffer + taken, remaining);
        engine.replaceFill = static_cast<INT32>(remaining);
        block.produced = true;
    }
    LeaveCriticalSection(&engine.replaceLock);
}
