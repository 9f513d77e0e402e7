// Cost of each voice effect per second of 48 kHz mono audio in 480-frame blocks, and for the
// pitch effects the bare SoundTouch calls doing the same work (same settings, block size and
// pitch sequence) timed interleaved in the same iterations.
//
// The reported time is the effect stage's alone (manual time). Counters: "ms_per_audio_s" is
// CPU milliseconds per audio second, "share" the fraction of one core that is in real time,
// "bare_share" the same for the bare calls and "over_bare" the stage's time over theirs. The
// shifters take the path chosen at load (VELOTHRIX_SIMD=sse2 forces the baseline).
//
// effect-simd/* (where the processor has AVX2): each pitch effect's stage with shifters of
// both paths, interleaved; "sse2_ms_per_audio_s", "avx2_ms_per_audio_s" and "avx2_over_sse2".
#include <EffectTable.h>
#include <FloatGuard.h>
#include <EngineFixture.h>
#include <MinimalAPO.h>
#include <ShifterSetup.h>
#include <SimdPath.h>
#include <support/PitchWorkload.h>

#include <SoundTouch.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <stdlib.h>

namespace {

using wire::EffectId;

constexpr UINT32 sampleRateHz = 48000;
constexpr UINT32 blockFrames = 480;
constexpr int blocksPerSecond = static_cast<int>(sampleRateHz / blockFrames);
using Slots = std::array<UINT8, 4>;  // the chain slots

using testsupport::EnginePtr;

std::vector<float> oneSecond() { return benchsupport::voiceSecond(sampleRateHz); }

// The effect stage over one audio second, block by block, as APOProcess runs it.
class StageRunner {
public:
    StageRunner(UINT8 effect, const Slots& slots)
        : engine(testsupport::makeEngine(sampleRateHz, 1, blockFrames)),
          id(effect),
          audio(oneSecond()),
          in(blockFrames),
          out(blockFrames) {
        int s = 0;
        for (UINT8 slotId : slots) engine->slotEffectIds[s++].store(slotId, std::memory_order_relaxed);
        engine->customPitch.store(-5.5f, std::memory_order_relaxed);
    }

    void second() {
        FloatGuard guard;
        for (int b = 0; b < blocksPerSecond; ++b) {
            std::memcpy(in.data(), audio.data() + std::size_t{blockFrames} * static_cast<std::size_t>(b),
                        blockFrames * sizeof(float));
            APO_CONNECTION_PROPERTY inRecord{reinterpret_cast<UINT_PTR>(in.data()), blockFrames, BUFFER_VALID, 0};
            APO_CONNECTION_PROPERTY outRecord{reinterpret_cast<UINT_PTR>(out.data()), 0, BUFFER_VALID, 0};
            BlockState block{&inRecord, &outRecord, in.data(), out.data(), blockFrames, false, 0};
            engine->applyEffect(0, id, block);
            benchmark::DoNotOptimize(out.data());
        }
        benchmark::ClobberMemory();
    }

private:
    EnginePtr engine;
    UINT8 id;
    std::vector<float> audio;
    std::vector<float> in;
    std::vector<float> out;
};

// Bare shifters in series, given the same block copies and the same pitch call each block.
class BareShifterRunner {
public:
    BareShifterRunner(UINT8 effect, int shifterCount)
        : id(effect),
          shifters(static_cast<std::size_t>(shifterCount)),
          audio(oneSecond()),
          in(blockFrames),
          out(blockFrames) {
        for (auto& shifter : shifters) configureShifter(shifter, sampleRateHz, 1);
    }

    void second() {
        FloatGuard guard;
        for (int b = 0; b < blocksPerSecond; ++b) {
            std::memcpy(in.data(), audio.data() + std::size_t{blockFrames} * static_cast<std::size_t>(b),
                        blockFrames * sizeof(float));
            UINT32 frames = blockFrames;
            stepPitch();
            for (std::size_t s = 0; s < shifters.size(); ++s) {
                if (wholePitch) {
                    shifters[s].setPitchSemiTones(wholeSemitones);
                } else {
                    shifters[s].setPitchSemiTones(static_cast<double>(pitch));
                }
                shifters[s].putSamples(in.data(), frames);
                frames = shifters[s].receiveSamples(out.data(), blockFrames);
                if (s + 1 < shifters.size()) std::memcpy(in.data(), out.data(), frames * sizeof(float));
            }
            benchmark::DoNotOptimize(out.data());
        }
        benchmark::ClobberMemory();
    }

private:
    void stepPitch() {
        switch (static_cast<EffectId>(id)) {
            case EffectId::PitchDown3: wholeSemitones = -3; break;
            case EffectId::PitchUp4: wholeSemitones = 4; break;
            case EffectId::PitchUp8: wholeSemitones = 8; break;
            case EffectId::PitchUp12: wholeSemitones = 12; break;
            case EffectId::CustomPitch:
                wholePitch = false;
                pitch = -5.5f;
                break;
            case EffectId::AlternatingPitch:
                pitch += step;
                if (pitch < -3.0f) {
                    step = 1.0f;
                    wholeSemitones = 6;
                } else if (pitch > 4.0f) {
                    wholeSemitones = -3;
                    step = -1.0f;
                }
                break;
            case EffectId::PitchSweep:
            case EffectId::SlowPitchSweep:
            case EffectId::FastPitchSweep: {
                const float d = id == 11 ? 0.01f : id == 12 ? 0.3f : 0.1f;
                wholePitch = false;
                pitch += step;
                if (pitch < -4.0f) {
                    pitch = -4.0f;
                    step = d;
                } else if (pitch > 13.0f) {
                    pitch = 13.0f;
                    step = -d;
                }
                break;
            }
            default: wholeSemitones = -3; break;  // the chain of two -3 shifters
        }
    }

    UINT8 id;
    std::vector<soundtouch::SoundTouch> shifters;
    std::vector<float> audio;
    std::vector<float> in;
    std::vector<float> out;
    bool wholePitch = true;
    int wholeSemitones = 6;
    float pitch = 0.0f;
    float step = 0.1f;
};

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void report(benchmark::State& state, double stageSeconds, double audioSeconds) {
    const double share = stageSeconds / std::max(audioSeconds, 1e-12);
    state.counters["share"] = share;
    state.counters["ms_per_audio_s"] = share * 1000.0;
}

// Effects that work sample by sample (and chains of them): the stage alone.
void BM_Effect(benchmark::State& state, UINT8 id, Slots slots) {
    StageRunner stage(id, slots);
    using Clock = std::chrono::steady_clock;
    Clock::duration stageTime{};
    double audioSeconds = 0.0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        stage.second();
        const auto t1 = Clock::now();
        stageTime += t1 - t0;
        audioSeconds += 1.0;
        state.SetIterationTime(seconds(t1 - t0));
    }
    report(state, seconds(stageTime), audioSeconds);
}

// Runs `first` and `second` one after the other each iteration, so that clock and frequency
// drift affect both alike; the iteration's time is the first's. Answers the summed times and
// the audio seconds run.
struct AlternatedTimes {
    double firstSeconds = 0.0;
    double secondSeconds = 0.0;
    double audioSeconds = 0.0;
};
template <typename First, typename Second>
AlternatedTimes alternate(benchmark::State& state, First& first, Second& second) {
    using Clock = std::chrono::steady_clock;
    Clock::duration firstTime{};
    Clock::duration secondTime{};
    AlternatedTimes t;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        first.second();
        const auto t1 = Clock::now();
        second.second();
        const auto t2 = Clock::now();
        firstTime += t1 - t0;
        secondTime += t2 - t1;
        t.audioSeconds += 1.0;
        state.SetIterationTime(seconds(t1 - t0));
    }
    t.firstSeconds = seconds(firstTime);
    t.secondSeconds = seconds(secondTime);
    return t;
}

// Pitch effects: stage and bare shifters alternate within each iteration, so that clock and
// frequency drift affect both alike; the ratio of their summed times is the stage's overhead.
void BM_PitchEffect(benchmark::State& state, UINT8 id, Slots slots, int shifterCount) {
    StageRunner stage(id, slots);
    BareShifterRunner bare(id, shifterCount);
    const AlternatedTimes t = alternate(state, stage, bare);
    report(state, t.firstSeconds, t.audioSeconds);
    state.counters["bare_share"] = t.secondSeconds / std::max(t.audioSeconds, 1e-12);
    state.counters["over_bare"] = t.firstSeconds / std::max(t.secondSeconds, 1e-12);
}

// The stage made once with shifters of each path.
void BM_PitchEffectPaths(benchmark::State& state, UINT8 id, Slots slots) {
    using shiftersimd::Path;
    const Path atLoad = shiftersimd::current();
    shiftersimd::use(Path::Sse2);
    StageRunner baseline(id, slots);
    shiftersimd::use(Path::Avx2);
    StageRunner wide(id, slots);
    shiftersimd::use(atLoad);
    const AlternatedTimes t = alternate(state, wide, baseline);
    state.counters["avx2_ms_per_audio_s"] = 1000.0 * t.firstSeconds / std::max(t.audioSeconds, 1e-12);
    state.counters["sse2_ms_per_audio_s"] = 1000.0 * t.secondSeconds / std::max(t.audioSeconds, 1e-12);
    state.counters["avx2_over_sse2"] = t.firstSeconds / std::max(t.secondSeconds, 1e-12);
}

void registerAll() {
    for (const wire::EffectInfo& info : wire::effectTable) {
        const auto id = static_cast<UINT8>(info.id);
        const std::string name = "effect/" + std::string(info.name);
        benchmark::internal::Benchmark* b = nullptr;
        if (info.id == EffectId::EffectChain) {
            b = benchmark::RegisterBenchmark((name + "/pitch-down-3,pitch-down-3").c_str(), BM_PitchEffect, id,
                                             Slots{5, 5, 0, 0}, 2);
            b->UseManualTime()->Unit(benchmark::kMillisecond);
            b = benchmark::RegisterBenchmark((name + "/ring,reverse,echo,rectifier").c_str(), BM_Effect, id,
                                             Slots{4, 9, 15, 16});
        } else if (info.usesPitchShifter) {
            // A ratio near 1 in a percent's bound: long enough that the noise stays under it.
            b = benchmark::RegisterBenchmark(name.c_str(), BM_PitchEffect, id, Slots{}, 1)->MinTime(2.0);
        } else {
            b = benchmark::RegisterBenchmark(name.c_str(), BM_Effect, id, Slots{});
        }
        b->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    if (!shiftersimd::avx2Available()) return;
    const auto paths = [](const std::string& name, EffectId id, Slots slots) {
        benchmark::RegisterBenchmark(("effect-simd/" + name).c_str(), BM_PitchEffectPaths, static_cast<UINT8>(id),
                                     slots)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    };
    for (const wire::EffectInfo& info : wire::effectTable) {
        if (info.usesPitchShifter) paths(std::string(info.name), info.id, Slots{});
    }
    paths("effect-chain/pitch-down-3,pitch-down-3", EffectId::EffectChain, Slots{5, 5, 0, 0});
}

}  // namespace

int main(int argc, char** argv) {
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
