// Frames the control application writes and reads: the plug-in's write pipe is a stream, so
// the reader must cut it into frames whatever the read boundaries.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "transport/ControlProtocol.h"
#include "transport/LinkFrames.h"
#include "WireProtocol.h"

namespace control {
namespace {

TEST(ControlIncomingFrames, CutsFormatAndAudioAcrossAnyBoundary) {
    Bytes stream = {0x06, 0x00, 0x01, 0x20, 0x80, 0xBB, 0x00, 0x00};  // mono, 32 bits, 48000 Hz
    const Bytes audio = audioFrame(wire::kindProcessedAudio, std::vector<float>{0.5f, -1.0f, 0.25f});
    stream.insert(stream.end(), audio.begin(), audio.end());
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        IncomingFrames reader;
        IncomingFrames::Frame frame;
        reader.feed({stream.data(), cut});
        std::vector<IncomingFrames::Frame> got;
        while (reader.next(frame)) got.push_back(frame);
        reader.feed({stream.data() + cut, stream.size() - cut});
        while (reader.next(frame)) got.push_back(frame);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].kind, IncomingFrames::Frame::Kind::Format);
        EXPECT_EQ(got[0].format, (AnnouncedFormat{1, 32, 48000}));
        EXPECT_EQ(got[1].kind, IncomingFrames::Frame::Kind::Audio);
        EXPECT_EQ(got[1].samples, (std::vector<float>{0.5f, -1.0f, 0.25f}));
        EXPECT_EQ(reader.pendingBytes(), 0u);
    }
}

TEST(ControlIncomingFrames, LongBlockCutInsideASampleKeepsWholeSamples) {
    // A 2560-frame mono block arrives as 10239 payload bytes: 2559 samples and 3 stray bytes.
    Bytes frame = {0x00, 0x28, wire::kindProcessedAudio};
    frame.resize(3 + 10239, 0);
    IncomingFrames reader;
    reader.feed(frame);
    IncomingFrames::Frame got;
    ASSERT_TRUE(reader.next(got));
    EXPECT_EQ(got.kind, IncomingFrames::Frame::Kind::Audio);
    EXPECT_EQ(got.samples.size(), 2559u);
}

TEST(ControlOutgoingFrames, AudioFramesFitOnePluginRead) {
    const std::vector<float> samples(audioFrameSamples, 0.125f);
    const Bytes frame = audioFrame(wire::kindInjectAudio, samples);
    EXPECT_LE(frame.size(), wire::readBufferBytes);
    EXPECT_EQ(frame[0] | frame[1] << 8, static_cast<int>(1 + 4 * audioFrameSamples));
    EXPECT_EQ(frame[2], wire::kindInjectAudio);
    EXPECT_EQ(formatFrame({1, 32, 48000}), (Bytes{0x06, 0x00, 0x01, 0x20, 0x80, 0xBB, 0x00, 0x00}));
}

// A frame of `bytes` bytes in all whose body is a count from `seed`, so that frames differ.
Bytes patternFrame(std::size_t bytes, std::uint8_t seed) {
    Bytes frame(bytes);
    frame[0] = static_cast<std::uint8_t>((bytes - 2) & 0xFF);
    frame[1] = static_cast<std::uint8_t>((bytes - 2) >> 8);
    for (std::size_t i = 2; i < bytes; ++i) frame[i] = static_cast<std::uint8_t>(seed + i);
    return frame;
}

// The plug-in reads the byte stream in reads of one buffer each, filling the buffer from
// whatever is queued, and never carries a frame over to the next read. Writes queued back to
// back are its worst case: every read then takes a full buffer, wherever the writes end.
TEST(ControlOutgoingFrames, PaddedWritesLoseNoFrameToAReaderThatFillsItsBuffer) {
    const Bytes fullAudio = audioFrame(wire::kindInjectAudio, std::vector<float>(audioFrameSamples, 0.5f));
    const Bytes tailAudio = audioFrame(wire::kindInjectAudio, std::vector<float>(1308, -0.25f));
    Settings loud;
    loud.injectGainPercent = 80;
    struct Case {
        const char* what;
        std::vector<std::vector<Bytes>> writes;  // the frames of each write
    };
    const Case cases[] = {
        {"full audio frames, as a render tops up a store", {{fullAudio}, {fullAudio}, {fullAudio}, {tailAudio}}},
        {"settings, audio, and the empty barrier frame",
         {{settingsFrame(loud)}, {fullAudio}, {Bytes{1, 0, wire::kindInjectAudio}}, {fullAudio}}},
        {"a batch that fills the read exactly", {{fullAudio, patternFrame(1277, 1)}, {fullAudio}}},
        {"a batch that leaves one or two stray bytes",
         {{fullAudio, patternFrame(1276, 2)}, {fullAudio, patternFrame(1275, 3)}, {tailAudio}}},
        {"many small frames in one write", {{patternFrame(7, 4), patternFrame(300, 5), tailAudio}, {fullAudio}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes stream;
        std::vector<Bytes> sent;
        for (const std::vector<Bytes>& frames : c.writes) {
            Bytes write;
            for (const Bytes& f : frames) {
                write.insert(write.end(), f.begin(), f.end());
                sent.push_back(f);
            }
            padToOneRead(write);
            stream.insert(stream.end(), write.begin(), write.end());
        }
        std::vector<Bytes> received;
        for (std::size_t at = 0; at < stream.size(); at += wire::readBufferBytes) {
            const std::size_t n = std::min(wire::readBufferBytes, stream.size() - at);
            ASSERT_GT(n, wire::shortReadBytes) << "a read this short would end the connection";
            wire::forEachFrame(stream.data() + at, n, [&](const std::uint8_t* body, std::size_t length) {
                Bytes frame{static_cast<std::uint8_t>(length & 0xFF), static_cast<std::uint8_t>(length >> 8)};
                frame.insert(frame.end(), body, body + length);
                received.push_back(std::move(frame));
            });
        }
        EXPECT_EQ(received, sent);
    }
    Bytes tooLong(wire::readBufferBytes + 1, 0);
    EXPECT_THROW(padToOneRead(tooLong), std::logic_error);
}

TEST(ControlProtocolReader, RefusesAnOverlongMessage) {
    std::vector<std::uint8_t> bytes;
    protocol::putU32(bytes, protocol::maxPayloadBytes + 1);
    bytes.push_back(protocol::injectAudio);
    protocol::MessageReader reader;
    reader.feed(bytes.data(), bytes.size());
    EXPECT_THROW(reader.next(), std::runtime_error);
}

}  // namespace
}  // namespace control
