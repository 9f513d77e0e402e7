/*
 * Serialises the two outgoing frames into caller-owned buffers, each opening with a little-endian
 * length that leaves out its own two bytes.
 */
#include "WireProtocol.h"

#include <cstring>

namespace wire {

void buildFormatFrame(std::uint8_t (&frame)[formatFrameBytes], std::uint32_t channelCount, std::uint32_t bitsPerSample,
                      std::uint32_t sampleRate) {
    writeLength(frame, formatFrameLength);
    frame[2] = static_cast<std::uint8_t>(channelCount & 0xFF);
    frame[3] = static_cast<std::uint8_t>(bitsPerSample & 0xFF);
    // Low byte first on any host: 48000 (0xBB80) goes out as 80 BB 00 00.
    for (std::size_t i = 0; i < 4; ++i) frame[4 + i] = static_cast<std::uint8_t>((sampleRate >> (8 * i)) & 0xFF);
}

std::size_t buildProcessedAudioFrame(std::uint8_t* sendFrame, const void* samples, std::size_t payloadBytes) {
    if (payloadBytes > maxProcessedPayloadBytes) payloadBytes = maxProcessedPayloadBytes;
    // The extra 1 counts the kind byte, so 480 payload bytes give length 481.
    writeLength(sendFrame, payloadBytes + 1);
    sendFrame[2] = kindProcessedAudio;
    // The guard lets samples be null when there is no payload; memcpy forbids null even for zero
    // bytes.
    if (payloadBytes > 0) std::memcpy(sendFrame + processedFrameHeaderBytes, samples, payloadBytes);
    return payloadBytes + processedFrameHeaderBytes;
}

}  // namespace wire
