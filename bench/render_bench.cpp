// What a render costs beyond its audio, as a user runs `velothrix render`: the fixed cost of
// one render of 10 ms of audio (1, 8 and 64 channels: it must not grow with the channels), and a
// batch of 20 one-second files beside sox shifting the pitch of the same files in the same run.
//
// render/aligned-beside-keep-latency: the CPU of a mono pitch-up-4 render of 20 s, aligned and
// with --keep-latency, and of sox's `pitch 400` on the same file, interleaved; counters
// "aligned_over_keep_latency" and "sox_over_aligned". render/64-channels-beside-sox: the wall
// time of a 64-channel 0.1 s render and of sox on the same file; "render_over_sox".
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "ProcessLauncher.h"
#include "RuntimeDir.h"

namespace {

namespace fs = std::filesystem;

// A folder of the benchmark's own for the sound files and the renders' pipes, removed at exit.
struct Scratch {
    testsupport::ScopedRuntimeDir folder;
    fs::path dir = folder.path();
};

Scratch& scratch() {
    static Scratch s;
    return s;
}

fs::path writeTone(const std::string& name, int channels, std::size_t frames) {
    const fs::path path = scratch().dir / name;
    if (fs::exists(path)) return path;
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    std::vector<float> samples(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] =
            0.4f * static_cast<float>(std::sin(0.03 * static_cast<double>(i / static_cast<std::size_t>(channels))));
    }
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) return {};
    sf_writef_float(f, samples.data(), static_cast<sf_count_t>(frames));
    sf_close(f);
    return path;
}

// Runs a program to its end with its output discarded; false when it failed.
bool runQuietly(const std::vector<std::string>& args) {
    testsupport::Launch what{args, testsupport::currentEnvironment(), "/dev/null", "/dev/null", "/dev/null"};
    what.searchPath = true;
    return testsupport::runToEnd(what) == 0;
}

std::vector<std::string> renderArgs(const fs::path& in, const fs::path& out) {
    return {VELOTHRIX_BIN,    "render",   in.string(),  out.string(), "--plugin",
            VELOTHRIX_PLUGIN, "--effect", "pitch-up-4", "--quiet"};
}

// One render of 480 frames: what it costs is the fixed cost of a render.
void BM_RenderFixedCost(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    const fs::path in = writeTone("short-" + std::to_string(channels) + ".wav", channels, 480);
    const fs::path out = scratch().dir / "short-out.wav";
    for (auto _ : state) {
        if (!runQuietly(renderArgs(in, out))) {
            state.SkipWithError("velothrix render failed");
            return;
        }
    }
}
BENCHMARK(BM_RenderFixedCost)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

std::vector<fs::path> batch() {
    std::vector<fs::path> files;
    for (int i = 0; i < 20; ++i) files.push_back(writeTone("batch-" + std::to_string(i) + ".wav", 1, 48000));
    return files;
}

// 20 one-second files up four semitones.
void BM_Batch20Files_Velothrix(benchmark::State& state) {
    const auto files = batch();
    for (auto _ : state) {
        for (const fs::path& f : files) {
            if (!runQuietly(renderArgs(f, scratch().dir / "batch-out.wav"))) {
                state.SkipWithError("velothrix render failed");
                return;
            }
        }
    }
}
BENCHMARK(BM_Batch20Files_Velothrix)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The same 20 files through sox's own pitch shift (400 cents), for scale.
void BM_Batch20Files_Sox(benchmark::State& state) {
    const auto files = batch();
    for (auto _ : state) {
        for (const fs::path& f : files) {
            if (!runQuietly({"sox", f.string(), (scratch().dir / "batch-sox.wav").string(), "pitch", "400"})) {
                state.SkipWithError("sox is missing or failed (scripts/install-deps installs it)");
                return;
            }
        }
    }
}
BENCHMARK(BM_Batch20Files_Sox)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

double childCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::vector<std::string> soxArgs(const fs::path& in, const fs::path& out) {
    return {"sox", in.string(), out.string(), "pitch", "400"};
}

// Each program's summed cost over the iterations: CPU of the ended children, or wall time.
struct Costs {
    std::vector<double> seconds;
};

template <typename Measure>
bool alternateRuns(benchmark::State& state, const std::vector<std::vector<std::string>>& runs, Measure measure,
                   Costs& costs) {
    costs.seconds.assign(runs.size(), 0.0);
    for (auto _ : state) {
        for (std::size_t r = 0; r < runs.size(); ++r) {
            const double before = measure();
            if (!runQuietly(runs[r])) {
                state.SkipWithError((runs[r][0] + " failed").c_str());
                return false;
            }
            costs.seconds[r] += measure() - before;
        }
    }
    return true;
}

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void BM_AlignedBesideKeepLatency(benchmark::State& state) {
    const fs::path in = writeTone("mono-20s.wav", 1, 48000 * 20);
    const fs::path out = scratch().dir / "mono-out.wav";
    std::vector<std::string> keep = renderArgs(in, out);
    keep.push_back("--keep-latency");
    Costs c;
    if (!alternateRuns(state, {renderArgs(in, out), keep, soxArgs(in, out)}, childCpuSeconds, c)) return;
    state.counters["aligned_over_keep_latency"] = c.seconds[0] / std::max(c.seconds[1], 1e-12);
    state.counters["sox_over_aligned"] = c.seconds[2] / std::max(c.seconds[0], 1e-12);
}
BENCHMARK(BM_AlignedBesideKeepLatency)
    ->Name("render/aligned-beside-keep-latency")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

void BM_SixtyFourChannelsBesideSox(benchmark::State& state) {
    const fs::path in = writeTone("wide-0.1s.wav", 64, 4800);
    const fs::path out = scratch().dir / "wide-out.wav";
    Costs c;
    if (!alternateRuns(state, {renderArgs(in, out), soxArgs(in, out)}, wallSeconds, c)) return;
    const double runs = static_cast<double>(state.iterations());
    state.counters["render_ms"] = 1000.0 * c.seconds[0] / runs;
    state.counters["sox_ms"] = 1000.0 * c.seconds[1] / runs;
    state.counters["render_over_sox"] = c.seconds[0] / std::max(c.seconds[1], 1e-12);
}
BENCHMARK(BM_SixtyFourChannelsBesideSox)
    ->Name("render/64-channels-beside-sox")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
