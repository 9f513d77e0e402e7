// The audio path of the built plug-in, driven as a host drives it, with settings sent over the
// real control link: after warm-up, a block allocates nothing and waits for no lock, whatever
// is switched on.
#include "LockTripwire.h"
#include "RealtimeSupport.h"

#include <AllocationTripwire.h>
#include <EffectTable.h>
#include <MinimalAPO.h>
#include <Plugin.h>
#include <TestControlApp.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace realtimetest {
namespace {

constexpr int blockFrames = 480;
// Nine seconds at 48 kHz: every shifter and queue has filled, the pitch sweep has swept its
// range twice and its output queue has settled.
constexpr int warmUpBlocks = 900;
constexpr int armedBlocks = 200;

struct Case {
    std::string name;
    Settings settings;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    out.push_back({"processing-off", [] {
                       Settings s;
                       s.body[wire::settings::engineEnabledAt] = 0;
                       return s;
                   }()});
    out.push_back({"no-effect", Settings()});
    for (const auto& info : wire::effectTable) {
        Settings s;
        s.effect(wire::toByte(info.id));
        if (info.id == wire::EffectId::CustomPitch) s.customPitch(-5.5f);
        if (info.id == wire::EffectId::EffectChain) s.slots(5, 13, 9, 11);
        out.push_back({std::string(info.name), s});
        if (info.usesPitchShifter || info.id == wire::EffectId::EffectChain) {
            out.push_back({std::string(info.name) + "-formants-kept-and-shifted", s.formants(true, -3)});
        }
    }
    out.push_back({"formant-shift-alone", Settings().formants(false, 6)});
    for (std::uint8_t mode = 1; mode <= 4; ++mode) {
        out.push_back({"delay-" + std::to_string(mode), Settings().effect(6).delay(mode)});
    }
    out.push_back({"denoise", Settings().denoise()});
    out.push_back({"tone", Settings().tone(12, -12)});
    out.push_back({"dry-mix", Settings().effect(7).dryMix()});
    out.push_back({"gate", Settings().gate(200)});
    out.push_back({"exchange", Settings().effect(5).exchange()});
    // Everything at once: the heaviest block the engine can be asked for.
    out.push_back({"worst-case", Settings()
                                     .effect(20)
                                     .slots(5, 6, 7, 8)
                                     .customPitch(3.0f)
                                     .denoise()
                                     .delay(4)
                                     .tone(12, 12)
                                     .dryMix()
                                     .formants(true, 24)});
    return out;
}

TEST(RealtimePlugin, AfterWarmUpABlockNeitherAllocatesNorWaitsForALock) {
    if (!testsupport::AllocationTripwire::countsMalloc() || !testsupport::LockTripwire::counts()) {
        GTEST_SKIP() << "a sanitizer runtime owns malloc and the pthread entry points here";
    }
    linktest::ScopedRuntimeDir runtime;
    linktest::TestControlApp app;
    host::Module module(VELOTHRIX_PLUGIN_PATH);
    host::Plugin plugin(module);
    plugin.open();
    plugin.setSampleRate(48000.0f);
    plugin.setBlockSize(blockFrames);
    plugin.resume();
    ASSERT_TRUE(app.waitForFrames(1, 10000)) << "the plug-in never announced its format";

    VoiceSignal voice;
    std::vector<float> in(blockFrames), out(blockFrames);
    float* ins[] = {in.data()};
    float* outs[] = {out.data()};

    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // Settings, then the end of the connection: the format frame of the next connection
        // proves the settings were applied before it.
        const std::size_t before = app.frames().size();
        ASSERT_TRUE(app.send(c.settings.frame()));
        app.closeReadConnection();
        ASSERT_TRUE(linktest::waitUntil(
            [&] {
                const auto frames = app.frames();
                for (std::size_t i = before; i < frames.size(); ++i) {
                    if (frames[i].bytes.size() == 8) return true;
                }
                return false;
            },
            10000))
            << "the link did not reconnect after the settings";

        for (int b = 0; b < warmUpBlocks; ++b) {
            voice.fill(in.data(), in.size());
            plugin.processReplacing(ins, outs, blockFrames);
        }
        std::size_t allocations = 0, locks = 0;
        bool finite = true;
        for (int b = 0; b < armedBlocks; ++b) {
            voice.fill(in.data(), in.size());
            {
                testsupport::AllocationTripwire allocationTripwire;
                testsupport::LockTripwire lockTripwire;
                plugin.processReplacing(ins, outs, blockFrames);
                allocations += allocationTripwire.allocations();
                locks += lockTripwire.blockingAcquisitions();
            }
            for (float v : out) finite = finite && std::isfinite(v);
        }
        // The sweeps and the alternating pitch change the pitch every block: nothing at all.
        EXPECT_EQ(allocations, 0u);
        EXPECT_EQ(locks, 0u);
        EXPECT_TRUE(finite);
    }
    EXPECT_EQ(plugin.close(), 1);
}

}  // namespace
}  // namespace realtimetest
