// The audio exchange stage: processed-audio frames on the write pipe, replacement audio in
// place of the output, and the write pipe shared with the link thread without waiting for it.
#include "EngineHolder.h"
#include "TestControlApp.h"

#include <AudioExchange.h>
#include <LinkThread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace linktest;

namespace {

// An engine with a mono format but no link thread, so the stage is driven alone.
class LinkExchange : public ::testing::Test {
protected:
    ScopedRuntimeDir runtimeDir;
    EnginePtr engine = makeEngine();

    void SetUp() override {
        engine->channelCount = 1;
        engine->sampleRate = 48000;
    }

    static std::vector<float> ramp(std::size_t samples, float start = 0.0f) {
        std::vector<float> v(samples);
        for (std::size_t i = 0; i < samples; ++i) v[i] = start + static_cast<float>(i) * 1e-4f;
        return v;
    }

    // Runs the stage on a block whose result is not yet produced; answers the block state.
    BlockState exchange(std::vector<float>& input, std::vector<float>& output, UINT32 frames) {
        BlockState block;
        block.input = input.data();
        block.output = output.data();
        block.frames = frames;
        exchangeAudio(*engine, block);
        return block;
    }

    void bufferReplacement(const std::vector<float>& samples) {
        std::memcpy(engine->replaceBuffer, samples.data(), samples.size() * sizeof(float));
        engine->replaceFill = static_cast<INT32>(samples.size() * sizeof(float));
    }
};

TEST_F(LinkExchange, SendsEachBlockAsOneFrame) {
    TestControlApp app;
    struct Case {
        UINT32 frames;
        std::size_t length;
    };
    // 480 frames: 1920 bytes, length 1921. 2560 frames: cut to 10239 bytes, length 10240.
    const Case cases[] = {{480, 1921}, {2559, 10237}, {2560, 10240}, {4000, 10240}};
    std::size_t expectedFrames = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        std::vector<float> input = ramp(c.frames, 0.25f);
        const std::vector<float> sent = input;
        std::vector<float> output(c.frames);
        exchange(input, output, c.frames);
        ASSERT_TRUE(app.waitForFrames(++expectedFrames));
        const Bytes got = app.frames().back().bytes;
        ASSERT_EQ(got.size(), c.length + 2);
        EXPECT_EQ(got[0] | (got[1] << 8), static_cast<int>(c.length));
        EXPECT_EQ(got[2], 100);
        EXPECT_EQ(0, std::memcmp(got.data() + 3, sent.data(), c.length - 1));
    }
    EXPECT_EQ(app.writeConnections(), 1u) << "the write pipe stays open between blocks";
}

TEST_F(LinkExchange, ZeroFramesSendNothing) {
    TestControlApp app;
    std::vector<float> input(1), output(1);
    exchange(input, output, 0);
    input = ramp(480);
    output.resize(480);
    exchange(input, output, 480);
    ASSERT_TRUE(app.waitForFrames(1));
    EXPECT_EQ(app.frames()[0].bytes.size(), 1923u) << "the only frame is the 480-frame block";
}

TEST_F(LinkExchange, ReplacementTakesThePlaceOfTheOutput) {
    const std::vector<float> replacement = ramp(480 + 100, -0.5f);
    bufferReplacement(replacement);
    std::vector<float> input = ramp(480), output(480, 9.0f);
    const BlockState block = exchange(input, output, 480);
    EXPECT_TRUE(block.produced);
    EXPECT_EQ(block.producedFrames, 480u);
    EXPECT_EQ(0, std::memcmp(output.data(), replacement.data(), 480 * sizeof(float)));
    ASSERT_EQ(engine->replaceFill, 400);
    EXPECT_EQ(0, std::memcmp(engine->replaceBuffer, replacement.data() + 480, 400)) << "the rest moves to the front";
}

TEST_F(LinkExchange, ReplacementShorterThanTheBlockWaits) {
    const std::vector<float> replacement = ramp(479, -0.5f);
    bufferReplacement(replacement);
    std::vector<float> input = ramp(480), output(480, 9.0f);
    const BlockState block = exchange(input, output, 480);
    EXPECT_FALSE(block.produced);
    EXPECT_EQ(block.producedFrames, 480u);
    EXPECT_EQ(engine->replaceFill, 479 * 4);
    EXPECT_EQ(output[0], 9.0f);
}

TEST_F(LinkExchange, EmptyStoreReportsNoFramesForAProducedBlock) {
    std::vector<float> input(480, 0.0f), output = ramp(480, 0.1f);
    BlockState block;
    block.input = input.data();
    block.output = output.data();
    block.frames = 480;
    block.produced = true;
    block.producedFrames = 480;
    exchangeAudio(*engine, block);
    EXPECT_TRUE(block.produced);
    EXPECT_EQ(block.producedFrames, 0u);
    EXPECT_EQ(input, output) << "the produced block was copied into the input for sending";
}

TEST_F(LinkExchange, TakenReplaceLockSkipsTheReplacement) {
    bufferReplacement(ramp(480));
    std::atomic<int> phase{0};
    std::thread holder([&] {
        EnterCriticalSection(&engine->replaceLock);
        phase = 1;
        while (phase.load() != 2) std::this_thread::yield();
        LeaveCriticalSection(&engine->replaceLock);
    });
    ASSERT_TRUE(waitUntil([&] { return phase.load() == 1; }));
    std::vector<float> input = ramp(480, 0.3f), output(480, 9.0f);
    const BlockState block = exchange(input, output, 480);
    phase = 2;
    holder.join();
    EXPECT_FALSE(block.produced);
    EXPECT_EQ(block.producedFrames, 480u);
    EXPECT_EQ(engine->replaceFill, 1920) << "nothing consumed";
}

TEST_F(LinkExchange, BusyWritePipeCostsOnlyThatBlocksFrame) {
    TestControlApp app;
    std::vector<float> input = ramp(480), output(480);
    ASSERT_TRUE(tryAcquireWritePipe(*engine));  // as the link thread holds it for its format frame
    exchange(input, output, 480);
    EXPECT_FALSE(tryAcquireWritePipe(*engine));
    releaseWritePipe(*engine);
    input = ramp(480, 0.5f);
    const std::vector<float> second = input;
    exchange(input, output, 480);
    ASSERT_TRUE(app.waitForFrames(1));
    const Bytes got = app.frames()[0].bytes;
    EXPECT_EQ(0, std::memcmp(got.data() + 3, second.data(), 1920)) << "the first frame was skipped";
    EXPECT_TRUE(tryAcquireWritePipe(*engine)) << "the stage gave the token back";
    releaseWritePipe(*engine);
}

TEST_F(LinkExchange, FailedWriteClosesAndALaterBlockReopens) {
    std::vector<float> input = ramp(480), output(480);
    exchange(input, output, 480);
    EXPECT_EQ(engine->writePipe.load(), INVALID_HANDLE_VALUE) << "no application: nothing opened";

    auto app = std::make_unique<TestControlApp>();
    input = ramp(480);
    exchange(input, output, 480);
    ASSERT_TRUE(app->waitForFrames(1));
    app->stop();
    app->start();
    // The stale handle's write fails and closes it; the next block opens the new instance.
    ASSERT_TRUE(waitUntil([&] {
        input = ramp(480);
        exchange(input, output, 480);
        return app->frames().size() >= 1;
    }));
    EXPECT_NE(engine->writePipe.load(), INVALID_HANDLE_VALUE);
}

// Through APOProcess: a produced block (delay stage with a mode that adds nothing) meets an
// empty replacement store.
TEST(LinkExchangePipeline, EmptyStoreAfterAProducingStageReportsZeroFrames) {
    ScopedRuntimeDir runtimeDir;
    EnginePtr engine = makeEngine();
    engine->initFormat(48000, 1, 32, 480);
    engine->engineEnabled = 1;
    engine->audioExchange = 1;
    std::vector<float> input(480, 0.25f), output(480, 0.0f);
    struct Case {
        const char* name;
        INT32 delayMode;
        UINT32 frames;
    };
    const Case cases[] = {{"a stage produced the block", 7, 0}, {"nothing produced it: the fill reports F", 0, 480}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine->delayMode = c.delayMode;
        std::fill(input.begin(), input.end(), 0.25f);
        EXPECT_EQ(processBlock(*engine, input, output, 480), c.frames);
        EXPECT_EQ(output[100], 0.25f) << "the output still holds the processed block";
    }
}

} // namespace
