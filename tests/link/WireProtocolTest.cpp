// Frames built for the application, and one read cut into frames and dispatched to a real
// engine record.
#include <EngineFixture.h>
#include "TestControlApp.h"

#include <FrameKinds.h>
#include <LinkThread.h>
#include <WireProtocol.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace linktest;
using testsupport::EnginePtr;
using testsupport::makeEngine;

namespace {

// The frame is a length of 6, one byte each for channels and bits, then the rate with its low byte
// first: 48000 is 0xBB80 and appears as 80 BB 00 00.
TEST(LinkFormatFrame, LayoutForTheFormatsInUse) {
    struct Case {
        const char* name;
        std::uint32_t channels, bits, rate;
        Bytes expected;
    };
    const Case cases[] = {
        {"mono 48 kHz", 1, 32, 48000, {0x06, 0x00, 0x01, 0x20, 0x80, 0xBB, 0x00, 0x00}},
        {"stereo 44.1 kHz 16 bit", 2, 16, 44100, {0x06, 0x00, 0x02, 0x10, 0x44, 0xAC, 0x00, 0x00}},
        {"only the low 8 bits of channels and bits",
         0x102,
         0x120,
         0x01020304,
         {0x06, 0x00, 0x02, 0x20, 0x04, 0x03, 0x02, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole array is compared with eight expected bytes, so the test also pins
        // wire::formatFrameBytes to 8.
        std::uint8_t frameBytes[wire::formatFrameBytes];
        wire::buildFormatFrame(frameBytes, c.channels, c.bits, c.rate);
        EXPECT_EQ(Bytes(frameBytes, frameBytes + sizeof frameBytes), c.expected);
    }
}

// The length field is the payload plus one for the kind byte and stops at 10240: 1920 gives 1921,
// while 20000 gives 10240 and keeps the first 10239 payload bytes.
TEST(LinkProcessedAudioFrame, LengthFieldAndPayloadCut) {
    struct Case {
        std::size_t payloadBytes;
        std::size_t expectedLength;
    };
    // 1920 bytes: a 480-frame mono block. 10236: the largest that is not cut. 10240 and more:
    // cut to 10239, three bytes of the last sample.
    const Case cases[] = {{1920, 1921}, {10236, 10237}, {10239, 10240}, {10240, 10240}, {20000, 10240}};
    std::vector<std::uint8_t> samples(20000);
    // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so a copy that is
    // shifted by a byte fails the comparison.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i * 7);
    // The 16 extra bytes behind the frame are a guard area that must keep the 0xEE marker.
    std::vector<std::uint8_t> sendFrame(wire::sendFrameBytes + 16, 0xEE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payloadBytes);
        // Refilled for each case, so that bytes of an earlier frame cannot pass for output of this
        // one.
        std::fill(sendFrame.begin(), sendFrame.end(), 0xEE);
        const std::size_t written = wire::buildProcessedAudioFrame(sendFrame.data(), samples.data(), c.payloadBytes);
        // The return value includes the two length bytes: a full frame has length 10240 and 10242
        // bytes in total.
        EXPECT_EQ(written, c.expectedLength + 2);
        EXPECT_EQ(wire::readLength(sendFrame.data()), c.expectedLength);
        EXPECT_EQ(sendFrame[2], 100);
        EXPECT_EQ(0, std::memcmp(sendFrame.data() + 3, samples.data(), c.expectedLength - 1));
        EXPECT_EQ(sendFrame[wire::sendFrameBytes], 0xEE) << "wrote past the frame buffer";
    }
}

// What one read leaves in the engine.
struct Effect {
    bool keepsConnection;
    UINT8 effectId;
    UINT8 engineEnabled;
    INT32 injectFill;
    INT32 replaceFill;
};

class LinkParseRead : public ::testing::Test {
protected:
    EnginePtr engine = makeEngine();

    // Takes the whole vector as the result of one read. The engine belongs to the fixture, so
    // settings and fill levels carry over between calls within a test.
    Effect dispatch(const Bytes& read) {
        const bool keep = dispatchRead(*engine, read.data(), read.size());
        return {keep, engine->effectId.load(), engine->engineEnabled.load(), engine->injectFill, engine->replaceFill};
    }
};

TEST_F(LinkParseRead, FramesOfOneRead) {
    // 19-byte settings: effect 6, processing on.
    const Bytes settings = settingsMessage({6, 0, 0, 0, 0, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 19);
    const Bytes inject1920 = audioFrame(100, 1920);
    struct Case {
        const char* name;
        Bytes read;
        Effect expected;
    };
    // The byte after the length field tells the frames apart: 100 and 102 mark audio even at
    // length 1, where effectId stays 0, and the other values here are effect ids opening a
    // settings message. FF 00 announces 255 bytes, more than the read holds, so nothing behind it
    // can be located. Trailing 01 00 announces one byte that is not there.
    const Case cases[] = {
        {"settings then a 1921-byte injection frame", concat({settings, inject1920}), {true, 6, 1, 1920, 0}},
        {"a truncated last frame is lost, the frames before it apply",
         concat({settings, Bytes(inject1920.begin(), inject1920.end() - 1)}),
         {true, 6, 1, 0, 0}},
        {"one trailing byte is ignored", concat({settings, inject1920, {0x05}}), {true, 6, 1, 1920, 0}},
        {"two trailing bytes are ignored", concat({settings, inject1920, {0x01, 0x00}}), {true, 6, 1, 1920, 0}},
        {"a length larger than the read loses the whole read", concat({{0xFF, 0x00, 6}, settings}), {true, 0, 0, 0, 0}},
        {"a frame of length 0 changes nothing, the next applies",
         concat({{0x00, 0x00}, {0x01, 0x00, 0x05}}),
         {true, 5, 0, 0, 0}},
        {"a frame that exactly fills the read", {0x01, 0x00, 0x07}, {true, 7, 0, 0, 0}},
        {"replacement of length 5 appends one sample", audioFrame(102, 4), {true, 0, 0, 0, 4}},
        {"replacement of length 6 is ignored whole", audioFrame(102, 5), {true, 0, 0, 0, 0}},
        {"injection payload need not be whole samples", audioFrame(100, 3), {true, 0, 0, 3, 0}},
        {"audio frames of length 1 carry nothing",
         concat({audioFrame(100, 0), audioFrame(102, 0)}),
         {true, 0, 0, 0, 0}},
        {"an empty read ends the connection", {}, {false, 0, 0, 0, 0}},
        {"a read of two bytes ends the connection", {0x01, 0x00}, {false, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fill levels would add up over the cases on a shared engine. The zeros in the table
        // also rely on a new record starting with zero settings and empty stores.
        engine = makeEngine();
        const Effect got = dispatch(c.read);
        EXPECT_EQ(got.keepsConnection, c.expected.keepsConnection);
        EXPECT_EQ(got.effectId, c.expected.effectId);
        EXPECT_EQ(got.engineEnabled, c.expected.engineEnabled);
        EXPECT_EQ(got.injectFill, c.expected.injectFill);
        EXPECT_EQ(got.replaceFill, c.expected.replaceFill);
    }
}

TEST_F(LinkParseRead, ShortReadsAndProcessing) {
    const Bytes on = settingsMessage({6, 0, 0, 0, 0, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 19);
    struct Case {
        std::size_t bytes;
        UINT8 enabledAfter;
    };
    // Exactly one byte switches processing off; two bytes leave it; neither keeps the link.
    for (const Case c : {Case{1, 0}, Case{2, 1}}) {
        SCOPED_TRACE(c.bytes);
        // Both rounds use the same engine and the first leaves processing off, so it is switched
        // on again here. ASSERT stops the test if that fails, as the check below would then prove
        // nothing.
        ASSERT_TRUE(dispatch(on).keepsConnection);
        ASSERT_EQ(engine->engineEnabled.load(), 1);
        // Parentheses make this c.bytes copies of 0x01. The outcome depends on how many bytes the
        // read has: one switches processing off, two do not.
        const Effect got = dispatch(Bytes(c.bytes, 0x01));
        EXPECT_FALSE(got.keepsConnection);
        EXPECT_EQ(got.engineEnabled, c.enabledAfter);
        EXPECT_EQ(got.effectId, 6) << "the other settings stay";
    }
}

TEST_F(LinkParseRead, FramesApplyInOrder) {
    // The second message has one byte and an id that takes no pitch, so the 3.0 from the first
    // must remain. Applied the other way round, the id would end as 14.
    const Bytes read = concat({settingsMessage({14, 0, 0, 0x40, 0x40}, 5), settingsMessage({9}, 1)});
    dispatch(read);
    EXPECT_EQ(engine->effectId.load(), 9);
    EXPECT_FLOAT_EQ(engine->customPitch.load(), 3.0f);
}

// The sum of fill and payload must stay below 102400: 100480 + 1920 reaches it and empties the
// store, while 100479 + 1920 = 102399 is appended. That last sum also shows that this store
// accepts a fill that is not a multiple of four.
TEST(LinkAppend, InjectionStoreAtItsLimit) {
    struct Case {
        const char* name;
        INT32 fillBefore;
        std::size_t payload;
        INT32 fillAfter;
    };
    const Case cases[] = {
        {"exactly reaching 102400 empties the store", 102400 - 1920, 1920, 0},
        {"four bytes of room more appends", 102400 - 1924, 1920, 102400 - 4},
        {"one byte short of the limit appends", 102400 - 1921, 1920, 102400 - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnginePtr engine = makeEngine();
        // Old content is 0x5A and the payload 0x33, so each byte checked below shows whether it
        // was kept, written or cleared.
        std::memset(engine->injectBuffer, 0x5A, wire::audioStoreBytes);
        engine->injectFill = c.fillBefore;
        const Bytes payload(c.payload, 0x33);
        appendInjectAudio(*engine, payload.data(), payload.size());
        EXPECT_EQ(engine->injectFill, c.fillAfter);
        if (c.fillAfter == 0) {
            // Emptying also zeroes the whole buffer, not just the fill level. ASSERT ends the test
            // at the first wrong byte instead of reporting up to 102400 of them.
            for (std::size_t i = 0; i < wire::audioStoreBytes; ++i) ASSERT_EQ(engine->injectBuffer[i], 0) << i;
        } else {
            // Checks both edges of the copy: the last old byte survives, the first new one follows
            // it directly and the last new one sits just below the new fill level.
            EXPECT_EQ(engine->injectBuffer[c.fillBefore - 1], 0x5A);
            EXPECT_EQ(engine->injectBuffer[c.fillBefore], 0x33);
            EXPECT_EQ(engine->injectBuffer[c.fillAfter - 1], 0x33);
        }
    }
}

// Here a payload that does not fit is dropped and the queued audio is kept, whereas the injection
// store is emptied. The payload must also be whole four-byte samples: 1922 leaves a remainder of 2
// and is refused even by an empty store.
TEST(LinkAppend, ReplacementStoreAtItsLimit) {
    struct Case {
        const char* name;
        INT32 fillBefore;
        std::size_t payload;
        INT32 fillAfter;
    };
    const Case cases[] = {
        {"exactly reaching 102400 drops the payload, keeps the store", 102400 - 1920, 1920, 102400 - 1920},
        {"four bytes of room more appends", 102400 - 1924, 1920, 102400 - 4},
        {"a payload that is not whole samples is dropped whatever the fill", 0, 1922, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnginePtr engine = makeEngine();
        std::memset(engine->replaceBuffer, 0x5A, wire::audioStoreBytes);
        engine->replaceFill = c.fillBefore;
        const Bytes payload(c.payload, 0x33);
        appendReplaceAudio(*engine, payload.data(), payload.size());
        EXPECT_EQ(engine->replaceFill, c.fillAfter);
        // With a fill of 0 there is no earlier byte, and the index would be -1.
        if (c.fillBefore > 0) {
            EXPECT_EQ(engine->replaceBuffer[c.fillBefore - 1], 0x5A);
        }
        if (c.fillAfter > c.fillBefore) {
            EXPECT_EQ(engine->replaceBuffer[c.fillAfter - 1], 0x33);
        } else {
            // The fill level alone could stay the same although bytes were written behind it, so
            // the first free byte is checked too.
            EXPECT_EQ(engine->replaceBuffer[c.fillBefore], 0x5A) << "nothing copied";
        }
    }
}

}  // namespace
