// Cost of the noise suppression stage per second of 48 kHz audio, beside bare denoiser calls on
// the same audio, and on long digital silence against a signal.
//
// "share" is CPU seconds per audio second (the fraction of one core the stage needs in real
// time); "over_bare" is the stage's time divided by the bare calls', measured interleaved in
// the same iterations so that clock drift affects both alike.
#include <EngineFixture.h>
#include <MinimalAPO.h>
#include <FloatGuard.h>

#include <rnnoise.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <vector>

namespace {

constexpr int sampleRateHz = 48000;
constexpr int frameFrames = 480;
constexpr int blocksPerSecond = sampleRateHz / frameFrames;

using testsupport::EnginePtr;

// No format, so no link thread runs; the denoiser needs only the channel count.
EnginePtr makeEngine(UINT32 channels) {
    EnginePtr engine = testsupport::makeEngine();
    engine->channelCount = channels;
    return engine;
}

// One second of interleaved noisy speech-like audio: a buzzy tone switched on and off in
// syllables over white noise at about -26 dBFS.
std::vector<float> oneSecond(int channels) {
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> out(static_cast<std::size_t>(sampleRateHz * channels));
    for (int i = 0; i < sampleRateHz; ++i) {
        const double t = static_cast<double>(i) / sampleRateHz;
        const bool voiced = std::fmod(t, 0.35) < 0.25;
        const double buzz = voiced ? 0.1 * (std::fmod(t * 140.0, 1.0) - 0.5) : 0.0;
        for (int c = 0; c < channels; ++c) {
            out[static_cast<std::size_t>(i * channels + c)] = static_cast<float>(buzz) + noise(rng);
        }
    }
    return out;
}

class StageRunner {
public:
    explicit StageRunner(int channelCount)
        : engine(makeEngine(static_cast<UINT32>(channelCount))),
          audio(oneSecond(channelCount)),
          block(static_cast<std::size_t>(frameFrames * channelCount)) {}

    // One audio second through the stage in host blocks of 480 frames.
    void second() {
        const std::size_t blockSamples = block.size();
        for (int b = 0; b < blocksPerSecond; ++b) {
            std::memcpy(block.data(), audio.data() + static_cast<std::size_t>(b) * blockSamples,
                        blockSamples * sizeof(float));
            engine->denoiseBlock(block.data(), frameFrames);
            benchmark::DoNotOptimize(block.data());
        }
        benchmark::ClobberMemory();
    }

private:
    EnginePtr engine;
    std::vector<float> audio;
    std::vector<float> block;
};

// The same audio, already in the 16-bit range and split per channel, straight into the
// denoiser states: the cost the stage cannot avoid.
class BareRunner {
public:
    explicit BareRunner(int channelCount) : channels(channelCount) {
        const std::vector<float> audio = oneSecond(channelCount);
        for (int c = 0; c < channels; ++c) {
            states.push_back(rnnoise_create(nullptr));
            std::vector<float> channel(sampleRateHz);
            for (int i = 0; i < sampleRateHz; ++i) {
                channel[static_cast<std::size_t>(i)] =
                    std::clamp(audio[static_cast<std::size_t>(i * channels + c)] * 32768.0f, -32768.0f, 32767.0f);
            }
            pcm.push_back(std::move(channel));
        }
    }
    ~BareRunner() {
        for (DenoiseState* state : states) {
            rnnoise_destroy(state);
        }
    }
    BareRunner(const BareRunner&) = delete;
    BareRunner& operator=(const BareRunner&) = delete;

    void second() {
        for (int b = 0; b < blocksPerSecond; ++b) {
            for (int c = 0; c < channels; ++c) {
                rnnoise_process_frame(states[static_cast<std::size_t>(c)], out,
                                      pcm[static_cast<std::size_t>(c)].data() + b * frameFrames);
                benchmark::DoNotOptimize(out);
            }
        }
        benchmark::ClobberMemory();
    }

private:
    int channels;
    std::vector<DenoiseState*> states;
    std::vector<std::vector<float>> pcm;
    float out[frameFrames];
};

void setShare(benchmark::State& state) {
    state.counters["share"] =
        benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_NoiseStage(benchmark::State& state) {
    StageRunner stage(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        stage.second();
    }
    setShare(state);
}
BENCHMARK(BM_NoiseStage)->ArgName("channels")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_BareDenoiser(benchmark::State& state) {
    BareRunner bare(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        bare.second();
    }
    setShare(state);
}
BENCHMARK(BM_BareDenoiser)->ArgName("channels")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Stage and bare calls alternate within each iteration; the ratio of their summed times is
// the stage's overhead.
void BM_NoiseStageOverBare(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    StageRunner stage(channels);
    BareRunner bare(channels);
    using Clock = std::chrono::steady_clock;
    Clock::duration stageTime{};
    Clock::duration bareTime{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        stage.second();
        const auto t1 = Clock::now();
        bare.second();
        const auto t2 = Clock::now();
        stageTime += t1 - t0;
        bareTime += t2 - t1;
    }
    state.counters["over_bare"] = std::chrono::duration<double>(stageTime).count() /
                                  std::max(std::chrono::duration<double>(bareTime).count(), 1e-12);
}
BENCHMARK(BM_NoiseStageOverBare)->ArgName("channels")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Ten seconds of input first (digital silence, or the signal with signal=1), then the cost of one more
// second of the same. Denormals in the denoiser's memory after a long silence would show as
// a silence/signal gap; the second argument runs the stage under the audio thread's FTZ/DAZ
// guard, as APOProcess does.
void BM_NoiseStageAfterLongInput(benchmark::State& state) {
    const bool silence = state.range(0) == 0;
    const bool guarded = state.range(1) != 0;
    EnginePtr engine = makeEngine(1);
    const std::vector<float> signal = oneSecond(1);
    std::vector<float> block(frameFrames);
    auto second = [&] {
        for (int b = 0; b < blocksPerSecond; ++b) {
            if (silence) {
                std::fill(block.begin(), block.end(), 0.0f);
            } else {
                std::memcpy(block.data(), signal.data() + b * frameFrames, sizeof(float) * frameFrames);
            }
            engine->denoiseBlock(block.data(), frameFrames);
            benchmark::DoNotOptimize(block.data());
        }
        benchmark::ClobberMemory();
    };
    auto run = [&] {
        for (int s = 0; s < 10; ++s) {
            second();
        }
        for (auto _ : state) {
            second();
        }
    };
    if (guarded) {
        FloatGuard guard;
        run();
    } else {
        run();
    }
    setShare(state);
}
BENCHMARK(BM_NoiseStageAfterLongInput)
    ->ArgNames({"signal", "ftz"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
