// Frames on the two control pipes: 16-bit little-endian length (bytes after the length field),
// then the kind byte, then the payload. Shared by the plug-in and the control application.
// Header-only, no engine or platform dependency.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wire {

// Pipe names as the plug-in opens them; the application is the server of both.
inline constexpr char readPipeName[] = "\\\\.\\pipe\\myvelothrixchatpipe_out";  // to the plug-in
inline constexpr char writePipeName[] = "\\\\.\\pipe\\myvelothrixchatpipe_in";  // from the plug-in

inline constexpr std::size_t lengthFieldBytes = 2;

// Incoming kinds (application to plug-in); every other kind is a settings message.
inline constexpr std::uint8_t kindInjectAudio = 100;   // 'd': mono f32, one sample per frame
inline constexpr std::uint8_t kindReplaceAudio = 102;  // 'f': interleaved f32, multiple of 4 bytes

// Outgoing processed audio (plug-in to application); same value as the incoming injection
// kind, the direction tells them apart.
inline constexpr std::uint8_t kindProcessedAudio = 100;

// The sample rates the engine processes at; at any other rate the plug-in passes audio through
// untouched. Below 25 Hz the 25 Hz sine table of ring modulation would be empty.
inline constexpr std::uint32_t minSampleRateHz = 25;
inline constexpr std::uint32_t maxSampleRateHz = 192000;

// Format frame: length 6, channels (u8), bits per sample (u8), sample rate (u32). No kind byte.
inline constexpr std::uint16_t formatFrameLength = 6;
inline constexpr std::size_t formatFrameBytes = lengthFieldBytes + formatFrameLength;

// One read of the read pipe, and so the largest write the application may make on it.
inline constexpr std::size_t readBufferBytes = 20480;

// A read of exactly this many bytes switches processing off; any read of at most
// shortReadBytes ends the connection.
inline constexpr std::size_t disableReadBytes = 1;
inline constexpr std::size_t shortReadBytes = 2;

// Capacity of each of the plug-in's two audio stores; a fill never reaches it.
inline constexpr std::size_t audioStoreBytes = 102400;

// Processed-audio payload cap: 10239, not 10240, so a long block ends with three bytes of a
// sample. The whole outgoing frame is the length field, the kind byte and that payload.
inline constexpr std::size_t maxProcessedPayloadBytes = 10239;
inline constexpr std::size_t processedFrameHeaderBytes = lengthFieldBytes + 1;
inline constexpr std::size_t sendFrameBytes = processedFrameHeaderBytes + maxProcessedPayloadBytes;

}  // namespace wire
