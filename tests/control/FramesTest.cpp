// Frames the control application writes and reads: the plug-in's write pipe is a stream, so
// the reader must cut it into frames whatever the read boundaries.
#include <gtest/gtest.h>

#include <vector>

#include "ControlProtocol.h"
#include "LinkFrames.h"

namespace control {
namespace {

// Checks that frames are built with the right bytes and are recovered from a stream however it was
// split. A format frame and an audio frame are joined and fed to a new reader in two pieces, once
// for every possible cut, including an empty first or last piece. After each feed the reader is
// drained with next until it has no whole frame left. The other tests cover a payload that ends
// inside a sample, the size of an outgoing frame and a message whose announced length is too
// large.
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
    // The length 0x2800 is 10240: one kind byte and 10239 bytes of payload. Divided by 4 that
    // gives 2559 samples, and the remaining 3 bytes must not become another one.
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
    // The length comes low byte first and leaves out its own two bytes: the kind counts 1 and each
    // sample 4.
    EXPECT_EQ(frame[0] | frame[1] << 8, static_cast<int>(1 + 4 * audioFrameSamples));
    EXPECT_EQ(frame[2], wire::kindInjectAudio);
    EXPECT_EQ(formatFrame({1, 32, 48000}), (Bytes{0x06, 0x00, 0x01, 0x20, 0x80, 0xBB, 0x00, 0x00}));
}

TEST(ControlProtocolReader, RefusesAnOverlongMessage) {
    std::vector<std::uint8_t> bytes;
    // One byte over the limit. No payload follows, so the reader must refuse on the announced
    // length instead of waiting for the rest.
    protocol::putU32(bytes, protocol::maxPayloadBytes + 1);
    bytes.push_back(protocol::injectAudio);
    protocol::MessageReader reader;
    reader.feed(bytes.data(), bytes.size());
    EXPECT_THROW(reader.next(), std::runtime_error);
}

}  // namespace
}  // namespace control
