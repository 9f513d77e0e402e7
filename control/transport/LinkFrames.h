// Frames as the control application writes them to the plug-in and reads them back.
// Layout: 16-bit little-endian length (bytes after the length field), kind byte, payload;
// the format frame alone has no kind byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "settings/Settings.h"
#include "FrameKinds.h"

namespace control {

using Bytes = std::vector<std::uint8_t>;

// Samples per audio frame we send: 4800 floats make a 19203-byte frame, inside one plug-in read.
inline constexpr std::size_t audioFrameSamples = 4800;
static_assert(audioFrameSamples * 4 + wire::processedFrameHeaderBytes <= wire::readBufferBytes);

Bytes settingsFrame(const Settings& settings);

// Pads one write to the plug-in's read pipe (whole frames, at most one plug-in read) with zero
// bytes to exactly one read, which the plug-in skips as empty frames. The pipe is a byte stream
// and a read keeps filling its buffer from whatever is queued, even after the writer saw the
// previous write taken: a shorter write lets the read take the head of the next one, and the
// frame cut there is lost. A write of exactly one read, made once the one before it is taken,
// is always read alone.
void padToOneRead(Bytes& write);

// One frame of kind `kind` (injected or replacement audio) holding the samples as f32 LE.
// At most audioFrameSamples samples.
Bytes audioFrame(std::uint8_t kind, std::span<const float> samples);

struct AnnouncedFormat {
    unsigned channels = 0;
    unsigned bitsPerSample = 0;
    std::uint32_t sampleRateHz = 0;
    bool operator==(const AnnouncedFormat&) const = default;
};

Bytes formatFrame(const AnnouncedFormat& format);

// Cuts the byte stream of the plug-in's write pipe into format and processed-audio frames.
// Unlike the plug-in's reader it keeps partial frames across reads: a stream has no message
// boundaries, and the application must not lose the audio it is recording.
class IncomingFrames {
public:
    struct Frame {
        enum class Kind { Format, Audio, Unknown } kind = Kind::Unknown;
        AnnouncedFormat format;      // Kind::Format
        std::vector<float> samples;  // Kind::Audio: whole samples only
    };

    void feed(std::span<const std::uint8_t> bytes);
    // True and the next whole frame in `out`, or false when more bytes are needed.
    bool next(Frame& out);
    std::size_t pendingBytes() const { return buffer.size() - start; }

private:
    std::vector<std::uint8_t> buffer;
    std::size_t start = 0;
};

}  // namespace control
