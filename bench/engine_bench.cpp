// Cost of APOProcess per stage at 48 kHz mono with 480-frame blocks (100 blocks per audio
// second). Counters: "share" is CPU seconds per audio second (the share of one core the stage
// needs in real time), "ms_per_audio_s" the same in milliseconds. CopyThrough sits beside
// a plain memcpy of the block, measured in the same run.
#include <EngineFixture.h>
#include <MinimalAPO.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr UINT32 rate = 48000;
constexpr UINT32 frames = 480;
// The cast comes before the division because both operands are integers and 480 / 48000 would give
// 0; as doubles it gives 0.01 s.
constexpr double audioSecondsPerBlock = static_cast<double>(frames) / rate;

// Call it after the timing loop. An iteration-invariant rate is value × iterations / time, and
// kInvert turns that into time per audio second: at 50 µs a block, 0.00005 / 0.01 gives a share of
// 0.005. Scaling the value by 1e-3 makes the second counter 5 ms.
void reportRealtimeCost(benchmark::State& state) {
    using benchmark::Counter;
    state.counters["share"] = Counter(audioSecondsPerBlock, Counter::kIsIterationInvariantRate | Counter::kInvert);
    state.counters["ms_per_audio_s"] =
        Counter(audioSecondsPerBlock * 1e-3, Counter::kIsIterationInvariantRate | Counter::kInvert);
}

// Phase starts at 0 on each call, and the peak stays below 0.35. A block holds 31 whole cycles of
// 3100 Hz but 2.2 of 220 Hz, so feeding it repeatedly puts a jump at each block boundary.
std::vector<float> voiceLikeBlock() {
    std::vector<float> v(frames);
    for (UINT32 i = 0; i < frames; ++i)
        v[i] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * 220.0 * i / rate) +
                                  0.05 * std::sin(2.0 * M_PI * 3100.0 * i / rate));
    return v;
}

enum class Stage {
    CopyThrough,
    NoStage,
    DryMix,
    Gate,
    InjectEarly,
    InjectLate,
    Delay1,
    Delay2,
    Delay3,
    Delay4,
    BassTreble,
    All
};

// NoStage matches no condition below except the enabled flag, which makes it the baseline to
// subtract from the single-stage figures.
void configure(MinimalAPO& e, Stage stage) {
    e.engineEnabled = stage == Stage::CopyThrough ? 0 : 1;
    e.dryMix = stage == Stage::DryMix || stage == Stage::All;
    e.gateThreshold = stage == Stage::Gate || stage == Stage::All ? 0.01f : 0.0f;
    // All leaves this false, so the combined run injects late.
    e.injectBeforeEffect = stage == Stage::InjectEarly;
    e.injectGain = 0.5f;
    switch (stage) {
        case Stage::Delay1: e.delayMode = 1; break;
        case Stage::Delay2: e.delayMode = 2; break;
        case Stage::Delay3: e.delayMode = 3; break;
        case Stage::Delay4:
        case Stage::All: e.delayMode = 4; break;
        default: e.delayMode = 0; break;
    }
    // Both gains are stored before initFormat runs, so whatever it derives from them sees the new
    // values. Its rate, channel count and block size must match those given to makeEngine.
    if (stage == Stage::BassTreble || stage == Stage::All) {
        e.bassGain = 6.0f;
        e.trebleGain = -3.0f;
        e.initFormat(rate, 1, 32, frames);
    }
}

// Engine, buffers and records are built once per run, outside the timed loop, so engine state
// carries over from block to block.
void BM_APOProcess(benchmark::State& state, Stage stage) {
    testsupport::EnginePtr e = testsupport::makeEngine(rate, 1, frames);
    configure(*e, stage);
    const std::vector<float> source = voiceLikeBlock();
    std::vector<float> in(source);
    std::vector<float> out(frames);
    APO_CONNECTION_PROPERTY inRecord{reinterpret_cast<UINT_PTR>(in.data()), frames, BUFFER_VALID, 0};
    APO_CONNECTION_PROPERTY outRecord{reinterpret_cast<UINT_PTR>(out.data()), 0, BUFFER_VALID, 0};
    APO_CONNECTION_PROPERTY* ins[] = {&inRecord};
    APO_CONNECTION_PROPERTY* outs[] = {&outRecord};
    const bool injects = stage == Stage::InjectEarly || stage == Stage::InjectLate || stage == Stage::All;
    if (injects) std::memset(e->injectBuffer, 0, wire::audioStoreBytes);
    // Stages that write into the input are given the voice again each block; CopyThrough only
    // reads it, so it runs exactly as a host would call it.
    const bool restore = stage != Stage::CopyThrough;

    for (auto _ : state) {
        // This copy is timed too, so every stage except CopyThrough includes it; BM_MemcpyBlock
        // shows roughly how much that is.
        if (restore) std::memcpy(in.data(), source.data(), frames * sizeof(float));
        // The fill is in bytes, 480 × 4 = 1920, and is set again each block so that injection has
        // a full block whatever the previous call left.
        if (injects) e->injectFill = static_cast<INT32>(frames * sizeof(float));
        inRecord.u32ValidFrameCount = frames;
        e->APOProcess(1, ins, 1, outs);
        // Together with the clobber, this forces the output writes to happen although nothing
        // reads them.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    reportRealtimeCost(state);
}

void BM_MemcpyBlock(benchmark::State& state) {
    const std::vector<float> in = voiceLikeBlock();
    std::vector<float> out(frames);
    for (auto _ : state) {
        benchmark::DoNotOptimize(in.data());
        std::memcpy(out.data(), in.data(), frames * sizeof(float));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    reportRealtimeCost(state);
}

}  // namespace

BENCHMARK(BM_MemcpyBlock);
BENCHMARK_CAPTURE(BM_APOProcess, CopyThrough, Stage::CopyThrough);
BENCHMARK_CAPTURE(BM_APOProcess, EnabledNoStage, Stage::NoStage);
BENCHMARK_CAPTURE(BM_APOProcess, DryMix, Stage::DryMix);
BENCHMARK_CAPTURE(BM_APOProcess, Gate, Stage::Gate);
BENCHMARK_CAPTURE(BM_APOProcess, InjectEarly, Stage::InjectEarly);
BENCHMARK_CAPTURE(BM_APOProcess, InjectLate, Stage::InjectLate);
BENCHMARK_CAPTURE(BM_APOProcess, DelayShortEcho, Stage::Delay1);
BENCHMARK_CAPTURE(BM_APOProcess, DelayLongEcho, Stage::Delay2);
BENCHMARK_CAPTURE(BM_APOProcess, DelayComb, Stage::Delay3);
BENCHMARK_CAPTURE(BM_APOProcess, DelayReverseEcho, Stage::Delay4);
BENCHMARK_CAPTURE(BM_APOProcess, BassTreble, Stage::BassTreble);
// Combines dry mix, gate, late injection, delay mode 4 and both tone gains; early injection and
// delay modes 1 to 3 are covered only by their own runs.
BENCHMARK_CAPTURE(BM_APOProcess, AllOfThese, Stage::All);

BENCHMARK_MAIN();
