// The built plug-in under a hostile control application: while the link is flooded with
// every kind of frame, a host thread processes blocks of awkward sizes with whatever settings
// happen to be in force, and now and then suspends, changes the sample rate and resumes. No
// crash, no sanitizer report, every output sample finite, and the plug-in closes cleanly.
//
// VELOTHRIX_STRESS_SEED repeats a run; VELOTHRIX_STRESS_SECONDS makes it longer.
#include "HostileControlApp.h"
#include "RealtimeSupport.h"

#include <Plugin.h>
#include <TestControlApp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace realtimetest {
namespace {

std::uint32_t seedFromEnvironment() {
    if (const char* text = std::getenv("VELOTHRIX_STRESS_SEED")) return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
    return std::random_device{}();
}

double secondsFromEnvironment() {
    if (const char* text = std::getenv("VELOTHRIX_STRESS_SECONDS")) return std::strtod(text, nullptr);
    return 8.0;
}

TEST(Stress, HostileControlAppWhileTheHostProcessesAwkwardBlocks) {
    const std::uint32_t seed = seedFromEnvironment();
    std::cout << "stress seed " << seed << " (VELOTHRIX_STRESS_SEED=" << seed << " repeats it)" << std::endl;
    RecordProperty("seed", std::to_string(seed));

    linktest::ScopedRuntimeDir runtime;
    HostileControlApp app(seed);
    app.start();

    host::Module module(VELOTHRIX_PLUGIN_PATH);
    auto plugin = std::make_unique<host::Plugin>(module);
    plugin->open();
    plugin->setSampleRate(48000.0f);
    plugin->setBlockSize(480);
    plugin->resume();

    std::mt19937 random(seed ^ 0x5A5A5A5Au);
    const int sizes[] = {0, 1, 480, 1024, 4096, 10000};
    std::vector<float> in(10000), out(10000);
    float* ins[] = {in.data()};
    float* outs[] = {out.data()};
    VoiceSignal voice;

    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(secondsFromEnvironment());
    std::uint64_t blocks = 0, nonFinite = 0, resumes = 0;
    while (std::chrono::steady_clock::now() < until) {
        const int frames = sizes[random() % std::size(sizes)];
        voice.fill(in.data(), static_cast<std::size_t>(frames));
        std::fill(out.begin(), out.end(), 0.0f);
        plugin->processReplacing(ins, outs, frames);
        for (int i = 0; i < frames; ++i) nonFinite += std::isfinite(out[static_cast<std::size_t>(i)]) ? 0 : 1;
        ++blocks;
        if (random() % 400 == 0) {
            // Between blocks, as a host does: never while processing.
            plugin->suspend();
            plugin->setSampleRate(random() % 2 ? 44100.0f : 48000.0f);
            plugin->resume();
            ++resumes;
        }
    }
    // Closing while the flood goes on: the link thread must stop wherever it is.
    EXPECT_EQ(plugin->close(), 1);
    plugin.reset();
    app.stop();

    std::cout << "stress: " << blocks << " blocks, " << resumes << " resumes, " << app.readConnections()
              << " read connections, " << app.bytesSent() << " bytes sent, " << app.bytesReceived()
              << " bytes received" << std::endl;
    EXPECT_EQ(nonFinite, 0u) << "seed " << seed;
    EXPECT_GT(blocks, 0u);
    EXPECT_GT(app.readConnections(), 0u) << "the plug-in never connected: the flood did not reach it";
}

}  // namespace
}  // namespace realtimetest
