// The control link end to end: the built plug-in module loaded through host/, as a host loads
// it, against the test control application.
#include "TestControlApp.h"

#include <Plugin.h>
#ifndef _WIN32
#include <ThreadCount.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace linktest;
using namespace std::chrono_literals;

namespace {

const Bytes mono48k = {0x06, 0x00, 0x01, 0x20, 0x80, 0xBB, 0x00, 0x00};

const host::Module& module() {
    static host::Module loaded(VELOTHRIX_PLUGIN_PATH);
    return loaded;
}

// Settings bytes 0..18: effect id, processing on, the given injection gain byte and exchange.
Bytes settings(std::uint8_t effect, std::uint8_t injectGain = 0, std::uint8_t exchange = 0) {
    return settingsMessage({effect, 0, 0, 0, 0, injectGain, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, exchange}, 19);
}

Bytes floatFrame(std::uint8_t kind, std::size_t samples, float value) {
    Bytes payload(samples * sizeof(float));
    for (std::size_t i = 0; i < samples; ++i) std::memcpy(payload.data() + i * sizeof(float), &value, sizeof value);
    return frame(kind, payload);
}

std::vector<float> tone(std::size_t frames) {
    std::vector<float> v(frames);
    for (std::size_t i = 0; i < frames; ++i) v[i] = 0.2f + 0.1f * static_cast<float>(i % 5);
    return v;
}

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class LinkPlugin : public ::testing::Test {
protected:
    ScopedRuntimeDir runtimeDir;
    TestControlApp app{false};
    std::unique_ptr<host::Plugin> plugin;

    void TearDown() override {
        plugin.reset();
        app.stop();
    }

    void startPlugin() {
        plugin = std::make_unique<host::Plugin>(module());
        plugin->open();
        plugin->setSampleRate(48000.0f);
        plugin->setBlockSize(480);
        plugin->resume();
    }

    // One host block; input is copied so that the caller's stays as it was.
    std::vector<float> process(const std::vector<float>& input) {
        std::vector<float> in = input;
        std::vector<float> out(input.size(), -9.0f);
        float* ins[] = {in.data()};
        float* outs[] = {out.data()};
        plugin->processReplacing(ins, outs, static_cast<VstInt32>(input.size()));
        return out;
    }

    // Blocks are processed until one comes out as wanted: settings arrive without a reply.
    bool processUntil(const std::vector<float>& input, const std::function<bool(const std::vector<float>&)>& wanted) {
        return waitUntil([&] { return wanted(process(input)); });
    }

    // Everything written before this has been read: the connection is ended from our side and
    // the plug-in's next connection announces itself again.
    void flushConnection() {
        const std::size_t before = app.frames().size();
        app.closeReadConnection();
        ASSERT_TRUE(app.waitForFrames(before + 1));
    }
};

bool allEqual(const std::vector<float>& v, float value) {
    for (float x : v) {
        if (x != value) return false;
    }
    return true;
}

TEST_F(LinkPlugin, AnnouncesSwitchesOnAndOffAndReconnects) {
    app.start();
    startPlugin();
    ASSERT_TRUE(app.waitForFrames(1));
    EXPECT_EQ(app.frames()[0].bytes, mono48k);

    const std::vector<float> input = tone(480);
    EXPECT_EQ(process(input), input) << "transparent until the application switches it on";

    ASSERT_TRUE(app.send(settings(17)));  // mute
    ASSERT_TRUE(processUntil(input, [](const std::vector<float>& out) { return allEqual(out, 0.0f); }));

    const auto sentAt = Clock::now();
    ASSERT_TRUE(app.send(Bytes{0x01}));
    ASSERT_TRUE(processUntil(input, [&](const std::vector<float>& out) { return out == input; }));
    ASSERT_TRUE(app.waitForReadConnections(2));
    const double reconnectMs = std::chrono::duration<double, std::milli>(app.lastReadConnectionAt() - sentAt).count();
    std::printf("plug-in reconnect after a one-byte read: %.1f ms\n", reconnectMs);
    EXPECT_GT(reconnectMs, 400.0);
    EXPECT_LT(reconnectMs, 3000.0);
    ASSERT_TRUE(app.waitForFrames(2));
    EXPECT_EQ(app.frames()[1].bytes, mono48k);
}

TEST_F(LinkPlugin, RecoversAfterTheApplicationRestarts) {
    app.start();
    startPlugin();
    ASSERT_TRUE(app.waitForFrames(1));
    app.stop();
    app.start();
    ASSERT_TRUE(app.send(settings(17)));  // read by the first connection to the new instance
    const std::vector<float> input = tone(480);
    ASSERT_TRUE(processUntil(input, [](const std::vector<float>& out) { return allEqual(out, 0.0f); }));
    EXPECT_TRUE(app.frames().empty()) << "that connection's format frame went to the stale handle";
    app.closeReadConnection();
    ASSERT_TRUE(app.waitForFrames(1));
    EXPECT_EQ(app.frames()[0].bytes, mono48k);
}

TEST_F(LinkPlugin, ExchangeSendsBlocksAndPlaysReplacementAudio) {
    app.start();
    startPlugin();
    ASSERT_TRUE(app.waitForFrames(1));
    ASSERT_TRUE(app.send(settings(0, 0, 1)));
    const std::vector<float> input = tone(480);
    ASSERT_TRUE(waitUntil([&] {
        process(input);
        return app.frames().size() >= 2;
    }));
    const Bytes block = app.frames()[1].bytes;
    ASSERT_EQ(block.size(), 1923u);
    EXPECT_EQ(block[0] | (block[1] << 8), 1921);
    EXPECT_EQ(block[2], 100);
    EXPECT_EQ(0, std::memcmp(block.data() + 3, input.data(), 1920));

    const std::vector<float> long2560 = tone(2560);
    EXPECT_EQ(process(long2560), long2560) << "no replacement buffered: the block passes";
    // Frames of the blocks above may still be on their way; the long block's is the one that
    // does not start with a 480-frame block's length.
    Bytes cut;
    ASSERT_TRUE(waitUntil([&] {
        for (const ReceivedFrame& f : app.frames()) {
            if (f.bytes.size() > 1923) cut = f.bytes;
        }
        return !cut.empty();
    }));
    ASSERT_EQ(cut.size(), 10242u);
    EXPECT_EQ(cut[0] | (cut[1] << 8), 10240);
    EXPECT_EQ(0, std::memcmp(cut.data() + 3, long2560.data(), 10239));

    // An 'f' of 1922 bytes is dropped whole, so the block after it is exactly the next frame.
    ASSERT_TRUE(app.send(concat({audioFrame(102, 1922, 0x3F), floatFrame(102, 480, 0.7f)})));
    ASSERT_TRUE(processUntil(input, [](const std::vector<float>& out) { return allEqual(out, 0.7f); }));
    EXPECT_EQ(process(input), input) << "the store is empty again";
}

TEST_F(LinkPlugin, InjectionStoreAtItsLimit) {
    struct Case {
        const char* name;
        std::size_t fillBytes;
        bool injected;
    };
    // A fresh plug-in's store is filled to fillBytes, then one 'd' of 1920 bytes arrives.
    const Case cases[] = {
        {"exactly 1920 below the limit: the store empties", 102400 - 1920, false},
        {"4 bytes more room: the frame is appended", 102400 - 1924, true},
    };
    const std::vector<float> input(480, 0.25f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.start();
        startPlugin();
        ASSERT_TRUE(app.waitForFrames(1));
        ASSERT_TRUE(app.send(settings(0, 0)));  // gain 0: nothing is consumed while we fill
        std::size_t left = c.fillBytes;
        while (left > 0) {
            // One frame per connection, so that no read can cut one short.
            const std::size_t samples = std::min<std::size_t>(left, 20096) / 4;
            ASSERT_TRUE(app.send(floatFrame(100, samples, 0.5f)));
            flushConnection();
            left -= samples * 4;
        }
        ASSERT_TRUE(app.send(floatFrame(100, 480, 0.5f)));
        ASSERT_TRUE(app.send(settings(0, 100)));  // gain 1.0
        if (c.injected) {
            ASSERT_TRUE(processUntil(input, [](const std::vector<float>& out) { return allEqual(out, 0.75f); }));
        } else {
            flushConnection();
            EXPECT_EQ(process(input), input) << "nothing left to inject";
        }
        plugin.reset();
        app.stop();
    }
}

TEST_F(LinkPlugin, DestructionIsPromptWhateverTheThreadIsDoing) {
    enum class Application { running, never, gone };
    struct Case {
        const char* name;
        Application application;
        double boundMs;
    };
    // With the application the thread sits in its read; without it, it waits between opens,
    // for the runtime folder to appear or, once an application has left it, for a new one.
    const Case cases[] = {
        {"blocked in a read", Application::running, 200.0},
        {"pausing, no runtime folder", Application::never, 50.0},
        {"pausing, the application gone", Application::gone, 50.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.application != Application::never) app.start();
        if (c.application == Application::gone) app.stop();
        startPlugin();
        if (c.application == Application::running) {
            ASSERT_TRUE(app.waitForFrames(1));
        }
        std::this_thread::sleep_for(30ms);
        const auto start = Clock::now();
        plugin->close();
        const double ms = msSince(start);
        std::printf("plug-in close while %s: %.2f ms\n", c.name, ms);
        EXPECT_LT(ms, c.boundMs);
        plugin.reset();
        app.stop();
    }
}

// An instance that has been looking for the application since before it started finds it as
// soon as it is there, not one pause of its own later.
TEST_F(LinkPlugin, AnInstanceWaitingForTheApplicationFindsItAtOnce) {
    // A hang guard, generous for a loaded machine: the time found is printed, and the benchmark
    // of idle instances measures what waiting costs.
    constexpr double foundWithinMs = 3000.0;
    struct Case {
        const char* name;
        bool folderLeftBehind;
    };
    const Case cases[] = {{"first application", false}, {"a new application after one has quit", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.folderLeftBehind) {
            app.start();
            app.stop();
        }
        startPlugin();
        std::this_thread::sleep_for(300ms);  // past its first attempts, into its wait
        const auto started = Clock::now();
        app.start();
        ASSERT_TRUE(app.waitForReadConnections(1));
        const double foundMs = std::chrono::duration<double, std::milli>(app.lastReadConnectionAt() - started).count();
        std::printf("plug-in found the application (%s) after %.1f ms\n", c.name, foundMs);
        EXPECT_LT(foundMs, foundWithinMs);
        ASSERT_TRUE(app.waitForFrames(1));
        EXPECT_EQ(app.frames()[0].bytes, mono48k);
        plugin.reset();
        app.stop();
    }
}

#ifndef _WIN32
// Idle instances each wait in their link thread, beside the one folder watch they share; after
// the last one has closed nothing of them is left running, so the host may unload the module.
TEST(LinkPluginThreads, IdleInstancesLeaveNoThreadAfterClose) {
    ScopedRuntimeDir runtimeDir;
    constexpr std::size_t instances = 32;
    const std::size_t before = testsupport::baselineThreadCount();
    ASSERT_GT(before, 0u);
    {
        std::vector<std::unique_ptr<host::Plugin>> plugins;
        for (std::size_t i = 0; i < instances; ++i) {
            plugins.push_back(std::make_unique<host::Plugin>(module()));
            plugins.back()->setSampleRate(48000.0f);
            plugins.back()->resume();
        }
        EXPECT_TRUE(waitUntil([&] { return testsupport::processThreadCount() == before + instances + 1; }))
            << testsupport::processThreadCount() - before << " threads more";
        for (auto& p : plugins) EXPECT_EQ(p->close(), 1);
    }
    EXPECT_TRUE(waitUntil([&] { return testsupport::processThreadCount() == before; }))
        << testsupport::processThreadCount() - before << " threads left";
}
#endif

}  // namespace
