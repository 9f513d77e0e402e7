// The audio path of `velothrix live` on its own: the real module with the heaviest settings,
// driven by the in-process control side, allocates nothing per period once warm, runs periods
// longer than the configured one whole, and publishes its levels.
#include <gtest/gtest.h>

#include <AllocationTripwire.h>
#include <RuntimeDir.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "live/LiveChain.h"
#include "serve/Serve.h"

namespace {

using namespace control;

Settings heaviest() {
    Settings s;
    s.denoise = true;
    s.effectId = 20;
    // Four pitch shifters, two of them moving: pitch-up-4, pitch-down-3, the pitch sweep and
    // the alternating pitch.
    s.slots = {6, 5, 10, 13};
    s.delayMode = 4;  // reverse echo
    s.bassHalfDb = 12;
    s.trebleHalfDb = 12;
    return s;
}

class LiveChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        in.reserve(4096);
        out.reserve(4096);
        ASSERT_EQ(::pipe(stop), 0);
        server.start();
        serving = std::thread([this] { server.run(stop[0]); });
    }
    void TearDown() override {
        chain.close();
        [[maybe_unused]] const auto n = ::write(stop[1], "x", 1);
        serving.join();
        ::close(stop[0]);
        ::close(stop[1]);
    }

    // One period of a voiced 150 Hz tone at half scale, continuing from the last.
    void period(std::size_t frames) {
        in.resize(frames);
        out.resize(frames);
        for (float& x : in) {
            x = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 150.0 * static_cast<double>(phase++) / 48000.0));
        }
        const float* ins[] = {in.data()};
        float* outs[] = {out.data()};
        chain.process(ins, outs, frames);
    }

    testsupport::ScopedRuntimeDir runtime;
    ControlServer server{heaviest(), {}};
    int stop[2] = {-1, -1};
    std::thread serving;
    LiveChain chain{VELOTHRIX_PLUGIN, 1};
    std::vector<float> in, out;
    long phase = 0;
};

TEST_F(LiveChainTest, AWarmPeriodAllocatesNothingAndALongOneRunsWhole) {
    chain.configure(48000, 256);
    // The settings are in force once the output is no longer the input copied through.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        period(256);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (out == in && std::chrono::steady_clock::now() < deadline);
    ASSERT_NE(out, in) << "the plug-in never took the settings";
    // Every shifter and queue filled, the sweep twice over its range.
    for (int i = 0; i < 1000; ++i) period(256);

    std::size_t allocations = 0;
    {
        testsupport::AllocationTripwire tripwire;
        for (int i = 0; i < 2000; ++i) period(256);
        for (std::size_t frames : {1u, 255u, 700u, 2048u}) period(frames);
        allocations = tripwire.allocations();
    }
    EXPECT_EQ(allocations, 0u);

    // A period eight times the configured one still fills every frame it was given.
    std::fill(out.begin(), out.end(), std::nanf(""));
    period(2048);
    EXPECT_TRUE(std::none_of(out.begin(), out.end(), [](float x) { return std::isnan(x); }));

    EXPECT_NEAR(chain.inputLevel().peak, 0.5f, 0.01f);
    EXPECT_NEAR(chain.inputLevel().rms, 0.5f / std::sqrt(2.0f), 0.01f);
    EXPECT_GT(chain.outputLevel().rms, 0.0f);
    EXPECT_GT(chain.periods(), 3000u);
}

}  // namespace
