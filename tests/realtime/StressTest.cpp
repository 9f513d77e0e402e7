// The built plug-in under a hostile control application: while the link is flooded with
// every kind of frame, a host thread processes blocks of awkward sizes with whatever settings
// happen to be in force, and now and then suspends, changes the sample rate and resumes. No
// crash, no sanitizer report, every output sample finite, and the plug-in closes cleanly.
// Beside it, a seeded sweep of the engine over its whole range of rates and settings.
//
// VELOTHRIX_STRESS_SEED repeats a run; VELOTHRIX_STRESS_SECONDS makes it longer.
#include "HostileControlApp.h"
#include "RealtimeSupport.h"

#include <EngineFixture.h>
#include <LinkThread.h>
#include <Plugin.h>
#include <SettingsDecoder.h>
#include <TestControlApp.h>

#include <gtest/gtest.h>

#include <algorithm>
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
    if (const char* text = std::getenv("VELOTHRIX_STRESS_SEED"))
        return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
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
              << " read connections, " << app.bytesSent() << " bytes sent, " << app.bytesReceived() << " bytes received"
              << std::endl;
    EXPECT_EQ(nonFinite, 0u) << "seed " << seed;
    EXPECT_GT(blocks, 0u);
    EXPECT_GT(app.readConnections(), 0u) << "the plug-in never connected: the flood did not reach it";
}

// Every rate the engine accepts, every setting and loud but finite input: every output sample
// finite. The rates below 8000 Hz put the tone filters' corners at or above the Nyquist
// frequency; those and the ends of the range are always in, the rest are drawn by the seed.
TEST(Stress, FiniteInputGivesFiniteOutputAtEveryRate) {
    const std::uint32_t seed = seedFromEnvironment();
    std::cout << "sweep seed " << seed << " (VELOTHRIX_STRESS_SEED=" << seed << " repeats it)" << std::endl;
    RecordProperty("seed", std::to_string(seed));
    linktest::ScopedRuntimeDir runtime;
    std::mt19937 random(seed);

    std::vector<UINT32> rates = {25,   26,   27,   49,   50,   100,  249,  250,   251,   300,   499,   500,    501,
                                 1000, 4000, 4001, 6000, 7999, 8000, 8001, 11025, 44100, 48000, 96000, 191999, 192000};
    std::uniform_real_distribution<double> logRate(std::log(25.0), std::log(192000.0));
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(secondsFromEnvironment());

    const std::uint8_t effects[] = {0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 20, 1, 99, 200};
    std::uniform_int_distribution<int> anyByte(0, 255);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const auto settings = [&] {
        Settings s;
        for (auto& b : s.body) b = static_cast<std::uint8_t>(anyByte(random));
        s.body[wire::settings::engineEnabledAt] = wire::settings::flagOn;
        s.effect(effects[random() % std::size(effects)]);
        const float pitches[] = {unit(random) * 24.0f, unit(random) * 80.0f, 1e30f, -1e30f};
        s.customPitch(pitches[random() % std::size(pitches)]);
        for (std::size_t slot = 0; slot < wire::settings::slotCount; ++slot) {
            s.body[wire::settings::slotEffectIdsAt + slot] = effects[random() % std::size(effects)];
        }
        s.delay(static_cast<std::uint8_t>(random() % 6));
        if (random() % 2 == 0) s.formants(random() % 2 == 0, static_cast<std::int8_t>(anyByte(random)));
        return s;
    };
    const auto loudAudio = [&](std::vector<float>& samples) {
        const float level = 4.0f * std::abs(unit(random));
        switch (random() % 3) {
            case 0:
                for (float& v : samples) v = level * unit(random);
                break;
            case 1: std::fill(samples.begin(), samples.end(), unit(random) < 0.0f ? -level : level); break;
            default: {
                const float step = std::abs(unit(random));
                float phase = 0.0f;
                for (float& v : samples) v = level * std::sin(phase += step);
            }
        }
    };

    std::uint64_t blocks = 0, nonFinite = 0;
    std::size_t tried = 0;
    std::vector<float> in(4096), out(4096), store(2000);
    for (; tried < rates.size() || std::chrono::steady_clock::now() < until; ++tried) {
        const UINT32 rateHz = tried < rates.size() ? rates[tried] : static_cast<UINT32>(std::exp(logRate(random)));
        SCOPED_TRACE("rate " + std::to_string(rateHz) + ", seed " + std::to_string(seed));
        testsupport::EnginePtr engine = testsupport::makeEngine(rateHz, 1, 480);
        for (int change = 0; change < 3; ++change) {
            const Settings s = settings();
            applySettings(*engine, s.body.data(), static_cast<INT32>(s.body.size()));
            loudAudio(store);
            appendInjectAudio(*engine, reinterpret_cast<const BYTE*>(store.data()), store.size() * sizeof(float));
            loudAudio(store);
            appendReplaceAudio(*engine, reinterpret_cast<const BYTE*>(store.data()), store.size() * sizeof(float));
            for (int b = 0; b < 12; ++b) {
                const UINT32 frames = static_cast<UINT32>(1 + random() % 1024);
                in.resize(frames);
                out.assign(frames, 0.0f);
                loudAudio(in);
                const UINT32 produced =
                    testsupport::processBlock(*engine, in.data(), out.data(), frames).u32ValidFrameCount;
                for (UINT32 i = 0; i < std::min(produced, frames); ++i) nonFinite += std::isfinite(out[i]) ? 0 : 1;
                ++blocks;
            }
        }
        if (nonFinite > 0) break;
    }
    std::cout << "sweep: " << tried << " rates, " << blocks << " blocks" << std::endl;
    EXPECT_EQ(nonFinite, 0u);
}

}  // namespace
}  // namespace realtimetest
