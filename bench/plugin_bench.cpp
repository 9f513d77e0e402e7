// The whole plug-in at 48 kHz mono in 480-frame blocks (100 blocks per audio second), with the
// heaviest settings it can be given: noise suppression, the four-slot chain with four pitch
// slots, the reverse echo, bass and treble, dry mix.
//
// chain/worst-case/engine and chain/worst-case/module: the cost of those settings per audio
// second, once through APOProcess with the engine's fields set directly and once through the
// built module's processReplacing with the settings sent over the control link. "share" is the
// wall time spent processing per audio second (the share of one core the settings need in real
// time), "ms_per_audio_s" the same in milliseconds, "cpu_share" the processing thread's CPU time
// per audio second (equal to share unless the thread was preempted).
//
// blocks/quiet and blocks/flooding: the time of every processReplacing call over a fixed run of
// blocks after a warm-up, beside a quiet control application and then beside one that floods
// the link, in the same run and with the same plug-in. Counters in microseconds: median_us,
// p99_us, p999_us, max_us, and max_cpu_us, the most CPU time one block took (a block that is
// slow in wall time only was preempted, not slowed by the link). worst_over_quiet is max_us
// with the flood over max_us without it, worst_cpu_over_quiet the same for max_cpu_us; waits and
// preemptions count the processing thread's voluntary and forced context switches (a wait would
// be a block in the audio path). link_MB and link_connections say how hard the link was flooded
// meanwhile. passed_through (blocks that came out as they went in) and dropped_by_plugin
// (read connections the plug-in ended itself) prove the settings stayed in force: both stay 0.
// The blocks follow each other with a short pause, not at the audio rate, on a thread under
// the real-time policy a host's audio thread has where the process may take it ("fifo" 1).
#include "support/BenchControlApp.h"

#include <EngineFixture.h>
#include <MinimalAPO.h>
#include <Plugin.h>
#include <RealtimeSupport.h>
#include <SettingsLayout.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

namespace {

constexpr UINT32 sampleRateHz = 48000;
constexpr UINT32 blockFrames = 480;
constexpr double blockSeconds = static_cast<double>(blockFrames) / sampleRateHz;
constexpr int blocksPerSecond = static_cast<int>(sampleRateHz / blockFrames);
// Five seconds of audio: every shifter, queue and delay line has filled.
constexpr int warmUpBlocks = 500;
constexpr int measuredBlocks = 20000;
constexpr std::uint32_t floodSeed = 20261218;

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Injection at 0.2, so that audio a flood injects is mixed and consumed as well.
constexpr std::uint8_t injectGainByte = 20;
constexpr float injectGain = 0.2f;

realtimetest::Settings worstCaseSettings(bool exchange) {
    realtimetest::Settings settings;
    settings.effect(20).slots(5, 6, 7, 8).denoise().delay(4).tone(12, 12).dryMix();
    settings.body[wire::settings::injectGainAt] = injectGainByte;
    if (exchange) settings.exchange();
    return settings;
}

// Ten seconds of a voice, handed out block by block and round again.
class Voice {
public:
    Voice() : samples(std::size_t{10} * sampleRateHz) {
        realtimetest::VoiceSignal voice;
        voice.fill(samples.data(), samples.size());
    }
    const float* nextBlock() {
        const float* block = samples.data() + at;
        at += blockFrames;
        if (at + blockFrames > samples.size()) at = 0;
        return block;
    }

private:
    std::vector<float> samples;
    std::size_t at = 0;
};

// The engine as the plug-in holds it (zero-filled storage, formatted), with the worst-case
// settings stored straight into its fields.
class EngineBlocks {
public:
    explicit EngineBlocks(bool exchange = false) : in(blockFrames), out(blockFrames) {
        engine = testsupport::makeEngine(sampleRateHz, 1, blockFrames);
        constexpr auto relaxed = std::memory_order_relaxed;
        engine->effectId.store(20, relaxed);
        const UINT8 slots[] = {5, 6, 7, 8};
        for (int s = 0; s < MinimalAPO::slotCount; ++s) engine->slotEffectIds[s].store(slots[s], relaxed);
        engine->noiseSuppression.store(1, relaxed);
        engine->delayMode.store(4, relaxed);
        engine->bassGain.store(6.0f, relaxed);
        engine->trebleGain.store(6.0f, relaxed);
        engine->dryMix.store(1, relaxed);
        engine->injectGain.store(injectGain, relaxed);
        engine->audioExchange.store(exchange ? 1 : 0, relaxed);
        engine->engineEnabled.store(1, relaxed);
    }

    std::uint32_t framesDropped() const { return engine->exchangeFramesDropped.load(std::memory_order_relaxed); }

    // The input buffer is the pipeline's working storage: each block gets the voice afresh.
    void load(const float* source) { std::memcpy(in.data(), source, blockFrames * sizeof(float)); }

    void process() {
        APO_CONNECTION_PROPERTY inRecord{reinterpret_cast<UINT_PTR>(in.data()), blockFrames, BUFFER_VALID, 0};
        APO_CONNECTION_PROPERTY outRecord{reinterpret_cast<UINT_PTR>(out.data()), 0, BUFFER_VALID, 0};
        APO_CONNECTION_PROPERTY* ins[] = {&inRecord};
        APO_CONNECTION_PROPERTY* outs[] = {&outRecord};
        engine->APOProcess(1, ins, 1, outs);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }

private:
    testsupport::EnginePtr engine;
    std::vector<float> in;
    std::vector<float> out;
};

// The built module in a host, its settings put in force over the control link by a control
// application that stays for the whole run (so quiet and flooding share one plug-in).
class ModuleSession {
public:
    explicit ModuleSession(bool exchange)
        : exchangeOn(exchange), app(worstCaseSettings(exchange).frame(), floodSeed), in(blockFrames), out(blockFrames) {
        app.start();
        module.emplace(VELOTHRIX_PLUGIN_PATH);
        plugin = std::make_unique<host::Plugin>(*module);
        plugin->open();
        plugin->setSampleRate(static_cast<float>(sampleRateHz));
        plugin->setBlockSize(static_cast<VstInt32>(blockFrames));
        plugin->resume();
        settingsApplied = app.waitUntilSettingsApplied(15000);
    }
    ~ModuleSession() {
        // The link thread stops with the plug-in, before its peer goes.
        if (plugin) plugin->close();
        plugin.reset();
        module.reset();
        app.stop();
    }
    ModuleSession(const ModuleSession&) = delete;
    ModuleSession& operator=(const ModuleSession&) = delete;

    bool ready() const { return settingsApplied; }
    bool exchanges() const { return exchangeOn; }
    benchsupport::BenchControlApp& controlApp() { return app; }

    void load(const float* source) { std::memcpy(in.data(), source, blockFrames * sizeof(float)); }

    void process() {
        float* ins[] = {in.data()};
        float* outs[] = {out.data()};
        plugin->processReplacing(ins, outs, static_cast<VstInt32>(blockFrames));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }

    // True when the last block came out as it went in: processing was off, the settings lost.
    bool passedThrough(const float* source) const {
        return std::memcmp(out.data(), source, blockFrames * sizeof(float)) == 0;
    }

private:
    bool exchangeOn;
    benchsupport::BenchControlApp app;
    std::optional<host::Module> module;
    std::unique_ptr<host::Plugin> plugin;
    std::vector<float> in;
    std::vector<float> out;
    bool settingsApplied = false;
};

std::unique_ptr<ModuleSession> session;

// One session at a time: both serve the same pipes.
ModuleSession* moduleSession(benchmark::State& state, bool exchange = false) {
    try {
        if (session && session->exchanges() != exchange) session.reset();
        if (!session) session = std::make_unique<ModuleSession>(exchange);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return nullptr;
    }
    if (!session->ready()) {
        state.SkipWithError("the plug-in never took its settings over the control link");
        return nullptr;
    }
    return session.get();
}

void reportChain(benchmark::State& state, Clock::duration busy, double cpuSeconds, double audioSeconds) {
    const double share = seconds(busy) / std::max(audioSeconds, 1e-12);
    state.counters["share"] = share;
    state.counters["ms_per_audio_s"] = share * 1000.0;
    state.counters["cpu_share"] = cpuSeconds / std::max(audioSeconds, 1e-12);
}

// One iteration is one audio second; only the processing calls are timed.
template <class Blocks>
void runChain(benchmark::State& state, Blocks& blocks) {
    Voice voice;
    for (int b = 0; b < warmUpBlocks; ++b) {
        blocks.load(voice.nextBlock());
        blocks.process();
    }
    Clock::duration busy{};
    double cpuSeconds = 0.0;
    double audioSeconds = 0.0;
    for (auto _ : state) {
        Clock::duration second{};
        const double cpu0 = threadCpuSeconds();
        for (int b = 0; b < blocksPerSecond; ++b) {
            blocks.load(voice.nextBlock());
            const auto t0 = Clock::now();
            blocks.process();
            second += Clock::now() - t0;
        }
        cpuSeconds += threadCpuSeconds() - cpu0;
        busy += second;
        audioSeconds += 1.0;
        state.SetIterationTime(seconds(second));
    }
    reportChain(state, busy, cpuSeconds, audioSeconds);
}

void BM_WorstCaseChainEngine(benchmark::State& state) {
    EngineBlocks blocks;
    runChain(state, blocks);
}

void BM_WorstCaseChainModule(benchmark::State& state) {
    ModuleSession* module = moduleSession(state);
    if (module == nullptr) return;
    runChain(state, *module);
}

struct BlockTimes {
    double medianUs = 0.0;
    double p99Us = 0.0;
    double p999Us = 0.0;
    double maxUs = 0.0;
    double maxCpuUs = 0.0;
    double totalSeconds = 0.0;
    std::uint64_t passedThrough = 0;
    std::uint64_t linkBytes = 0;
    std::uint64_t linkConnections = 0;
    std::uint64_t droppedByPlugin = 0;
    std::uint64_t framesReceived = 0;  // processed-audio frames the application read meanwhile
    bool realtime = false;
    // Context switches of the processing thread inside processReplacing calls.
    long voluntarySwitches = 0;    // it waited for something
    long involuntarySwitches = 0;  // it was preempted
};

rusage threadUsage() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage;
}

// Hosts run their audio thread under a real-time policy, which keeps the link thread and the
// control application from preempting it; where this process may do the same, the block times
// show the plug-in rather than the scheduler. Restores the thread's policy on exit.
class AudioThreadPriority {
public:
    AudioThreadPriority() {
        pthread_getschedparam(pthread_self(), &previousPolicy, &previous);
        sched_param wanted{};
        wanted.sched_priority = 20;
        raised = pthread_setschedparam(pthread_self(), SCHED_FIFO, &wanted) == 0;
    }
    ~AudioThreadPriority() {
        if (raised) pthread_setschedparam(pthread_self(), previousPolicy, &previous);
    }
    AudioThreadPriority(const AudioThreadPriority&) = delete;
    AudioThreadPriority& operator=(const AudioThreadPriority&) = delete;
    bool isRealtime() const { return raised; }

private:
    int previousPolicy = SCHED_OTHER;
    sched_param previous{};
    bool raised = false;
};

// A pause after each block: a real-time thread that never sleeps is throttled by the kernel
// (50 ms in every second by default), which would be the worst block of every run.
constexpr auto blockGap = std::chrono::microseconds(100);

// Nearest rank: the smallest value with at least that fraction of the values at or below it.
double percentile(const std::vector<double>& sorted, double fraction) {
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

BlockTimes measureBlocks(ModuleSession& module, bool flood, bool stall = false) {
    benchsupport::BenchControlApp& app = module.controlApp();
    const std::uint64_t sentBefore = app.bytesSent();
    app.setFlooding(flood);
    app.setStalled(stall);
    if (flood) {
        // The flood starts on the link's current connection; a bound, not a timing claim.
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (app.bytesSent() == sentBefore && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const AudioThreadPriority priority;
    Voice voice;
    for (int b = 0; b < warmUpBlocks; ++b) {
        module.load(voice.nextBlock());
        module.process();
        std::this_thread::sleep_for(blockGap);
    }

    const std::uint64_t bytesBefore = app.bytesSent();
    const std::uint64_t connectionsBefore = app.readConnections();
    const std::uint64_t dropsBefore = app.droppedByPlugin();
    const std::uint64_t processedBefore = app.processedFrames();
    std::vector<double> wallUs(measuredBlocks);
    std::vector<double> cpuUs(measuredBlocks);
    BlockTimes times;
    times.realtime = priority.isRealtime();
    for (std::size_t b = 0; b < wallUs.size(); ++b) {
        const float* source = voice.nextBlock();
        module.load(source);
        const rusage usage0 = threadUsage();
        const double cpu0 = threadCpuSeconds();
        const auto t0 = Clock::now();
        module.process();
        const auto t1 = Clock::now();
        const double cpu1 = threadCpuSeconds();
        const rusage usage1 = threadUsage();
        wallUs[b] = seconds(t1 - t0) * 1e6;
        cpuUs[b] = (cpu1 - cpu0) * 1e6;
        times.voluntarySwitches += usage1.ru_nvcsw - usage0.ru_nvcsw;
        times.involuntarySwitches += usage1.ru_nivcsw - usage0.ru_nivcsw;
        if (module.passedThrough(source)) ++times.passedThrough;
        std::this_thread::sleep_for(blockGap);
    }
    times.linkBytes = app.bytesSent() - bytesBefore;
    times.linkConnections = app.readConnections() - connectionsBefore;
    times.droppedByPlugin = app.droppedByPlugin() - dropsBefore;
    times.framesReceived = app.processedFrames() - processedBefore;
    app.setFlooding(false);
    app.setStalled(false);

    for (double us : wallUs) times.totalSeconds += us * 1e-6;
    std::sort(wallUs.begin(), wallUs.end());
    times.medianUs = percentile(wallUs, 0.5);
    times.p99Us = percentile(wallUs, 0.99);
    times.p999Us = percentile(wallUs, 0.999);
    times.maxUs = wallUs.back();
    times.maxCpuUs = *std::max_element(cpuUs.begin(), cpuUs.end());
    return times;
}

// The quiet run's worst block, for the flooding run's ratios; negative until one was measured.
double quietWorstUs = -1.0;
double quietWorstCpuUs = -1.0;

void BM_BlockTimes(benchmark::State& state, bool flood) {
    ModuleSession* module = moduleSession(state);
    if (module == nullptr) return;
    if (flood && quietWorstUs < 0.0) {
        const BlockTimes quiet = measureBlocks(*module, false);
        quietWorstUs = quiet.maxUs;
        quietWorstCpuUs = quiet.maxCpuUs;
    }
    for (auto _ : state) {
        const BlockTimes times = measureBlocks(*module, flood);
        state.SetIterationTime(times.totalSeconds);
        state.counters["median_us"] = times.medianUs;
        state.counters["p99_us"] = times.p99Us;
        state.counters["p999_us"] = times.p999Us;
        state.counters["max_us"] = times.maxUs;
        state.counters["max_cpu_us"] = times.maxCpuUs;
        state.counters["share"] = times.totalSeconds / (measuredBlocks * blockSeconds);
        state.counters["passed_through"] = static_cast<double>(times.passedThrough);
        state.counters["waits"] = static_cast<double>(times.voluntarySwitches);
        state.counters["preemptions"] = static_cast<double>(times.involuntarySwitches);
        state.counters["fifo"] = times.realtime ? 1.0 : 0.0;
        if (flood) {
            state.counters["link_MB"] = static_cast<double>(times.linkBytes) / 1e6;
            state.counters["link_connections"] = static_cast<double>(times.linkConnections);
            state.counters["dropped_by_plugin"] = static_cast<double>(times.droppedByPlugin);
            state.counters["worst_over_quiet"] = times.maxUs / std::max(quietWorstUs, 1e-9);
            state.counters["worst_cpu_over_quiet"] = times.maxCpuUs / std::max(quietWorstCpuUs, 1e-9);
        } else {
            quietWorstUs = times.maxUs;
            quietWorstCpuUs = times.maxCpuUs;
        }
        if (times.passedThrough > 0) state.SkipWithError("blocks passed through: the settings did not stay in force");
    }
}

// blocks/exchange-quiet and blocks/exchange-stopped: the same settings with the audio exchange
// on, beside an application that reads every processed block and then beside one that has
// stopped (it neither accepts nor reads the write pipe, as after SIGSTOP). The audio thread
// must not wait for it: stopped_over_quiet is the stopped run's worst block over the quiet
// one's; frames_received counts the processed blocks the application read meanwhile.
double exchangeQuietWorstUs = -1.0;

void BM_ExchangeBlockTimes(benchmark::State& state, bool stopped) {
    ModuleSession* module = moduleSession(state, true);
    if (module == nullptr) return;
    if (stopped && exchangeQuietWorstUs < 0.0) exchangeQuietWorstUs = measureBlocks(*module, false).maxUs;
    for (auto _ : state) {
        const BlockTimes times = measureBlocks(*module, false, stopped);
        state.SetIterationTime(times.totalSeconds);
        state.counters["median_us"] = times.medianUs;
        state.counters["p99_us"] = times.p99Us;
        state.counters["max_us"] = times.maxUs;
        state.counters["max_cpu_us"] = times.maxCpuUs;
        state.counters["waits"] = static_cast<double>(times.voluntarySwitches);
        state.counters["frames_received"] = static_cast<double>(times.framesReceived);
        state.counters["fifo"] = times.realtime ? 1.0 : 0.0;
        if (stopped) {
            state.counters["stopped_over_quiet"] = times.maxUs / std::max(exchangeQuietWorstUs, 1e-9);
        } else {
            exchangeQuietWorstUs = times.maxUs;
        }
    }
}

// exchange/stopped-peer/engine: the engine with the audio exchange on, its write pipe accepted
// by nobody and read by nobody (a stopped application's listener keeps the connection in its
// backlog). frames_dropped is the engine's own count of processed blocks it could not send;
// max_us is the worst block meanwhile.
void BM_ExchangeStoppedPeerEngine(benchmark::State& state) {
    session.reset();  // its application serves the same pipe
    win32::PipeServer stopped;
    DWORD error = 0;
    if (!stopped.listen(wire::writePipeName, error)) {
        state.SkipWithError("cannot listen on the write pipe");
        return;
    }
    EngineBlocks blocks(true);
    Voice voice;
    for (auto _ : state) {
        double worstUs = 0.0;
        Clock::duration busy{};
        for (int b = 0; b < 2000; ++b) {
            blocks.load(voice.nextBlock());
            const auto t0 = Clock::now();
            blocks.process();
            const auto spent = Clock::now() - t0;
            busy += spent;
            worstUs = std::max(worstUs, seconds(spent) * 1e6);
        }
        state.SetIterationTime(seconds(busy));
        state.counters["max_us"] = worstUs;
        state.counters["frames_dropped"] = static_cast<double>(blocks.framesDropped());
        state.counters["blocks"] = 2000;
    }
}

// The process's CPU time (user and system) and its context switches so far.
struct ProcessUsage {
    double cpuSeconds = 0.0;
    double switches = 0.0;
};

ProcessUsage processUsage() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw)};
}

// idle/32-instances: 32 resumed instances with no control application anywhere (their runtime
// folder is empty), left alone for a few seconds. cpu_share is the process's CPU time per
// second of wall time, in shares of one core, and wakeups_per_s its context switches per
// second: all of them are the instances' link threads and their folder watch.
void BM_IdleInstances(benchmark::State& state) {
    constexpr int instances = 32;
    constexpr auto window = std::chrono::seconds(5);
    const testsupport::ScopedRuntimeDir emptyRuntimeDir;
    {
        host::Module module(VELOTHRIX_PLUGIN_PATH);
        std::vector<std::unique_ptr<host::Plugin>> plugins;
        for (int i = 0; i < instances; ++i) {
            plugins.push_back(std::make_unique<host::Plugin>(module));
            plugins.back()->open();
            plugins.back()->setSampleRate(static_cast<float>(sampleRateHz));
            plugins.back()->resume();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (auto _ : state) {
            const ProcessUsage before = processUsage();
            const auto t0 = Clock::now();
            std::this_thread::sleep_for(window);
            const double wall = seconds(Clock::now() - t0);
            const ProcessUsage after = processUsage();
            state.SetIterationTime(wall);
            state.counters["instances"] = instances;
            state.counters["cpu_share"] = (after.cpuSeconds - before.cpuSeconds) / wall;
            state.counters["wakeups_per_s"] = (after.switches - before.switches) / wall;
        }
        for (auto& plugin : plugins) plugin->close();
    }
}

}  // namespace

// Idle first, before any other instance or control application exists in the process.
BENCHMARK(BM_IdleInstances)->Name("idle/32-instances")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
// The engine first: its own link thread would otherwise find the module's control application.
BENCHMARK(BM_WorstCaseChainEngine)
    ->Name("chain/worst-case/engine")
    ->UseManualTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorstCaseChainModule)
    ->Name("chain/worst-case/module")
    ->UseManualTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BlockTimes, quiet, false)
    ->Name("blocks/quiet")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BlockTimes, flooding, true)
    ->Name("blocks/flooding")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExchangeBlockTimes, quiet, false)
    ->Name("blocks/exchange-quiet")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExchangeBlockTimes, stopped, true)
    ->Name("blocks/exchange-stopped")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExchangeStoppedPeerEngine)
    ->Name("exchange/stopped-peer/engine")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // Every pipe of the run, the engine's link and the module's, lives in the fixture's runtime
    // folder of this process.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    session.reset();
    benchmark::Shutdown();
    return 0;
}
