// The audio path of `velothrix live` alone, without a server: the real module in a LiveChain,
// its settings from the in-process control side, fed voiced bursts (150 Hz and harmonics,
// 300 ms every 2 s) one period after another as fast as it runs. What it measures is the cost
// of each period against the period's own length, the budget a server's cycle gives.
//
// chain/SETTINGS/PERIOD, 48 kHz, VELOTHRIX_CHAIN_BENCH_SECONDS of audio (default 60):
//   median_us, p99_us, p999_us, max_us   the cost of one period
//   budget_us                            the period's length
//   worst_share                          max_us / budget_us
//   over_quarter                         periods costing more than a quarter of the budget
#include <benchmark/benchmark.h>

#include <RuntimeDir.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "live/LiveChain.h"
#include "serve/Serve.h"

namespace {

using namespace control;

constexpr int rateHz = 48000;

float burst(std::int64_t k) {
    const std::int64_t at = k % (2 * rateHz);
    if (at >= rateHz * 3 / 10) return 0.0f;
    double v = 0.0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2.0 * M_PI * 150.0 * h * static_cast<double>(at) / rateHz) / h;
    return static_cast<float>(0.15 * v);
}

// pitch-up-4, the fixed echo, the comb, bass and noise suppression.
Settings echoComb() {
    Settings s;
    s.effectId = 20;
    s.slots = {6, 15, 20, 20};
    s.delayMode = 3;
    s.bassHalfDb = 12;
    s.denoise = true;
    return s;
}

// Four pitch shifters (two of them moving), the reverse echo, bass, treble and noise
// suppression.
Settings fourShifters() {
    Settings s;
    s.effectId = 20;
    s.slots = {6, 5, 10, 13};
    s.delayMode = 4;
    s.bassHalfDb = 12;
    s.trebleHalfDb = 12;
    s.denoise = true;
    return s;
}

double seconds() {
    const char* v = std::getenv("VELOTHRIX_CHAIN_BENCH_SECONDS");
    const double s = v != nullptr ? std::atof(v) : 60.0;
    return s > 0.0 ? s : 60.0;
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0.0;
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

void BM_Chain(benchmark::State& state, Settings (*settings)()) {
    const auto periodFrames = static_cast<std::size_t>(state.range(0));
    const testsupport::ScopedRuntimeDir runtime;
    ControlServer server{settings(), {}};
    int stop[2] = {-1, -1};
    if (::pipe(stop) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    server.start();
    std::thread serving([&] { server.run(stop[0]); });
    {
        LiveChain chain{VELOTHRIX_PLUGIN, 1};
        chain.configure(rateHz, static_cast<int>(periodFrames));
        std::vector<float> in(periodFrames), out(periodFrames);
        std::int64_t k = 0;
        const float* ins[] = {in.data()};
        float* outs[] = {out.data()};
        const auto next = [&] {
            for (float& x : in) x = burst(k++);
        };
        const auto period = [&] {
            next();
            chain.process(ins, outs, periodFrames);
        };
        // Until the settings are in force (the output is no longer the input), then warm.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        do {
            period();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } while (out == in && std::chrono::steady_clock::now() < deadline);
        for (int i = 0; i < 2 * rateHz / static_cast<int>(periodFrames); ++i) period();

        const auto periods = static_cast<std::size_t>(seconds() * rateHz / static_cast<double>(periodFrames));
        const double budgetUs = 1e6 * static_cast<double>(periodFrames) / rateHz;
        for (auto _ : state) {
            std::vector<double> costUs;
            costUs.reserve(periods);
            double totalS = 0.0;
            for (std::size_t p = 0; p < periods; ++p) {
                next();
                const auto t0 = std::chrono::steady_clock::now();
                chain.process(ins, outs, periodFrames);
                const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                totalS += s;
                costUs.push_back(s * 1e6);
            }
            state.SetIterationTime(totalS);
            std::sort(costUs.begin(), costUs.end());
            state.counters["median_us"] = percentile(costUs, 0.5);
            state.counters["p99_us"] = percentile(costUs, 0.99);
            state.counters["p999_us"] = percentile(costUs, 0.999);
            state.counters["max_us"] = costUs.back();
            state.counters["budget_us"] = budgetUs;
            state.counters["worst_share"] = costUs.back() / budgetUs;
            state.counters["over_quarter"] =
                static_cast<double>(costUs.end() - std::upper_bound(costUs.begin(), costUs.end(), budgetUs / 4.0));
        }
        chain.close();
    }
    [[maybe_unused]] const auto n = ::write(stop[1], "x", 1);
    serving.join();
    ::close(stop[0]);
    ::close(stop[1]);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Chain, echo_comb, echoComb)
    ->Name("chain/pitch-up-4+echo+comb+bass+denoise")
    ->Arg(256)
    ->Arg(1024)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Chain, four_shifters, fourShifters)
    ->Name("chain/four-shifters+reverse-echo+tone+denoise")
    ->Arg(256)
    ->Arg(1024)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
