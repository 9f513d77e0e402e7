// The WASAPI backend's own logic on a fake device: it opens the devices it was told, runs the
// real plug-in on the device's callback without allocating, reports its figures, and opens the
// devices again after they stopped by themselves.
#include <gtest/gtest.h>

#include <AllocationTripwire.h>
#include <RuntimeDir.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <algorithm>
#include <vector>

#include "live/AudioBackend.h"

namespace {

using namespace control;

// Records what the backend asks of it; the test calls the callback in place of the device's
// real-time thread.
struct FakeDeviceState {
    std::string input, output;
    int rateHz = 0;
    int periodFrames = 0;
    int opens = 0;
    int failOpens = 0;  // the next opens that fail, as a device still missing does
    bool started = false;
    DuplexCallback* callback = nullptr;
    // The monitor's stream to the default output
    int playbackOpens = 0;
    int failPlaybackOpens = 0;
    int playbackRateHz = 0;
    PlaybackCallback* playback = nullptr;
};

class FakePlayback : public PlaybackStream {
public:
    explicit FakePlayback(FakeDeviceState& s) : state(s) {}
    ~FakePlayback() override { state.playback = nullptr; }
    std::string name() const override { return "Speakers"; }

private:
    FakeDeviceState& state;
};

class FakeDevice : public AudioDevice {
public:
    explicit FakeDevice(FakeDeviceState& s) : state(s) {}
    DeviceList list() override { return {{{"Mic", true}, {"Headset Mic", false}}, {{"Cable Input", false}}}; }
    DuplexFormat open(const std::string& input, const std::string& output, int rateHz, int periodFrames,
                      DuplexCallback& cb) override {
        ++state.opens;
        if (state.failOpens > 0) {
            --state.failOpens;
            throw std::runtime_error("no such device");
        }
        state.input = input;
        state.output = output;
        state.rateHz = rateHz;
        state.periodFrames = periodFrames;
        state.callback = &cb;
        return {input, output, rateHz, periodFrames, 3 * periodFrames};
    }
    void start() override { state.started = true; }
    void close() override {
        state.started = false;
        state.callback = nullptr;
    }
    std::unique_ptr<PlaybackStream> openDefaultPlayback(int rateHz, int, PlaybackCallback& cb) override {
        ++state.playbackOpens;
        if (state.failPlaybackOpens > 0) {
            --state.failPlaybackOpens;
            throw std::runtime_error("no default output");
        }
        state.playbackRateHz = rateHz;
        state.playback = &cb;
        return std::make_unique<FakePlayback>(state);
    }

private:
    FakeDeviceState& state;
};

class DeviceBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        options.input = "Mic";
        options.output = "Cable Input";
        options.sampleRateHz = 48000;
        options.periodFrames = 256;
        backend = makeDeviceBackend(chain, std::make_unique<FakeDevice>(device), options);
        in.resize(256);
        out.resize(256);
    }
    void TearDown() override {
        backend->stop();
        chain.close();
    }

    // One period of a 220 Hz tone through the device's callback.
    void period() {
        for (float& x : in)
            x = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 220.0 * static_cast<double>(phase++) / 48000.0));
        device.callback->duplex(in.data(), out.data(), in.size());
    }

    // No control application runs: the plug-in passes its input through unchanged.
    testsupport::ScopedRuntimeDir runtime;
    LiveChain chain{VELOTHRIX_PLUGIN, 1};
    FakeDeviceState device;
    BackendOptions options;
    std::unique_ptr<AudioBackend> backend;
    std::vector<float> in, out;
    long phase = 0;
};

TEST_F(DeviceBackendTest, RunsThePlugInOnTheDeviceCallbackWithoutAllocating) {
    backend->setPluginLatencyMs(50.0);
    backend->start();
    EXPECT_EQ(device.input, "Mic");
    EXPECT_EQ(device.output, "Cable Input");
    EXPECT_EQ(device.rateHz, 48000);
    EXPECT_EQ(device.periodFrames, 256);
    ASSERT_TRUE(device.started);
    EXPECT_EQ(backend->describeRoute(), "WASAPI, from \"Mic\" to \"Cable Input\"");

    for (int i = 0; i < 100; ++i) period();
    std::size_t allocations = 0;
    {
        testsupport::AllocationTripwire tripwire;
        for (int i = 0; i < 1000; ++i) period();
        allocations = tripwire.allocations();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(out, in) << "the plug-in did not pass the captured period to the output";

    const LiveSnapshot s = backend->snapshot();
    EXPECT_EQ(s.backend, "wasapi");
    EXPECT_EQ(s.state, "running");
    EXPECT_EQ(s.input, "Mic");
    EXPECT_EQ(s.output, "Cable Input");
    EXPECT_EQ(s.sampleRateHz, 48000);
    EXPECT_EQ(s.periodFrames, 256);
    EXPECT_EQ(s.periods, 1100u);
    EXPECT_DOUBLE_EQ(s.bufferedMs, 16.0);  // the fake's three periods
    EXPECT_DOUBLE_EQ(s.roundTripMs, 66.0);
    EXPECT_NEAR(s.inputLevel.peak, 0.5f, 0.01f);
    EXPECT_NEAR(s.outputLevel.peak, 0.5f, 0.01f);

    backend->stop();
    EXPECT_FALSE(device.started);
    EXPECT_EQ(device.callback, nullptr);
}

// Unplugged or its server restarted: maintain() opens the devices again, on every turn until
// they are there.
TEST_F(DeviceBackendTest, DevicesThatStoppedAreOpenedAgainByName) {
    backend->start();
    backend->maintain();
    EXPECT_EQ(device.opens, 1) << "opened again while running";

    device.callback->lost();
    EXPECT_EQ(backend->snapshot().state, "waiting for the audio device");
    device.failOpens = 2;
    backend->maintain();
    backend->maintain();
    EXPECT_EQ(device.opens, 3);
    EXPECT_FALSE(device.started);
    EXPECT_EQ(backend->snapshot().state, "waiting for the audio device");
    backend->maintain();
    EXPECT_EQ(device.opens, 4);
    ASSERT_TRUE(device.started);
    EXPECT_EQ(device.input, "Mic");
    EXPECT_EQ(device.output, "Cable Input");
    EXPECT_EQ(backend->snapshot().state, "running");
    period();
    EXPECT_EQ(out, in);
}

// The control side's choice of input, as the control page makes it: the devices opened again
// with it while the output stays; an unknown name refused with the list, the devices untouched.
TEST_F(DeviceBackendTest, ChoosingAnInputOpensTheDevicesAgainWithIt) {
    backend->start();
    backend->chooseInput("Headset Mic");
    EXPECT_EQ(device.opens, 2);
    EXPECT_EQ(device.input, "Headset Mic");
    EXPECT_EQ(device.output, "Cable Input");
    ASSERT_TRUE(device.started);
    period();
    EXPECT_EQ(out, in);
    const std::vector<LiveInput> inputs = backend->inputs();
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_TRUE(inputs[0].isDefault && !inputs[0].inUse);
    EXPECT_TRUE(!inputs[1].isDefault && inputs[1].inUse);

    try {
        backend->chooseInput("Webcam");
        ADD_FAILURE() << "an unknown input was taken";
    } catch (const UsageError& e) {
        EXPECT_NE(std::string(e.what()).find("no input device \"Webcam\""), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("* Mic\n  Headset Mic"), std::string::npos) << e.what();
    }
    EXPECT_EQ(device.opens, 2);
    EXPECT_EQ(device.input, "Headset Mic");

    backend->chooseInput("");
    EXPECT_EQ(device.input, "");
    EXPECT_TRUE(device.started);
}

// A callback that comes more than two and a half periods after the one before is an xrun; a
// long period (8192 frames, 171 ms) keeps the back-to-back ones far from that on a busy machine.
TEST_F(DeviceBackendTest, ACallbackLatePastTwoPeriodsCountsAsAnXrun) {
    options.periodFrames = 8192;
    backend = makeDeviceBackend(chain, std::make_unique<FakeDevice>(device), options);
    backend->start();
    for (int i = 0; i < 5; ++i) period();
    EXPECT_EQ(backend->snapshot().xruns, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    period();
    period();
    EXPECT_EQ(backend->snapshot().xruns, 1u);
}

// Hearing yourself: the monitor's stream carries the processed voice at the monitor's level, as
// the duplex callback made it, without allocating on either real-time thread.
TEST_F(DeviceBackendTest, TheMonitorCarriesTheVoiceAtItsLevel) {
    struct Case {
        float gainDb;
        float gain;
    };
    for (const Case c : {Case{0.0f, 1.0f}, Case{-6.0f, 0.50119f}, Case{12.0f, 3.98107f}, Case{-60.0f, 0.001f}}) {
        SCOPED_TRACE(c.gainDb);
        backend->setMonitor(true, c.gainDb);
        backend->start();
        ASSERT_NE(device.playback, nullptr);
        EXPECT_EQ(device.playbackRateHz, 48000);
        const LiveSnapshot s = backend->snapshot();
        EXPECT_TRUE(s.monitorOn);
        EXPECT_FLOAT_EQ(s.monitorGainDb, c.gainDb);
        std::vector<float> heard(in.size());
        std::size_t allocations = 0;
        {
            testsupport::AllocationTripwire tripwire;
            for (int i = 0; i < 50; ++i) {
                period();
                device.playback->play(heard.data(), heard.size());
            }
            allocations = tripwire.allocations();
        }
        EXPECT_EQ(allocations, 0u);
        ASSERT_EQ(out, in);
        for (std::size_t i = 0; i < heard.size(); ++i) ASSERT_NEAR(heard[i], out[i] * c.gain, 1e-5f) << i;
        backend->stop();
        EXPECT_EQ(device.playback, nullptr) << "the monitor outlived the stop";
    }
}

// Switched on and off while running, as the page's toggle does; a level change reaches the next
// period; the voice goes on throughout.
TEST_F(DeviceBackendTest, TheMonitorSwitchesOnAndOffWhileRunning) {
    backend->start();
    EXPECT_EQ(device.playback, nullptr) << "a monitor nobody asked for";
    EXPECT_FALSE(backend->snapshot().monitorOn);

    backend->setMonitor(true, 0.0f);
    ASSERT_NE(device.playback, nullptr);
    EXPECT_TRUE(backend->snapshot().monitorOn);
    std::vector<float> heard(in.size());
    period();
    device.playback->play(heard.data(), heard.size());
    EXPECT_EQ(heard, out);

    backend->setMonitor(true, -20.0f);
    EXPECT_EQ(device.playbackOpens, 1) << "a level change opened the output again";
    period();
    device.playback->play(heard.data(), heard.size());
    for (std::size_t i = 0; i < heard.size(); ++i) ASSERT_NEAR(heard[i], out[i] * 0.1f, 1e-5f) << i;

    backend->setMonitor(false, -20.0f);
    EXPECT_EQ(device.playback, nullptr);
    EXPECT_FALSE(backend->snapshot().monitorOn);
    period();
    EXPECT_EQ(out, in);

    EXPECT_THROW(backend->setMonitor(true, 13.0f), UsageError);
    EXPECT_EQ(device.playback, nullptr);
}

// The monitor runs on the output's own clock: what gathers while it does not read is dropped
// down to the latest period, and what it lacks is played as silence, so its delay stays bounded.
TEST_F(DeviceBackendTest, TheMonitorsDelayStaysBounded) {
    backend->setMonitor(true, 0.0f);
    backend->start();
    ASSERT_NE(device.playback, nullptr);
    // Far more than the queue holds; what is kept is one period of each side: the two latest.
    std::vector<float> before;
    for (int i = 0; i < 40; ++i) {
        before = out;
        period();
    }
    std::vector<float> heard(in.size());
    device.playback->play(heard.data(), heard.size());
    EXPECT_EQ(heard, before) << "the monitor's delay grew past two periods";
    device.playback->play(heard.data(), heard.size());
    EXPECT_EQ(heard, out);
    device.playback->play(heard.data(), heard.size());
    EXPECT_EQ(heard, std::vector<float>(in.size(), 0.0f)) << "nothing came, yet it played something";

    // A shorter period on the output than on the input: it plays every frame that came, in order.
    std::vector<float> half(in.size() / 2);
    for (int i = 0; i < 5; ++i) {
        period();
        device.playback->play(half.data(), half.size());
        EXPECT_TRUE(std::equal(half.begin(), half.end(), out.begin())) << i;
        device.playback->play(half.data(), half.size());
        EXPECT_TRUE(std::equal(half.begin(), half.end(), out.begin() + static_cast<long>(half.size()))) << i;
    }
}

// An output that cannot be opened: refused with the reason when asked for while running; at the
// start, and when the stream stops by itself, the voice goes on and maintain() tries again.
TEST_F(DeviceBackendTest, AMonitorThatCannotOpenIsToldOrTriedAgain) {
    backend->start();
    device.failPlaybackOpens = 1;
    try {
        backend->setMonitor(true, 0.0f);
        ADD_FAILURE() << "a monitor that did not open was taken";
    } catch (const UsageError& e) {
        EXPECT_NE(std::string(e.what()).find("no default output"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(backend->snapshot().monitorOn);
    backend->stop();

    device.failPlaybackOpens = 2;
    backend->setMonitor(true, 0.0f);
    backend->start();
    const int voiceOpens = device.opens;
    ASSERT_TRUE(device.started);
    EXPECT_EQ(device.playback, nullptr);
    period();
    EXPECT_EQ(out, in);
    backend->maintain();
    EXPECT_EQ(device.playback, nullptr);
    backend->maintain();
    ASSERT_NE(device.playback, nullptr);

    const int opens = device.playbackOpens;
    device.playback->playbackLost();
    backend->maintain();
    EXPECT_EQ(device.playbackOpens, opens + 1);
    ASSERT_NE(device.playback, nullptr);
    EXPECT_EQ(device.opens, voiceOpens) << "the voice's devices were opened again for the monitor";
    backend->maintain();
    EXPECT_EQ(device.playbackOpens, opens + 1);
}

}  // namespace
