/*
 * Builds the frames that go to the plug-in and cuts the byte stream that comes back. Audio and
 * format frames are put together byte by byte, low byte first, so their layout does not depend on
 * the machine's byte order. On the way in, feed appends to one buffer and next moves an offset
 * through it a frame at a time, so a caller drains next until it returns false.
 */
#include "transport/LinkFrames.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace control {

namespace {

// The length must fit 16 bits, as higher ones are lost. 480 samples and the kind byte make 1921,
// or 0x0781, sent as 81 07.
void putLength(Bytes& frame, std::size_t length) {
    frame.push_back(static_cast<std::uint8_t>(length & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(length >> 8));
}

void putFloat(Bytes& frame, float value) {
    std::uint32_t bits = 0;
    // Copies the bit pattern, not the number: 1.0 is 0x3F800000 and goes out as 00 00 80 3F.
    std::memcpy(&bits, &value, 4);
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

float getFloat(const std::uint8_t* p) {
    const std::uint32_t bits =
        std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
    float value = 0.0f;
    std::memcpy(&value, &bits, 4);
    return value;
}

}  // namespace

Bytes settingsFrame(const Settings& settings) {
    const SettingsMessage message = encodeSettings(settings);
    Bytes frame(wire::lengthFieldBytes + message.size());
    frame[0] = static_cast<std::uint8_t>(message.size() & 0xFF);
    frame[1] = static_cast<std::uint8_t>(message.size() >> 8);
    std::copy(message.begin(), message.end(), frame.begin() + wire::lengthFieldBytes);
    return frame;
}

void padToOneRead(Bytes& write) {
    // Refused because the resize below would otherwise cut off the end of the last frame.
    if (write.size() > wire::readBufferBytes) throw std::logic_error("a write to the plug-in exceeds one read");
    write.resize(wire::readBufferBytes, 0);
}

Bytes audioFrame(std::uint8_t kind, std::span<const float> samples) {
    if (samples.size() > audioFrameSamples) throw std::logic_error("audio frame too long");
    Bytes frame;
    frame.reserve(wire::processedFrameHeaderBytes + samples.size() * 4);
    putLength(frame, 1 + samples.size() * 4);
    frame.push_back(kind);
    for (float s : samples) putFloat(frame, s);
    return frame;
}

// Stereo, 32 bits at 48000 Hz becomes 06 00, 02, 20, 80 BB 00 00 in hexadecimal.
Bytes formatFrame(const AnnouncedFormat& f) {
    Bytes frame;
    putLength(frame, wire::formatFrameLength);
    frame.push_back(static_cast<std::uint8_t>(f.channels));
    frame.push_back(static_cast<std::uint8_t>(f.bitsPerSample));
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(f.sampleRateHz >> (8 * i)));
    return frame;
}

void IncomingFrames::feed(std::span<const std::uint8_t> bytes) {
    // A fully used buffer is emptied without moving anything; otherwise the used front is erased
    // only once it passes 64 KiB, so a small remainder is not shifted on each feed.
    if (start > 0 && start == buffer.size()) {
        buffer.clear();
        start = 0;
    } else if (start > 65536) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
        start = 0;
    }
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

bool IncomingFrames::next(Frame& out) {
    if (pendingBytes() < wire::lengthFieldBytes) return false;
    const std::uint8_t* p = buffer.data() + start;
    const std::size_t length = std::size_t{p[0]} | std::size_t{p[1]} << 8;
    if (pendingBytes() < wire::lengthFieldBytes + length) return false;
    const std::uint8_t* body = p + wire::lengthFieldBytes;
    // Clears what the caller's last frame left. An empty frame or one of another kind stays
    // Unknown, yet is consumed and returns true.
    out = Frame{};
    // A processed-audio frame of length 6 would carry 5 bytes: no block size gives that, so
    // length 6 with a first byte other than the audio kind is the format frame.
    if (length == wire::formatFrameLength && body[0] != wire::kindProcessedAudio) {
        out.kind = Frame::Kind::Format;
        out.format.channels = body[0];
        out.format.bitsPerSample = body[1];
        out.format.sampleRateHz = std::uint32_t{body[2]} | std::uint32_t{body[3]} << 8 | std::uint32_t{body[4]} << 16 |
                                  std::uint32_t{body[5]} << 24;
    } else if (length >= 1 && body[0] == wire::kindProcessedAudio) {
        out.kind = Frame::Kind::Audio;
        // A long block arrives cut inside a sample: keep only the whole samples.
        const std::size_t whole = (length - 1) / 4;
        out.samples.resize(whole);
        for (std::size_t i = 0; i < whole; ++i) out.samples[i] = getFloat(body + 1 + 4 * i);
    }
    // Advances by the announced length, not by the samples kept: length 12 yields 2 samples, and
    // the 3 bytes left over are skipped too.
    start += wire::lengthFieldBytes + length;
    return true;
}

}  // namespace control
