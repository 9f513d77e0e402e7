/*
 * Checks what an engine holds at each point of its life: freshly built, after initFormat, after a
 * second initFormat, and after a format it refuses. Construction sets defaults but leaves the
 * format tables null; initFormat then sizes and clears them and sets formatReady. A format change
 * has to split the state in two: settings and running counts survive, positions and audio history
 * do not. The tests write engine fields directly and read them back, so they depend on the order
 * of the initFormat calls more than on audio output.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "EngineTestSupport.h"

using namespace enginetest;

namespace {

// Exact comparison with 0, so a single NaN or tiny residue fails it. An empty range passes, which
// is why the callers compare the lengths as well.
bool allZero(const float* p, INT32 n) {
    return std::all_of(p, p + n, [](float x) { return x == 0.0f; });
}

}  // namespace

// makeEngine() without a rate sets no format, so this is the state before initFormat: the stores
// and noise suppression states exist, while the tables that depend on the rate are still null.
TEST(EngineLifecycle, ConstructionDefaults) {
    EnginePtr e = makeEngine();
    EXPECT_EQ(e->refCount.load(), 1);
    EXPECT_FLOAT_EQ(e->injectGain.load(), 0.5f);
    EXPECT_EQ(e->delayBackPos, -1);
    EXPECT_EQ(e->delayPos, 0);
    for (int s = 0; s < MinimalAPO::slotCount; ++s) {
        EXPECT_EQ(e->sweepStep[s], 0.1f);
        EXPECT_EQ(e->sweepPitch[s], 0.0f);
        EXPECT_EQ(e->togglePitch[s], 6);
        EXPECT_EQ(e->slotEffectIds[s].load(), 0);
    }
    EXPECT_EQ(e->readPipe, INVALID_HANDLE_VALUE);
    EXPECT_EQ(e->writePipe.load(), INVALID_HANDLE_VALUE);
    EXPECT_NE(e->nsStateLeft.load(), nullptr);
    EXPECT_NE(e->nsStateRight.load(), nullptr);
    EXPECT_NE(e->injectBuffer, nullptr);
    EXPECT_NE(e->replaceBuffer, nullptr);
    EXPECT_EQ(e->linkThreadActive.load(), 0);
    EXPECT_EQ(e->linkThreadHandle, nullptr);
    EXPECT_EQ(e->engineEnabled.load(), 0);
    EXPECT_EQ(e->sineTable, nullptr);
    EXPECT_EQ(e->delayBuffer, nullptr);
    EXPECT_FALSE(e->formatReady);
}

// The plug-in's construction path: zero-filled storage, deletion through the base.
TEST(EngineLifecycle, CreatedInZeroedStorageAndDeletedThroughTheBase) {
    MinimalAPO* engine = MinimalAPO::create();
    EXPECT_EQ(engine->readPipe, INVALID_HANDLE_VALUE);
    EXPECT_FLOAT_EQ(engine->injectGain.load(), 0.5f);
    engine->initFormat(48000, 1, 32, 480);
    EXPECT_TRUE(engine->formatReady);
    // The static type here is the base class, so the engine's own destructor runs only if the base
    // destructor is virtual. There is nothing to assert afterwards: a mismatch between allocation
    // and release would show as a crash or a heap report.
    CBaseAudioProcessingObject* base = engine;
    delete base;
}

struct SizeCase {
    UINT32 rate;
    UINT32 channels;
    INT32 sineTableLength;
    INT32 echoLineLength;
    INT32 delayLength;
    INT32 reverseLength;
    INT32 quarterPeriodIndex;  // sine table entry that should be close to 1.0
};

TEST(EngineLifecycle, InitFormatSizes) {
    const SizeCase cases[] = {
        {48000, 1, 1920, 48000, 12000, 9600, 480},
        {44100, 1, 1764, 44100, 11025, 9600, 441},
        {48000, 2, 1920, 96000, 24000, 19200, 480},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
        EnginePtr e = makeEngine();
        e->initFormat(c.rate, c.channels, 32, 480);
        ASSERT_TRUE(e->formatReady);
        EXPECT_EQ(e->sampleRate, c.rate);
        EXPECT_EQ(e->channelCount, c.channels);
        EXPECT_EQ(e->bitsPerSample, 32);
        EXPECT_EQ(e->maxFrameCount, 480u);
        EXPECT_EQ(e->sineTableLength, c.sineTableLength);
        EXPECT_EQ(e->sineTable[0], 0.0f);
        EXPECT_NEAR(e->sineTable[c.quarterPeriodIndex], 1.0f, 1e-5f);
        EXPECT_EQ(e->echoLineLength, c.echoLineLength);
        EXPECT_TRUE(allZero(e->echoLine, e->echoLineLength));
        EXPECT_TRUE(allZero(e->delayBuffer, static_cast<INT32>(c.rate)));
        EXPECT_EQ(e->delayLength, c.delayLength);
        EXPECT_EQ(e->delayPos, 0);
        EXPECT_EQ(e->reverseLength, c.reverseLength);
        EXPECT_TRUE(allZero(e->reverseRecord, e->reverseLength));
        EXPECT_TRUE(allZero(e->reversePlay, e->reverseLength));
        for (int s = 0; s < MinimalAPO::slotCount; ++s) {
            // Recording starts at index 0 and playback at the last index, so the two positions of
            // a slot add up to reverseLength - 1.
            EXPECT_EQ(e->reversePlayPos[s], c.reverseLength - 1);
            EXPECT_EQ(e->reverseRecordPos[s], 0);
            EXPECT_EQ(e->echoPos[s], 0);
            EXPECT_EQ(e->sinePhase[s], 0);
            auto& shifter = e->pitchShifters[s];
            EXPECT_EQ(shifter.numChannels(), c.channels);
            EXPECT_EQ(shifter.getSetting(SETTING_USE_QUICKSEEK), 0);
            EXPECT_EQ(shifter.getSetting(SETTING_USE_AA_FILTER), 1);
            EXPECT_EQ(shifter.getSetting(SETTING_SEQUENCE_MS), 40);
            EXPECT_EQ(shifter.getSetting(SETTING_SEEKWINDOW_MS), 15);
            EXPECT_EQ(shifter.getSetting(SETTING_OVERLAP_MS), 8);
        }
        EXPECT_EQ(e->bassTrebleLeft.channelState.rateHz, static_cast<float>(c.rate));
        EXPECT_EQ(e->bassTrebleRight.channelState.rateHz, static_cast<float>(c.rate));
    }
}

// A second initFormat keeps settings, the noise suppression counts, the gate count, the stores
// and the effects' sweep state; it resets positions, buffers and filter history.
TEST(EngineLifecycle, RepeatedInitFormatKeepsSettingsAndResetsFormatState) {
    // Starts from a working 48000 Hz format and gives the fields values that differ from their
    // defaults, so that a kept value can be told from a reset one.
    EnginePtr e = makeEngine(48000);
    e->effectId = 6;
    e->delayMode = 2;
    e->bassGain = 4.5f;
    e->trebleGain = -3.0f;
    e->engineEnabled = 1;
    e->nsInputCount = 32;
    e->nsOutputCount = 224;
    e->gateQuietBlocks = 7;
    e->injectFill = 400;
    e->sweepPitch[1] = 2.5f;
    e->togglePitch[2] = -3;
    e->delayBackPos = 1234;
    e->delayPos = 999;
    e->sinePhase[0] = 480;
    e->echoPos[3] = 77;
    e->reverseRecordPos[1] = 5;
    e->reversePlayPos[1] = 9594;
    e->delayBuffer[10] = 0.5f;
    e->echoLine[20] = 0.5f;
    float in[4] = {0.5f, -0.5f, 0.25f, 1.0f};
    // Gives the left filter samples to process, so that the history checks below are not made on a
    // filter that was never used.
    e->bassTrebleLeft.process(e->bassTrebleLeft.channelState, in, in, 4);

    e->initFormat(44100, 1, 32, 480);

    EXPECT_EQ(e->effectId.load(), 6);
    EXPECT_EQ(e->delayMode.load(), 2);
    EXPECT_EQ(e->bassGain.load(), 4.5f);
    EXPECT_EQ(e->engineEnabled.load(), 1);
    EXPECT_EQ(e->nsInputCount, 32);
    EXPECT_EQ(e->nsOutputCount, 224);
    EXPECT_EQ(e->gateQuietBlocks, 7u);
    EXPECT_EQ(e->injectFill, 400);
    EXPECT_EQ(e->sweepPitch[1], 2.5f);
    EXPECT_EQ(e->togglePitch[2], -3);
    EXPECT_EQ(e->delayBackPos, 1234);

    EXPECT_EQ(e->delayPos, 0);
    EXPECT_EQ(e->sinePhase[0], 0);
    EXPECT_EQ(e->echoPos[3], 0);
    EXPECT_EQ(e->reverseRecordPos[1], 0);
    // The reverse length depends on the block size, still 480, so the last index stays 9600 - 1
    // although the rate changed.
    EXPECT_EQ(e->reversePlayPos[1], 9599);
    EXPECT_TRUE(allZero(e->delayBuffer, 44100));
    EXPECT_TRUE(allZero(e->echoLine, e->echoLineLength));
    EXPECT_EQ(e->delayLength, 11025);
    // The filters restart from silence with the gains held now, not with 0.
    for (EffectBassTreble* f : {&e->bassTrebleLeft, &e->bassTrebleRight}) {
        EXPECT_EQ(f->bassDb.load(), 4.5);
        EXPECT_EQ(f->trebleDb.load(), -3.0);
        EXPECT_EQ(f->channelState.bassX1, 0.0);
        EXPECT_EQ(f->channelState.trebleY1, 0.0);
        // -1.0 is the value of a filter that has not run yet, so nothing designed for 48000 Hz is
        // carried over to 44100 Hz.
        EXPECT_EQ(f->channelState.bassDesignGain, -1.0);
        EXPECT_EQ(f->channelState.rateHz, 44100.0f);
    }
}

// Despite the name it also carries the formats at the edge that must be accepted, in the last
// test.
struct BadFormat {
    const char* name;
    UINT32 rate;
    UINT32 channels;
    UINT32 maxFrames;
};

// Formats the pitch shifters refuse (or that leave a table empty) must not throw into the host;
// the engine passes audio through until a usable format arrives.
TEST(EngineLifecycle, UnusableFormatPassesAudioThrough) {
    const BadFormat cases[] = {
        {"no channels", 48000, 0, 480},
        {"17 channels", 48000, 17, 480},
        {"0 Hz", 0, 1, 480},
        {"24 Hz", 24, 1, 480},
        {"192001 Hz", 192001, 1, 480},
        {"384000 Hz", 384000, 2, 480},
        {"no frames", 48000, 1, 0},
        {"reverse chunk overflow", 48000, 16, 0x10000000u},
    };
    for (const BadFormat& c : cases) {
        SCOPED_TRACE(c.name);
        // The engine first gets a usable format, so the null tables below show that a refused
        // format also drops the earlier ones. The delay and bass settings are on, so a stage that
        // still ran would alter the audio.
        EnginePtr e = makeEngine(48000);
        e->engineEnabled = 1;
        e->delayMode = 1;
        e->bassGain = 6.0f;
        e->initFormat(c.rate, c.channels, 32, c.maxFrames);  // an escaping exception fails the test
        EXPECT_FALSE(e->formatReady);
        EXPECT_EQ(e->sineTable, nullptr);
        EXPECT_EQ(e->delayBuffer, nullptr);

        const UINT32 frames = 64;
        // With no channels this block is empty, and for that row only the frame count says
        // anything.
        const std::vector<float> in = noiseBlock(std::size_t{frames} * c.channels, 0.5f);
        const BlockResult r = runBlock(*e, in, frames);
        EXPECT_EQ(r.out, in);
        EXPECT_EQ(r.outRecord.u32ValidFrameCount, frames);

        // A refusal is not final: the same engine must take the next usable format.
        e->initFormat(48000, 1, 32, 480);
        EXPECT_TRUE(e->formatReady);
        EXPECT_EQ(e->sineTableLength, 1920);
    }
}

// The accepted side of the limits: 25 Hz leaves one sine table entry (25 / 25), where 24 Hz would
// leave none, and 192000 Hz with 16 channels gives 7680.
TEST(EngineLifecycle, ExtremeButSupportedFormats) {
    const BadFormat cases[] = {{"25 Hz", 25, 1, 480}, {"192000 Hz", 192000, 16, 480}};
    for (const BadFormat& c : cases) {
        SCOPED_TRACE(c.name);
        EnginePtr e = makeEngine();
        e->initFormat(c.rate, c.channels, 32, c.maxFrames);  // an escaping exception fails the test
        EXPECT_TRUE(e->formatReady);
        EXPECT_EQ(e->sineTableLength, static_cast<INT32>(c.rate / 25));
    }
}
