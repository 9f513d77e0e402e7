// The audio exchange stage: processed-audio frames on the write pipe, replacement audio in
// place of the output, and the write pipe shared with the link thread without waiting for it.
#include <EngineFixture.h>
#include "TestControlApp.h"

#include <AudioExchange.h>
#include <FrameKinds.h>
#include <LinkThread.h>
#include <PipeServer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <thread>

using namespace linktest;
using testsupport::EnginePtr;
using testsupport::makeEngine;

namespace {

// An engine with a mono format but no link thread, so the stage is driven alone.
class LinkExchange : public ::testing::Test {
protected:
    // Declared before the engine, so it is set up first and destroyed last.
    ScopedRuntimeDir runtimeDir;
    EnginePtr engine = makeEngine();

    void SetUp() override {
        engine->channelCount = 1;
        engine->sampleRate = 48000;
    }

    // Neighbouring samples differ by 1e-4, so a shifted or misplaced copy shows up in a
    // comparison. Different start values tell one block from another.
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

    // Fills the store directly, without the lock, which is fine only while no other thread uses
    // the engine. The fill counts bytes, so 480 samples set it to 1920.
    void bufferReplacement(const std::vector<float>& samples) {
        std::memcpy(engine->replaceBuffer, samples.data(), samples.size() * sizeof(float));
        engine->replaceFill = static_cast<INT32>(samples.size() * sizeof(float));
    }
};

// A frame is a two-byte length, low byte first, then a kind byte of 100 and the samples. The
// length covers the kind byte but not itself, so the pipe carries length + 2 bytes. The cut at
// 10239 bytes of samples falls inside a sample: 2559 frames still fit whole with 10236 bytes,
// while the 2560th loses its last byte.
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
        // The application receives on its own time, so each block is awaited before the next is
        // sent. That also makes back() the frame of this case.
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
    // An ordinary block follows as a marker: if the empty one had sent anything, it would arrive
    // first. The expected size is 2 + 1 + 1920 = 1923 bytes.
    input = ramp(480);
    output.resize(480);
    exchange(input, output, 480);
    ASSERT_TRUE(app.waitForFrames(1));
    EXPECT_EQ(app.frames()[0].bytes.size(), 1923u) << "the only frame is the 480-frame block";
}

TEST_F(LinkExchange, ReplacementTakesThePlaceOfTheOutput) {
    const std::vector<float> replacement = ramp(480 + 100, -0.5f);
    bufferReplacement(replacement);
    // The output starts at 9, a value the replacement does not contain, so samples that were never
    // written would stand out.
    std::vector<float> input = ramp(480), output(480, 9.0f);
    const BlockState block = exchange(input, output, 480);
    EXPECT_TRUE(block.produced);
    EXPECT_EQ(block.producedFrames, 480u);
    EXPECT_EQ(0, std::memcmp(output.data(), replacement.data(), 480 * sizeof(float)));
    // 580 samples were stored and 480 used, which leaves 100 samples or 400 bytes.
    ASSERT_EQ(engine->replaceFill, 400);
    EXPECT_EQ(0, std::memcmp(engine->replaceBuffer, replacement.data() + 480, 400)) << "the rest moves to the front";
}

// One sample short of the block is enough to use nothing: replacement is taken for a whole block
// or not at all. The output and the store stay as they were, and the frame count still reports the
// block's 480.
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

// When an earlier stage has already produced the block, an empty store changes only the reported
// frame count, to 0; the produced mark stays. A block that nothing produced reports its full
// length instead, as the tests around this one show.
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
    // The lock has to be held by another thread, since a critical section lets its owner enter
    // again. Phase 1 says that the lock is taken, and phase 2 tells the holder to let go.
    std::thread holder([&] {
        EnterCriticalSection(&engine->replaceLock);
        phase = 1;
        while (phase.load() != 2) std::this_thread::yield();
        LeaveCriticalSection(&engine->replaceLock);
    });
    ASSERT_TRUE(waitUntil([&] { return phase.load() == 1; }));
    std::vector<float> input = ramp(480, 0.3f), output(480, 9.0f);
    const BlockState block = exchange(input, output, 480);
    // The holder is released and joined before the checks, so the store is read after the other
    // thread is gone.
    phase = 2;
    holder.join();
    EXPECT_FALSE(block.produced);
    EXPECT_EQ(block.producedFrames, 480u);
    // The store held exactly one full block, so only the taken lock can explain why it was left
    // alone.
    EXPECT_EQ(engine->replaceFill, 1920) << "nothing consumed";
}

TEST_F(LinkExchange, BusyWritePipeCostsOnlyThatBlocksFrame) {
    TestControlApp app;
    std::vector<float> input = ramp(480), output(480);
    ASSERT_TRUE(tryAcquireWritePipe(*engine));  // as the link thread holds it for its format frame
    exchange(input, output, 480);
    // The token is still held from above. If the stage had released a token it never acquired,
    // this second attempt would succeed.
    EXPECT_FALSE(tryAcquireWritePipe(*engine));
    releaseWritePipe(*engine);
    // A different start value lets the comparison below tell which of the two blocks arrived.
    input = ramp(480, 0.5f);
    const std::vector<float> second = input;
    exchange(input, output, 480);
    ASSERT_TRUE(app.waitForFrames(1));
    const Bytes got = app.frames()[0].bytes;
    EXPECT_EQ(0, std::memcmp(got.data() + 3, second.data(), 1920)) << "the first frame was skipped";
    // Succeeds only if the stage released the token after its own write, and so has to be paired
    // with a release here.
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

// An application that accepts the write pipe and never reads (stopped, or hostile): the audio
// thread must not wait for room. Frames that do not fit are dropped whole and counted; those
// that go out stay whole frames on the pipe.
TEST_F(LinkExchange, PeerThatNeverReadsCostsFramesNotTime) {
    win32::PipeServer server;
    DWORD error = 0;
    ASSERT_TRUE(server.listen(wire::writePipeName, error)) << error;
    constexpr int blocks = 1000;
    constexpr double hangBoundMs = 2000.0;  // a blocked write would never return
    double worstMs = 0.0;
    win32::PipeConnection peer;
    for (int b = 0; b < blocks; ++b) {
        std::vector<float> input = ramp(480, static_cast<float>(b)), output(480);
        const auto start = Clock::now();
        exchange(input, output, 480);
        worstMs = std::max(worstMs, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // The first block opens the client end, so the connection can be accepted only after an
        // exchange. The zero wait keeps the loop going if it is not there yet.
        if (!peer.isOpen()) server.accept(peer, 0);
    }
    RecordProperty("worst_block_ms", std::to_string(worstMs));
    EXPECT_LT(worstMs, hangBoundMs);
    ASSERT_TRUE(peer.isOpen());
    // Read before the extra block below is sent; the final sum depends on that order.
    const UINT32 dropped = engine->exchangeFramesDropped.load();
    EXPECT_GT(dropped, 0u) << "1000 blocks fitted a pipe nobody reads";
    EXPECT_LT(dropped, static_cast<UINT32>(blocks));

    // Read what was sent, then let one more block finish a tail it may have left.
    Bytes stream;
    // Collects bytes until a read no longer answers ok. Frames may be split across reads, so they
    // are taken apart only once the whole stream is in one buffer.
    const auto drain = [&] {
        std::vector<std::uint8_t> chunk(1 << 16);
        std::size_t got = 0;
        while (peer.readSome(chunk.data(), chunk.size(), got, 200) == win32::Io::ok) {
            stream.insert(stream.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
        }
    };
    drain();
    std::vector<float> input = ramp(480), output(480);
    exchange(input, output, 480);
    drain();
    std::size_t at = 0, frames = 0;
    // Walks from frame to frame by the length field, 2 + 1921 = 1923 bytes at a time. Three bytes
    // are needed to read the length and the kind. A partial write would put the next header in the
    // wrong place and fail one of the checks.
    while (at + 3 <= stream.size()) {
        const std::size_t length = stream[at] | static_cast<std::size_t>(stream[at + 1]) << 8;
        ASSERT_EQ(length, 1921u) << "frame " << frames << " is not whole";
        ASSERT_EQ(stream[at + 2], 100);
        at += 2 + length;
        ++frames;
    }
    EXPECT_EQ(at, stream.size()) << "the stream ends inside a frame";
    // Each block is either whole on the pipe or counted as dropped. With 900 drops among the 1000
    // blocks, for example, 101 frames must be read, the extra one included.
    EXPECT_EQ(frames + dropped, static_cast<std::size_t>(blocks) + 1);
}

// The audio thread does not wait to open the write pipe: not for a missing application, and
// not for a busy one (the link thread's open waits for that, up to 5 s).
TEST_F(LinkExchange, OpeningTheWritePipeNeverWaits) {
    win32::PipeServer busy;
    for (bool applicationRuns : {false, true}) {
        SCOPED_TRACE(applicationRuns ? "every instance busy" : "no application");
        std::vector<HANDLE> queued;
        if (applicationRuns) {
            DWORD error = 0;
            ASSERT_TRUE(busy.listen(wire::writePipeName, error, 0)) << error;
            // Clients take up the server's free instances until an open fails, and their handles
            // are kept so that the instances stay occupied.
            for (int i = 0; i < 4; ++i) {
                HANDLE const h = CreateFileA(wire::writePipeName, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                if (h == INVALID_HANDLE_VALUE) break;
                queued.push_back(h);
            }
            // Confirms that the round really starts with a busy pipe and not a missing one, which
            // would fail with another error.
            ASSERT_EQ(CreateFileA(wire::writePipeName, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                      INVALID_HANDLE_VALUE);
            ASSERT_EQ(GetLastError(), ERROR_PIPE_BUSY);
        }
        std::vector<float> input = ramp(480), output(480);
        const auto start = Clock::now();
        exchange(input, output, 480);
        const double elapsedMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // The bound lies far below the 5 s the link thread may wait, so taking that path by
        // mistake would show.
        EXPECT_LT(elapsedMs, 1000.0);
        EXPECT_EQ(engine->writePipe.load(), INVALID_HANDLE_VALUE);
        for (HANDLE h : queued) CloseHandle(h);
    }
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
    // Only the delay mode differs between the cases. Mode 7 marks the block as produced without
    // altering the samples, so the empty store reports 0 frames; with mode 0 no stage produces it
    // and the count stays 480.
    const Case cases[] = {{"a stage produced the block", 7, 0}, {"nothing produced it: the fill reports F", 0, 480}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine->delayMode = c.delayMode;
        // Refilled for each case because the exchange stage may write a produced block back into
        // the input.
        std::fill(input.begin(), input.end(), 0.25f);
        EXPECT_EQ(testsupport::processBlock(*engine, input.data(), output.data(), 480).u32ValidFrameCount, c.frames);
        EXPECT_EQ(output[100], 0.25f) << "the output still holds the processed block";
    }
}

// Replacement audio goes to the host as it comes, so samples that are not numbers enter the
// store as silence; huge finite ones stay, and the tone filters saturate them when boosted.
TEST(LinkExchangePipeline, ReplacementThatIsNotFiniteLeavesTheOutputFinite) {
    ScopedRuntimeDir runtimeDir;
    EnginePtr engine = makeEngine();
    engine->initFormat(48000, 1, 32, 480);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The pattern of 8 values fits 60 times into a block of 480, so each block starts at its
    // beginning and contains every kind of value.
    const float sent[] = {nan, inf, -inf, 3e38f, -3e38f, 0.5f, -nan, 1e-3f};
    const float stored[] = {0.0f, 0.0f, 0.0f, 3e38f, -3e38f, 0.5f, 0.0f, 1e-3f};
    std::vector<float> replacement(480 * 4);
    for (std::size_t i = 0; i < replacement.size(); ++i) replacement[i] = sent[i % std::size(sent)];
    // The size is in bytes. One block goes in first, so that the stored values can be checked
    // against the expected ones before the other three follow.
    appendReplaceAudio(*engine, reinterpret_cast<const BYTE*>(replacement.data()), 480 * sizeof(float));
    ASSERT_EQ(engine->replaceFill, 1920);
    for (std::size_t i = 0; i < 480; ++i) {
        float got;
        // The store is addressed in bytes, so each sample is copied out instead of read through a
        // float pointer.
        std::memcpy(&got, engine->replaceBuffer + i * sizeof(float), sizeof got);
        ASSERT_EQ(got, stored[i % std::size(stored)]) << "sample " << i;
    }
    appendReplaceAudio(*engine, reinterpret_cast<const BYTE*>(replacement.data() + 480), 3 * 480 * sizeof(float));

    engine->engineEnabled = 1;
    engine->audioExchange = 1;
    for (auto* filter : {&engine->bassTrebleLeft, &engine->bassTrebleRight}) {
        filter->bassDb = 63.5;
        filter->trebleDb = 63.5;
    }
    // A gain of 63.5 dB is a factor of about 1500, so 3e38 would pass the largest float, about
    // 3.4e38, and become infinite if the filters did not saturate.
    engine->bassGain = 63.5f;
    engine->trebleGain = 63.5f;
    // Each round consumes one block of 1920 bytes, so these four use up the 7680 stored bytes, and
    // both settings run twice. Adding or removing a round would break the check for an empty store
    // at the end.
    for (int dry : {0, 1, 0, 1}) {
        SCOPED_TRACE(dry != 0 ? "dry blend" : "tone only");
        engine->dryMix = static_cast<UINT8>(dry);
        std::vector<float> input(480, 0.25f), output(480, 0.0f);
        ASSERT_EQ(testsupport::processBlock(*engine, input.data(), output.data(), 480).u32ValidFrameCount, 480u);
        for (float v : output) ASSERT_TRUE(std::isfinite(v)) << v;
    }
    EXPECT_EQ(engine->replaceFill, 0) << "all four blocks were replaced";
}

}  // namespace
