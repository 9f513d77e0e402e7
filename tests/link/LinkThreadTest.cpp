// The link thread against the test control application, with a real engine record: format
// announcement, settings and audio over the pipe, reconnection, restart of the application,
// one thread per engine, and a stop that never kills the thread.
#include <EngineFixture.h>
#include "TestControlApp.h"

#include <FrameKinds.h>
#include <LinkThread.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

using namespace linktest;
using testsupport::EnginePtr;
using testsupport::makeEngine;
using namespace std::chrono_literals;

namespace {

const Bytes mono48k = {0x06, 0x00, 0x01, 0x20, 0x80, 0xBB, 0x00, 0x00};

// 19-byte settings: effect 6, processing on, everything else off.
Bytes processingOn(std::uint8_t effect = 6) {
    return settingsMessage({effect, 0, 0, 0, 0, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 19);
}

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class LinkThread : public ::testing::Test {
protected:
    ScopedRuntimeDir runtimeDir;
    TestControlApp app{false};
    EnginePtr engine = makeEngine();

    void TearDown() override {
        engine.reset();
        app.stop();
    }
};

TEST_F(LinkThread, FormatFrameArrivesBeforeTheFirstRead) {
    app.start();
    engine->initFormat(48000, 1, 32, 480);
    ASSERT_TRUE(app.waitForFrames(1));
    EXPECT_EQ(app.frames()[0].bytes, mono48k);
    ASSERT_TRUE(app.waitForReadConnections(1));
    // The thread is now reading: settings sent after the announcement are applied.
    ASSERT_TRUE(app.send(processingOn()));
    EXPECT_TRUE(waitUntil([&] { return engine->engineEnabled.load() == 1; }));
    EXPECT_EQ(engine->effectId.load(), 6);
}

TEST_F(LinkThread, NoFormatFrameWhileTheFormatIsUnsetAndTheNewOneAfterAChange) {
    app.start();
    engine->initFormat(48000, 0, 32, 480);  // no channels: no format to announce
    ASSERT_TRUE(app.waitForReadConnections(1));
    // A settings frame round trip shows the thread has passed its announcement.
    ASSERT_TRUE(app.send(settingsMessage({3}, 1)));
    ASSERT_TRUE(waitUntil([&] { return engine->effectId.load() == 3; }));
    EXPECT_TRUE(app.frames().empty());

    // The format change ends the connection; the next one announces the new format.
    engine->initFormat(44100, 1, 32, 480);
    ASSERT_TRUE(app.waitForFrames(1));
    EXPECT_EQ(app.frames()[0].bytes, (Bytes{0x06, 0x00, 0x01, 0x20, 0x44, 0xAC, 0x00, 0x00}));
    ASSERT_TRUE(app.waitForReadConnections(2));
    EXPECT_EQ(app.readConnections(), 2u);
}

TEST_F(LinkThread, RepeatedInitFormatKeepsOneThread) {
    app.start();
    engine->initFormat(48000, 1, 32, 480);
    ASSERT_TRUE(app.waitForFrames(1));
    const HANDLE thread = engine->linkThreadHandle;
    for (int i = 0; i < 3; ++i) engine->initFormat(48000, 1, 32, 480);
    EXPECT_EQ(engine->linkThreadHandle, thread);
    // One thread, one connection: a settings frame is still read, no new connection was made.
    ASSERT_TRUE(app.send(processingOn(8)));
    ASSERT_TRUE(waitUntil([&] { return engine->effectId.load() == 8; }));
    EXPECT_EQ(app.readConnections(), 1u);
    EXPECT_EQ(app.frames().size(), 1u);
}

TEST_F(LinkThread, ShortReadsEndTheConnectionAndItComesBackAfterTheLongPause) {
    app.start();
    engine->initFormat(48000, 1, 32, 480);
    ASSERT_TRUE(app.waitForFrames(1));
    ASSERT_TRUE(app.send(processingOn()));
    ASSERT_TRUE(waitUntil([&] { return engine->engineEnabled.load() == 1; }));

    struct Case {
        std::size_t bytes;
        UINT8 enabledAfter;
    };
    std::size_t connections = 1;
    for (const Case c : {Case{2, 1}, Case{1, 0}}) {
        SCOPED_TRACE(c.bytes);
        const auto sentAt = Clock::now();
        ASSERT_TRUE(app.send(Bytes(c.bytes, 0x01)));
        ASSERT_TRUE(app.waitForReadConnections(++connections));
        const double reconnectMs =
            std::chrono::duration<double, std::milli>(app.lastReadConnectionAt() - sentAt).count();
        std::printf("reconnect after a %zu-byte read: %.1f ms\n", c.bytes, reconnectMs);
        EXPECT_GT(reconnectMs, 400.0);
        EXPECT_LT(reconnectMs, 3000.0);
        EXPECT_EQ(engine->engineEnabled.load(), c.enabledAfter);
        EXPECT_EQ(engine->effectId.load(), 6) << "the other settings stay";
        // Every connection announces again, through the write pipe that stayed open.
        ASSERT_TRUE(app.waitForFrames(connections));
        EXPECT_EQ(app.frames().back().bytes, mono48k);
        EXPECT_EQ(app.writeConnections(), 1u);
    }
}

TEST_F(LinkThread, RecoversAfterTheApplicationRestarts) {
    app.start();
    engine->initFormat(48000, 1, 32, 480);
    ASSERT_TRUE(app.waitForFrames(1));
    app.stop();
    app.start();
    // First connection to the new instance: its format frame goes to the stale write handle
    // and fails, so nothing arrives; the thread reads on.
    ASSERT_TRUE(app.waitForReadConnections(1));
    ASSERT_TRUE(app.send(settingsMessage({4}, 1)));
    ASSERT_TRUE(waitUntil([&] { return engine->effectId.load() == 4; }));
    EXPECT_TRUE(app.frames().empty());
    EXPECT_EQ(app.writeConnections(), 0u);
    // The next connection opens the write pipe again and announces.
    ASSERT_TRUE(app.send(Bytes{0x00, 0x00}));
    ASSERT_TRUE(app.waitForFrames(1));
    EXPECT_EQ(app.frames()[0].bytes, mono48k);
    ASSERT_TRUE(app.waitForReadConnections(2));
    EXPECT_EQ(app.readConnections(), 2u);
}

TEST_F(LinkThread, AudioStoresFilledOverThePipeAtTheirLimits) {
    app.start();
    engine->initFormat(48000, 1, 32, 480);
    ASSERT_TRUE(app.waitForFrames(1));
    auto fills = [&] {
        EnterCriticalSection(&engine->injectLock);
        EnterCriticalSection(&engine->replaceLock);
        const std::pair<INT32, INT32> both{engine->injectFill, engine->replaceFill};
        LeaveCriticalSection(&engine->replaceLock);
        LeaveCriticalSection(&engine->injectLock);
        return both;
    };
    // 5 + 5 frames of 20096 bytes bring both stores to 100480, exactly 1920 below the limit.
    // The pipe is a byte stream and a frame cut by a read is lost, so each write waits for the
    // one before it to be taken, as the application does.
    for (INT32 i = 1; i <= 5; ++i) {
        ASSERT_TRUE(app.send(audioFrame(100, 20096)));
        ASSERT_TRUE(waitUntil([&] { return fills().first == 20096 * i; }));
        ASSERT_TRUE(app.send(audioFrame(102, 20096)));
        ASSERT_TRUE(waitUntil([&] { return fills().second == 20096 * i; }));
    }
    // 1920 more bytes: the injection store empties, the replacement payload is dropped, and so
    // is an 'f' of 1922 bytes whatever the fill. A settings frame behind them marks the end.
    ASSERT_TRUE(app.send(
        concat({audioFrame(100, 1920), audioFrame(102, 1920), audioFrame(102, 1922), settingsMessage({5}, 1)})));
    ASSERT_TRUE(waitUntil([&] { return engine->effectId.load() == 5; }));
    EnterCriticalSection(&engine->injectLock);
    EXPECT_EQ(engine->injectFill, 0);
    LeaveCriticalSection(&engine->injectLock);
    EnterCriticalSection(&engine->replaceLock);
    EXPECT_EQ(engine->replaceFill, 100480);
    LeaveCriticalSection(&engine->replaceLock);
}

TEST_F(LinkThread, DestructionWhileBlockedInARead) {
    app.start();
    engine->initFormat(48000, 1, 32, 480);
    ASSERT_TRUE(app.waitForFrames(1));
    std::this_thread::sleep_for(20ms);  // let it settle into its read
    const auto start = Clock::now();
    engine.reset();
    const double ms = msSince(start);
    std::printf("destruction blocked in a read: %.2f ms\n", ms);
    EXPECT_LT(ms, 200.0);
}

TEST_F(LinkThread, DestructionWhilePausing) {
    engine->initFormat(48000, 1, 32, 480);  // no application: the thread pauses between opens
    std::this_thread::sleep_for(30ms);
    const auto start = Clock::now();
    engine.reset();
    const double ms = msSince(start);
    std::printf("destruction in a pause: %.2f ms\n", ms);
    EXPECT_LT(ms, 50.0);
}

TEST_F(LinkThread, DestructionWhileWaitingForABusyPipe) {
    // A server that never accepts, its backlog filled: the thread's open finds the pipe busy
    // and waits up to 5 s for it.
    win32::PipeServer busy;
    DWORD error = 0;
    ASSERT_TRUE(busy.listen(wire::readPipeName, error, 0));
    std::vector<HANDLE> queued;
    for (int i = 0; i < 64; ++i) {
        const HANDLE h = CreateFileA(wire::readPipeName, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            ASSERT_EQ(GetLastError(), ERROR_PIPE_BUSY);
            break;
        }
        queued.push_back(h);
    }
    engine->initFormat(48000, 1, 32, 480);
    std::this_thread::sleep_for(50ms);
    const auto start = Clock::now();
    engine.reset();
    const double ms = msSince(start);
    std::printf("destruction waiting for a busy pipe: %.2f ms\n", ms);
    EXPECT_LT(ms, 200.0);
    for (HANDLE h : queued) CloseHandle(h);
}

TEST(LinkThreadLifecycle, DestructionRightAfterStartAndWithoutAFormat) {
    ScopedRuntimeDir runtimeDir;
    for (int i = 0; i < 20; ++i) {
        EnginePtr engine = makeEngine();
        engine->initFormat(48000, 1, 32, 480);
        engine.reset();  // the thread may not have run yet: it must still see the stop
    }
    const auto start = Clock::now();
    EnginePtr never = makeEngine();
    never.reset();
    EXPECT_LT(msSince(start), 50.0) << "no thread, nothing to wait for";
    EXPECT_EQ(linkThreadStart(nullptr), 0u);
}

}  // namespace
