// Cutting one read of the read pipe into frames, and building the two outgoing frames.
// Pure byte work: no engine, no platform calls. Any thread.
#pragma once

#include "FrameKinds.h"

#include <cstddef>
#include <cstdint>

namespace wire {

inline std::uint16_t readLength(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }

inline void writeLength(std::uint8_t* at, std::size_t length) {
    at[0] = static_cast<std::uint8_t>(length & 0xFF);
    at[1] = static_cast<std::uint8_t>((length >> 8) & 0xFF);
}

// Calls onFrame(body, length) for every whole frame of one read, in order. A frame that claims
// more bytes than the read still holds ends the walk (frames never span reads), and so do the
// one or two bytes after the last whole frame. A frame of length 0 has no body and is skipped.
// Reads of shortReadBytes or fewer carry no frame; the caller handles them before this.
template <typename OnFrame>
void forEachFrame(const std::uint8_t* data, std::size_t bytes, OnFrame&& onFrame) {
    std::size_t offset = 0;
    while (bytes - offset > shortReadBytes) {
        const std::size_t length = readLength(data + offset);
        const std::size_t body = offset + lengthFieldBytes;
        if (length > bytes - body) return;
        if (length > 0) onFrame(data + body, length);
        offset = body + length;
    }
}

// The 8-byte format frame: length 6, low 8 bits of the channel count and of the sample width,
// the sample rate as u32.
void buildFormatFrame(std::uint8_t (&frame)[formatFrameBytes], std::uint32_t channelCount, std::uint32_t bitsPerSample,
                      std::uint32_t sampleRate);

// Fills sendFrame (sendFrameBytes long) with a processed-audio frame of the first payloadBytes
// bytes of samples, cut to maxProcessedPayloadBytes. Returns the bytes to write in one go.
std::size_t buildProcessedAudioFrame(std::uint8_t* sendFrame, const void* samples, std::size_t payloadBytes);

}  // namespace wire
