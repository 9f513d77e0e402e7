// `velothrix live` on a real JACK server (jackd's dummy backend, real-time where the machine
// allows it) with the heaviest settings whose delay can still be seen: noise suppression, four
// pitch shifters in the chain, the reverse echo, bass and treble. A client of the bench's own
// plays voiced bursts (150 Hz and its harmonics, 300 ms every 2 s) into velothrix:in and
// listens to velothrix:out.
//
// live/PERIOD, one run of VELOTHRIX_LIVE_BENCH_SECONDS (default 30; 600 for the ten-minute
// figures) at 48 kHz:
//   round_trip_ms     median delay from a burst leaving the client to its onset coming back
//   plugin_ms         the same onset delay through `velothrix render` with the same settings
//                     and block, its latency kept: the plug-in's own latency, measured the same way
//   over_plugin_ms    round_trip_ms - plugin_ms: what the live path adds (goal: within 10 ms)
//   server_xruns      xruns the server reported to the client (the whole graph)
//   live_xruns, late_periods, errors, slowest_period_ms   what `velothrix status` reports
//   errors_per_10min  xruns (the larger of the server's and live's count, which overlap) plus
//                     errors, scaled to ten minutes
//                     (goal: 0 at 1024 frames, at most 1 at 256)
#include <benchmark/benchmark.h>

#include <jack/jack.h>
#include <sndfile.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ProcessLauncher.h"
#include "RuntimeDir.h"

namespace {

namespace fs = std::filesystem;

constexpr int rateHz = 48000;
constexpr std::int64_t burstEvery = 2 * rateHz;
constexpr std::int64_t burstLength = rateHz * 3 / 10;
constexpr float onsetLevel = 0.05f;
constexpr std::int64_t quietBefore = rateHz / 10;

const std::vector<std::string> worstCase{
    "--denoise", "--effect",     "effect-chain", "--chain", "pitch-up-4,pitch-down-3,pitch-up-8,alternating-pitch",
    "--delay",   "reverse-echo", "--bass",       "6",       "--treble",
    "6"};

float burst(std::int64_t k) {
    const std::int64_t at = k % burstEvery;
    if (at >= burstLength) return 0.0f;
    double v = 0.0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2.0 * M_PI * 150.0 * h * static_cast<double>(at) / rateHz) / h;
    return static_cast<float>(0.15 * v);
}

// Onset delays in `x` (frame j of x answers frame j of the bursts): per burst, the first frame
// above the onset level, counted only when the output was quiet just before the burst left.
std::vector<double> onsetDelaysMs(const std::vector<float>& x) {
    std::vector<double> delays;
    for (std::int64_t start = burstEvery; start + burstEvery <= static_cast<std::int64_t>(x.size());
         start += burstEvery) {
        bool quiet = true;
        for (std::int64_t j = start - quietBefore; j < start && quiet; ++j)
            quiet = std::fabs(x[static_cast<std::size_t>(j)]) < onsetLevel;
        if (!quiet) continue;
        for (std::int64_t j = start; j < start + burstEvery - quietBefore; ++j) {
            if (std::fabs(x[static_cast<std::size_t>(j)]) >= onsetLevel) {
                delays.push_back(1000.0 * static_cast<double>(j - start) / rateHz);
                break;
            }
        }
    }
    return delays;
}

double median(std::vector<double> v) {
    if (v.empty()) return -1.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The bench's folder, its servers' runtime folder too, and the process groups it started.
class Bench {
public:
    ~Bench() {
        for (auto it = groups.rbegin(); it != groups.rend(); ++it) stop(*it);
    }

    pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
        testsupport::Launch what{args, testsupport::currentEnvironment(), "/dev/null", dir / log, {}};
        what.searchPath = true;
        what.newGroup = true;
        int error = 0;
        const pid_t pid = testsupport::launch(what, error);
        if (pid < 0) throw std::runtime_error("cannot start " + args[0]);
        groups.push_back(pid);
        return pid;
    }

    static int wait(pid_t pid) {
        int status = 0;
        for (int i = 0; i < 6000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(10000);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static void stop(pid_t group) {
        ::kill(-group, SIGTERM);
        int status = 0;
        for (int i = 0; i < 1000 && ::waitpid(group, &status, WNOHANG) == 0; ++i) ::usleep(10000);
        ::kill(-group, SIGKILL);
        ::waitpid(group, &status, WNOHANG);
    }

    std::string velothrix(const std::vector<std::string>& args) {
        std::vector<std::string> all{VELOTHRIX_BIN};
        all.insert(all.end(), args.begin(), args.end());
        const pid_t pid = spawn(all, "velothrix.log");
        wait(pid);
        std::erase(groups, pid);
        return slurp(dir / "velothrix.log");
    }

    const testsupport::ScopedRuntimeDir folder;
    const fs::path dir = folder.path();
    std::vector<pid_t> groups;
};

// The bench's own client: plays the bursts and keeps what comes back.
class Peer {
public:
    explicit Peer(std::size_t frames) : received(frames, 0.0f) {}
    ~Peer() {
        if (client != nullptr) {
            jack_deactivate(client);
            jack_client_close(client);
        }
    }
    bool open() {
        jack_status_t status{};
        client = jack_client_open("bench", JackNoStartServer, &status);
        if (client == nullptr) return false;
        out = jack_port_register(client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        in = jack_port_register(client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client, &Peer::process, this);
        jack_set_xrun_callback(
            client,
            [](void* self) {
                static_cast<Peer*>(self)->xruns.fetch_add(1);
                return 0;
            },
            this);
        return jack_activate(client) == 0;
    }
    std::string name(bool output) const { return jack_port_name(output ? out : in); }
    bool connected() const { return jack_port_connected(in) > 0 && jack_port_connected(out) > 0; }
    std::size_t frames() const { return written.load(); }
    void startCounting() { counting.store(true); }

    std::vector<float> received;
    std::atomic<int> xruns{0};

private:
    static int process(jack_nframes_t n, void* arg) {
        auto* self = static_cast<Peer*>(arg);
        auto* o = static_cast<float*>(jack_port_get_buffer(self->out, n));
        const auto* i = static_cast<const float*>(jack_port_get_buffer(self->in, n));
        if (!self->counting.load(std::memory_order_relaxed)) {
            std::fill_n(o, n, 0.0f);
            return 0;
        }
        const std::size_t at = self->written.load(std::memory_order_relaxed);
        for (jack_nframes_t f = 0; f < n; ++f) {
            o[f] = burst(static_cast<std::int64_t>(at + f));
            if (at + f < self->received.size()) self->received[at + f] = i[f];
        }
        self->written.store(std::min(self->received.size(), at + n), std::memory_order_relaxed);
        return 0;
    }

    jack_client_t* client = nullptr;
    jack_port_t* out = nullptr;
    jack_port_t* in = nullptr;
    std::atomic<bool> counting{false};
    std::atomic<std::size_t> written{0};
};

// The plug-in's own onset delay for the same bursts, settings and block, through `render`.
double pluginOnsetMs(Bench& bench, int block) {
    std::vector<float> x(static_cast<std::size_t>(burstEvery * 6));
    for (std::size_t k = 0; k < x.size(); ++k) x[k] = burst(static_cast<std::int64_t>(k));
    SF_INFO info{};
    info.samplerate = rateHz;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    const fs::path in = bench.dir / "bursts.wav", out = bench.dir / "rendered.wav";
    SNDFILE* f = sf_open(in.c_str(), SFM_WRITE, &info);
    sf_writef_float(f, x.data(), static_cast<sf_count_t>(x.size()));
    sf_close(f);
    // --keep-latency: the raw stream, late by what the plug-in holds back, as live plays it.
    std::vector<std::string> args{"render",         in.string(), out.string(),          "--plugin",
                                  VELOTHRIX_PLUGIN, "--block",   std::to_string(block), "--keep-latency"};
    args.insert(args.end(), worstCase.begin(), worstCase.end());
    bench.velothrix(args);
    SF_INFO got{};
    f = sf_open(out.c_str(), SFM_READ, &got);
    if (f == nullptr) return -1.0;
    std::vector<float> y(static_cast<std::size_t>(got.frames));
    sf_readf_float(f, y.data(), got.frames);
    sf_close(f);
    return median(onsetDelaysMs(y));
}

std::uint64_t figure(const std::string& status, const std::string& label) {
    const auto at = status.find(label);
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + label.size(), nullptr, 10);
}

void quiet(const char*) {}

void live(benchmark::State& state) {
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    const int period = static_cast<int>(state.range(0));
    const char* env = std::getenv("VELOTHRIX_LIVE_BENCH_SECONDS");
    const double seconds = env != nullptr ? std::atof(env) : 30.0;
    for (auto _ : state) {
        Bench bench;
        const std::string server = "velothrix-bench-" + std::to_string(::getpid()) + "-" + std::to_string(period);
        ::setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
        bench.spawn({"jackd", "-n", server, "-d", "dummy", "-r", std::to_string(rateHz), "-p", std::to_string(period)},
                    "jackd.log");
        Peer peer(static_cast<std::size_t>((seconds + 5) * rateHz));
        bool up = false;
        for (int i = 0; i < 200 && !(up = peer.open()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!up) {
            state.SkipWithError("jackd did not start");
            return;
        }
        std::vector<std::string> args{VELOTHRIX_BIN,      "live",          "--plugin",        VELOTHRIX_PLUGIN,
                                      "--backend",        "jack",          "--connect-input", peer.name(true),
                                      "--connect-output", peer.name(false)};
        args.insert(args.end(), worstCase.begin(), worstCase.end());
        bench.spawn(args, "live.log");
        for (int i = 0; i < 400 && !peer.connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!peer.connected()) {
            state.SkipWithError("velothrix live did not connect");
            return;
        }
        // Settings in force and the shifters filled before the count starts.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const std::string before = bench.velothrix({"status"});
        const int xrunsBefore = peer.xruns.load();
        peer.startCounting();
        const auto until = static_cast<std::size_t>(seconds * rateHz);
        while (peer.frames() < until) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string after = bench.velothrix({"status"});
        const int serverXruns = peer.xruns.load() - xrunsBefore;

        std::vector<float> got(peer.received.begin(), peer.received.begin() + static_cast<std::ptrdiff_t>(until));
        const double roundTrip = median(onsetDelaysMs(got));
        const double plugin = pluginOnsetMs(bench, period);
        const auto liveXruns = figure(after, "xruns        ") - figure(before, "xruns        ");
        const auto late = figure(after, "late periods ") - figure(before, "late periods ");
        const auto errors = figure(after, "errors ") - figure(before, "errors ");
        const auto slowest = after.find("slowest ");
        state.counters["round_trip_ms"] = roundTrip;
        state.counters["plugin_ms"] = plugin;
        state.counters["over_plugin_ms"] = roundTrip >= 0 && plugin >= 0 ? roundTrip - plugin : -1.0;
        state.counters["server_xruns"] = serverXruns;
        state.counters["live_xruns"] = static_cast<double>(liveXruns);
        state.counters["late_periods"] = static_cast<double>(late);
        state.counters["errors"] = static_cast<double>(errors);
        state.counters["slowest_period_ms"] =
            slowest == std::string::npos ? -1.0 : std::atof(after.c_str() + slowest + 8);
        state.counters["errors_per_10min"] =
            static_cast<double>(std::max<std::uint64_t>(static_cast<std::uint64_t>(serverXruns), liveXruns) + errors) *
            600.0 / seconds;
        state.counters["seconds"] = seconds;
    }
}

BENCHMARK(live)->Name("live")->Arg(256)->Arg(1024)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
