// The built plug-in as a guest in a host's process: it leaves the host's floating-point mode as
// it found it, writes every frame of the host's output, never holds up the audio thread for a
// control application that has stopped, and follows a rate the host sets while resumed.
#include "RealtimeSupport.h"

#include <FrameKinds.h>
#include <PipeServer.h>
#include <Plugin.h>
#include <TestControlApp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>
#include <xmmintrin.h>

namespace realtimetest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr VstInt32 blockFrames = 480;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sends the settings (and what is to follow them on the same read) on the link's current
// connection and ends it: the format frame of the next connection proves they were applied.
bool putInForce(linktest::TestControlApp& app, const Settings& settings, const linktest::Bytes& after = {}) {
    const std::size_t before = app.frames().size();
    if (!app.send(linktest::concat({settings.frame(), after}))) return false;
    app.closeReadConnection();
    return linktest::waitUntil(
        [&] {
            const auto frames = app.frames();
            for (std::size_t i = before; i < frames.size(); ++i) {
                if (frames[i].bytes.size() == 8) return true;
            }
            return false;
        },
        15000);
}

// A plug-in resumed at 48 kHz beside a control application, with settings in force.
struct HostedPlugin {
    explicit HostedPlugin(const host::Module& module, float rateHz = 48000.0f) : plugin(module) {
        plugin.open();
        plugin.setSampleRate(rateHz);
        plugin.setBlockSize(blockFrames);
        plugin.resume();
    }
    bool announced() { return app.waitForFrames(1, 15000); }

    linktest::TestControlApp app;
    host::Plugin plugin;
};

// ---- floating-point mode -----------------------------------------------------------------

// The exception flags are sticky results of arithmetic, not a mode.
constexpr unsigned exceptionFlags = 0x3F;
unsigned mode() { return _mm_getcsr() & ~exceptionFlags; }

struct ModeReadings {
    unsigned before = 0;
    unsigned afterLoad = 0;
    unsigned threadStartedAfterLoad = 0;
    unsigned afterBlocks = 0;
    unsigned afterClose = 0;
    unsigned afterUnload = 0;
    bool processed = false;
};

// In a child of its own, so that the module is loaded for the first time in that process.
ModeReadings readingsInAFreshProcess(unsigned hostMode) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        ModeReadings r;
        _mm_setcsr(hostMode);
        r.before = mode();
        {
            host::Module module(VELOTHRIX_PLUGIN_PATH);
            r.afterLoad = mode();
            std::thread([&] { r.threadStartedAfterLoad = mode(); }).join();
            {
                HostedPlugin hosted(module);
                const bool inForce =
                    hosted.announced() && putInForce(hosted.app, Settings().effect(6).denoise().tone(12, -12).delay(4));
                std::vector<float> in(blockFrames), out(blockFrames);
                float* ins[] = {in.data()};
                float* outs[] = {out.data()};
                VoiceSignal voice;
                for (int b = 0; b < 50; ++b) {
                    voice.fill(in.data(), in.size());
                    hosted.plugin.processReplacing(ins, outs, blockFrames);
                }
                r.afterBlocks = mode();
                r.processed = inForce;
                hosted.plugin.close();
                r.afterClose = mode();
            }
        }
        r.afterUnload = mode();
        const ssize_t written = ::write(fds[1], &r, sizeof r);
        ::_exit(written == static_cast<ssize_t>(sizeof r) ? 0 : 1);
    }
    ::close(fds[1]);
    ModeReadings r;
    const ssize_t got = child > 0 ? ::read(fds[0], &r, sizeof r) : -1;
    ::close(fds[0]);
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    if (got != static_cast<ssize_t>(sizeof r) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return r;
}

TEST(HostSafety, LoadingProcessingAndClosingLeaveTheHostsFloatingPointMode) {
    linktest::ScopedRuntimeDir runtime;
    struct Case {
        const char* what;
        unsigned hostMode;
    };
    const Case cases[] = {
        {"the default mode", 0x1F80},
        {"a host that flushes denormals itself", 0x9FC0},
        {"a host rounding toward zero", 0x7F80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ModeReadings r = readingsInAFreshProcess(c.hostMode);
        ASSERT_TRUE(r.processed) << "the child did not get the settings in force";
        EXPECT_EQ(r.before, c.hostMode);
        EXPECT_EQ(r.afterLoad, r.before) << "loading changed the loading thread's mode";
        EXPECT_EQ(r.threadStartedAfterLoad, r.before) << "a thread started after the load inherits another mode";
        EXPECT_EQ(r.afterBlocks, r.before) << "processing left its mode behind";
        EXPECT_EQ(r.afterClose, r.before);
        EXPECT_EQ(r.afterUnload, r.before);
    }
}

// ---- every frame written -------------------------------------------------------------------

// What the host's buffer held before the call: a value the voice never comes near, so that a
// frame left as it was shows, also with quiet injected audio mixed onto it.
constexpr float marker = 0.9375f;

// Injected audio as a control application streams it, mixed after the effect: quiet, and not
// zero in any frame, so that a block it was mixed into is told by any frame that is not silent.
class InjectedStream {
public:
    static constexpr float peak = 0.015f;

    explicit InjectedStream(linktest::TestControlApp& application) : app(application) {}

    // The frame that tops what is sent but not yet consumed up to aheadFrames, or nothing when
    // that would be less than minimumSendFrames. What is not consumed then always fits one read
    // of the link, so no read ever cuts a frame of it short.
    linktest::Bytes topUp() {
        const std::uint64_t ahead = sentFrames - consumedFrames;
        if (ahead + minimumSendFrames > aheadFrames) return {};
        linktest::Bytes payload(static_cast<std::size_t>(aheadFrames - ahead) * sizeof(float));
        for (std::size_t at = 0; at < payload.size(); at += sizeof(float), ++sentFrames) {
            const float s = 0.01f + 0.005f * static_cast<float>(std::sin(0.05 * static_cast<double>(sentFrames)));
            std::memcpy(payload.data() + at, &s, sizeof s);
        }
        return linktest::frame(wire::kindInjectAudio, payload);
    }
    bool send() {
        const linktest::Bytes bytes = topUp();
        return bytes.empty() || app.send(bytes);
    }
    // A block the audio was mixed into consumed one block of it.
    void consumed(std::uint64_t frames) { consumedFrames += frames; }

private:
    static constexpr std::uint64_t aheadFrames = 4800;
    static constexpr std::uint64_t minimumSendFrames = 480;
    static_assert(aheadFrames * sizeof(float) + aheadFrames / minimumSendFrames * (wire::lengthFieldBytes + 1) <=
                  wire::readBufferBytes);

    linktest::TestControlApp& app;
    std::uint64_t sentFrames = 0;
    std::uint64_t consumedFrames = 0;
};

TEST(HostSafety, NoFrameOfTheHostsOutputKeepsWhatItHeld) {
    linktest::ScopedRuntimeDir runtime;
    host::Module module(VELOTHRIX_PLUGIN_PATH);
    struct Case {
        const char* what;
        Settings settings;
        double seconds;
        bool injected;  // a silent input with injected audio streamed from the first block on
    };
    // The shifter hands back short blocks while it fills and whenever a sweep's pitch moves. With
    // the exchange on and nothing sent back (a recording), a block counts 0 frames but is heard.
    // Injected audio is mixed after the effect over the whole block, also after a short result.
    const Case cases[] = {
        {"pitch-up-4 from its first block", Settings().effect(6), 2.0, false},
        {"pitch-up-4, recorded by the application", Settings().effect(6).exchange(), 2.0, false},
        {"pitch-sweep", Settings().effect(10), 60.0, false},
        {"slow-pitch-sweep", Settings().effect(11), 60.0, false},
        {"fast-pitch-sweep", Settings().effect(12), 60.0, false},
        {"pitch-up-4 with injected audio from its first block", Settings().effect(6).injectGain(100), 2.0, true},
        {"pitch-sweep with injected audio", Settings().effect(10).injectGain(100), 60.0, true},
    };
    const VstInt32 sizes[] = {480, 480, 256, 1000, 37, 480, 4096, 1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostedPlugin hosted(module);
        ASSERT_TRUE(hosted.announced());
        InjectedStream injected(hosted.app);
        ASSERT_TRUE(putInForce(hosted.app, c.settings, c.injected ? injected.topUp() : linktest::Bytes{}));
        const float staleBand = c.injected ? InjectedStream::peak : 0.0f;
        std::vector<float> in(4096, 0.0f), out(4096 + 1);  // one frame beyond the largest block
        float* ins[] = {in.data()};
        float* outs[] = {out.data()};
        VoiceSignal voice;
        const auto total = static_cast<std::uint64_t>(c.seconds * 48000.0);
        std::uint64_t done = 0, stale = 0, blocks = 0, heard = 0;
        for (std::size_t b = 0; done < total; ++b) {
            const VstInt32 frames = sizes[b % std::size(sizes)];
            if (c.injected) {
                ASSERT_TRUE(injected.send());
                std::fill_n(in.begin(), frames, 0.0f);  // the plug-in may have worked in it
            } else {
                voice.fill(in.data(), static_cast<std::size_t>(frames));
            }
            std::fill(out.begin(), out.end(), marker);
            hosted.plugin.processReplacing(ins, outs, frames);
            std::uint64_t heardHere = 0;
            for (VstInt32 i = 0; i < frames; ++i) {
                stale += std::abs(out[i] - marker) <= staleBand ? 1 : 0;
                heardHere += out[i] != 0.0f ? 1 : 0;
            }
            EXPECT_EQ(out[frames], marker) << "wrote past the block";
            if (c.injected && heardHere > 0) injected.consumed(static_cast<std::uint64_t>(frames));
            // The blocks run far faster than a host's; a block without the injected audio found
            // the link still reading the stream, and the next one gives it a moment.
            if (c.injected && heardHere == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            heard += heardHere;
            done += static_cast<std::uint64_t>(frames);
            ++blocks;
        }
        EXPECT_EQ(stale, 0u) << "frames left as the host's buffer held them, in " << blocks << " blocks";
        // Blocks run far faster than real time: on a loaded machine the link may fall behind the
        // injected stream for a while, so only a tenth of it must have been heard.
        EXPECT_GT(heard, c.injected ? total / 10 : total / 2)
            << "the processed voice or the injected audio did not reach the host";
    }
}

// ---- a control application that has stopped --------------------------------------------

// Serves both pipes, puts the settings in force, then reads nothing more, as a stopped (or
// hostile) application: the plug-in's writes pile up until the pipe has no room.
class StalledControlApp {
public:
    bool start() {
        DWORD error = 0;
        return toPlugin.listen(wire::readPipeName, error) && fromPlugin.listen(wire::writePipeName, error);
    }

    // Waits for the plug-in's first connection and its format frame, sends the settings, ends
    // that connection and waits for the next connection's format frame; then stops reading.
    bool putInForceAndStall(const Settings& settings) {
        win32::PipeConnection first;
        if (toPlugin.accept(first, 15000) != win32::Io::ok) return false;
        if (fromPlugin.accept(written, 15000) != win32::Io::ok || !readFormatFrame()) return false;
        const auto frame = settings.frame();
        if (first.writeAll(frame.data(), frame.size(), 5000) != win32::Io::ok) return false;
        first.close();
        return toPlugin.accept(held, 15000) == win32::Io::ok && readFormatFrame();
    }

private:
    bool readFormatFrame() {
        std::uint8_t bytes[8];
        std::size_t have = 0;
        while (have < sizeof bytes) {
            std::size_t got = 0;
            if (written.readSome(bytes + have, sizeof bytes - have, got, 15000) != win32::Io::ok) return false;
            have += got;
        }
        return bytes[0] == 6 && bytes[1] == 0;
    }

    win32::PipeServer toPlugin;
    win32::PipeServer fromPlugin;
    win32::PipeConnection written;
    win32::PipeConnection held;
};

TEST(HostSafety, AControlApplicationThatStopsReadingNeverHoldsUpABlock) {
    linktest::ScopedRuntimeDir runtime;
    StalledControlApp app;
    ASSERT_TRUE(app.start());
    host::Module module(VELOTHRIX_PLUGIN_PATH);
    host::Plugin plugin(module);
    plugin.open();
    plugin.setSampleRate(48000.0f);
    plugin.resume();
    ASSERT_TRUE(app.putInForceAndStall(Settings().effect(6).exchange()));

    // 1000 blocks send about 1.9 MB, far more than the pipe holds.
    constexpr double hangBoundMs = 2000.0;
    std::vector<float> in(blockFrames), out(blockFrames);
    float* ins[] = {in.data()};
    float* outs[] = {out.data()};
    VoiceSignal voice;
    double worstMs = 0.0;
    for (int b = 0; b < 1000; ++b) {
        voice.fill(in.data(), in.size());
        const auto start = Clock::now();
        plugin.processReplacing(ins, outs, blockFrames);
        worstMs = std::max(worstMs, msSince(start));
    }
    RecordProperty("worst_block_ms", std::to_string(worstMs));
    EXPECT_LT(worstMs, hangBoundMs);
    EXPECT_EQ(plugin.close(), 1);
}

// ---- a rate set while resumed --------------------------------------------------------------

// Ring modulation multiplies by a 25 Hz sine made for the engine's rate: at the wrong rate it
// comes out at 25 x 48000 / 44100 = 27.2 Hz.
TEST(HostSafety, ARateSetWhileResumedIsTheRateRingModulationRunsAt) {
    linktest::ScopedRuntimeDir runtime;
    host::Module module(VELOTHRIX_PLUGIN_PATH);
    HostedPlugin hosted(module, 44100.0f);
    ASSERT_TRUE(hosted.announced());
    hosted.plugin.setSampleRate(48000.0f);
    // The new rate is announced on a new connection, where the settings then go.
    ASSERT_TRUE(hosted.app.waitForFrames(2, 15000));
    // Our accept of that connection may trail the announcement: settings sent before it would go
    // to the closed one.
    ASSERT_TRUE(hosted.app.waitForReadConnections(2, 15000));
    const auto frames = hosted.app.frames();
    ASSERT_EQ(frames.back().bytes, (linktest::Bytes{6, 0, 1, 32, 0x80, 0xBB, 0, 0}));
    ASSERT_TRUE(putInForce(hosted.app, Settings().effect(4)));

    constexpr int seconds = 4;
    std::vector<float> in(blockFrames), out(blockFrames), signal;
    float* ins[] = {in.data()};
    float* outs[] = {out.data()};
    for (int b = 0; b < seconds * 48000 / blockFrames; ++b) {
        std::fill(in.begin(), in.end(), 0.5f);  // steady input: the output is the modulator
        hosted.plugin.processReplacing(ins, outs, blockFrames);
        signal.insert(signal.end(), out.begin(), out.end());
    }
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < signal.size(); ++i) crossings += (signal[i - 1] < 0.0f) != (signal[i] < 0.0f) ? 1 : 0;
    EXPECT_NEAR(static_cast<double>(crossings) / 2.0 / seconds, 25.0, 0.5);
}

}  // namespace
}  // namespace realtimetest
