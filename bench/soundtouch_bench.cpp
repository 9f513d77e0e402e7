// Our SoundTouch build (static, reassociating float maths only) against Debian's shared
// library (built with -Ofast), on the pitch effects' work per audio second, timed interleaved in
// the same iterations. Debian's library turns on flush-to-zero when it loads; each side runs in
// the floating-point mode it brings: ours in the mode the program started with, Debian's in
// the one its load set.
//
// Manual time is ours. Counters: "ours_ms_per_audio_s" and "debian_ms_per_audio_s" are CPU
// milliseconds per audio second, "ours_over_debian" the ratio of the two.
#include <support/PitchWorkload.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <dlfcn.h>
#include <xmmintrin.h>

namespace {

using benchsupport::PitchCase;
using benchsupport::PitchWorkload;
using Clock = std::chrono::steady_clock;

struct DebianLibrary {
    void* module = nullptr;
    decltype(&velothrixDebianPitchCreate) create = nullptr;
    decltype(&velothrixDebianPitchSecond) second = nullptr;
    decltype(&velothrixDebianPitchDestroy) destroy = nullptr;
    unsigned mxcsrBefore = 0;
    unsigned mxcsrAfter = 0;
};

DebianLibrary debian;

bool loadDebian() {
    debian.mxcsrBefore = _mm_getcsr();
    debian.module = dlopen(VELOTHRIX_DEBIAN_SOUNDTOUCH_MODULE, RTLD_NOW | RTLD_LOCAL);
    debian.mxcsrAfter = _mm_getcsr();
    _mm_setcsr(debian.mxcsrBefore);
    if (debian.module == nullptr) {
        std::fprintf(stderr, "soundtouch_bench: %s\n", dlerror());
        return false;
    }
    debian.create = reinterpret_cast<decltype(debian.create)>(dlsym(debian.module, "velothrixDebianPitchCreate"));
    debian.second = reinterpret_cast<decltype(debian.second)>(dlsym(debian.module, "velothrixDebianPitchSecond"));
    debian.destroy = reinterpret_cast<decltype(debian.destroy)>(dlsym(debian.module, "velothrixDebianPitchDestroy"));
    return debian.create != nullptr && debian.second != nullptr && debian.destroy != nullptr;
}

double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_PitchOursBesideDebian(benchmark::State& state, PitchCase which) {
    PitchWorkload ours(which);
    std::unique_ptr<void, decltype(debian.destroy)> theirs(debian.create(static_cast<int>(which)), debian.destroy);
    double oursSeconds = 0.0;
    double theirsSeconds = 0.0;
    for (auto _ : state) {
        _mm_setcsr(debian.mxcsrBefore);
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(ours.second());
        const auto t1 = Clock::now();
        _mm_setcsr(debian.mxcsrAfter);
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(debian.second(theirs.get()));
        const auto t3 = Clock::now();
        _mm_setcsr(debian.mxcsrBefore);
        oursSeconds += secondsOf(t1 - t0);
        theirsSeconds += secondsOf(t3 - t2);
        state.SetIterationTime(secondsOf(t1 - t0));
    }
    const double audioSeconds = static_cast<double>(state.iterations());
    state.counters["ours_ms_per_audio_s"] = 1000.0 * oursSeconds / audioSeconds;
    state.counters["debian_ms_per_audio_s"] = 1000.0 * theirsSeconds / audioSeconds;
    state.counters["ours_over_debian"] = oursSeconds / theirsSeconds;
    char label[96];
    std::snprintf(label, sizeof label, "Debian's load set MXCSR 0x%04x -> 0x%04x", debian.mxcsrBefore,
                  debian.mxcsrAfter);
    state.SetLabel(label);
}

BENCHMARK_CAPTURE(BM_PitchOursBesideDebian, pitch_down_3, PitchCase::Down3)
    ->Name("soundtouch/pitch-down-3")
    ->UseManualTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_PitchOursBesideDebian, pitch_up_4, PitchCase::Up4)
    ->Name("soundtouch/pitch-up-4")
    ->UseManualTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_PitchOursBesideDebian, pitch_up_8, PitchCase::Up8)
    ->Name("soundtouch/pitch-up-8")
    ->UseManualTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_PitchOursBesideDebian, pitch_up_12, PitchCase::Up12)
    ->Name("soundtouch/pitch-up-12")
    ->UseManualTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_PitchOursBesideDebian, pitch_sweep, PitchCase::Sweep)
    ->Name("soundtouch/pitch-sweep")
    ->UseManualTime()
    ->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    if (!loadDebian()) return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
