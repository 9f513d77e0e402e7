// `velothrix live` against real audio servers that the test starts itself, headless: jackd
// with its dummy backend, and PipeWire with WirePlumber and its PulseAudio server under a
// private D-Bus session. Each test gets its own server name or runtime folder, so tests run
// in parallel; every server is stopped with its whole process group.
#pragma once

#include "support/CliSupport.h"

#include <jack/jack.h>
#include <sys/resource.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <sstream>

namespace livetest {

using namespace controltest;

inline bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// The voice the tests play: a tone near 441 Hz at half scale, sample k of an endless stream.
// Detuned by 0.01 % so that it repeats only after minutes: a run of its samples appears in a
// test's stream once.
inline float tone(std::int64_t k) {
    return static_cast<float>(0.5 * std::sin(2.0 * M_PI * 441.0441 * static_cast<double>(k) / 48000.0));
}

// The offset d with x[i] == f(tone(i + d)) for every i, searched over [0, maxOffset); -1 when
// no single offset explains all of x.
inline long toneOffset(const std::vector<float>& x, float (*f)(float), long maxOffset) {
    if (x.size() < 16) return -1;
    for (long d = 0; d < maxOffset; ++d) {
        bool all = true;
        for (std::size_t i = 0; i < x.size() && all; ++i) all = x[i] == f(tone(static_cast<long>(i) + d));
        if (all) return d;
    }
    return -1;
}

inline void silentJack(const char*) {}

// A JACK client's name of this test process's own. jackd meets a client that opens on a socket
// named after the client alone, in a folder that every server shares: two clients of one name
// opening at the same moment, even on two servers, take each other's socket.
inline std::string ownClientName(const char* base) { return base + ("-" + std::to_string(::getpid())); }

// A JACK client of the test's own that plays the tone from its output port and records its
// input port into memory, from its real-time callback.
class JackPeer {
public:
    static constexpr std::size_t capacity = 48000 * 240;

    JackPeer() : name(ownClientName("peer")), recorded(capacity, 0.0f) {}
    ~JackPeer() { close(); }

    bool open() {
        jack_set_error_function(silentJack);
        client =
            jack_client_open(name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), &status);
        if (client == nullptr) return false;
        out = jack_port_register(client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        in = jack_port_register(client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client, &JackPeer::process, this);
        jack_on_shutdown(
            client, [](void* self) { static_cast<JackPeer*>(self)->gone.store(true); }, this);
        gone.store(false);
        return out != nullptr && in != nullptr && jack_activate(client) == 0;
    }
    void close() {
        if (client == nullptr) return;
        if (!gone.load()) jack_deactivate(client);
        jack_client_close(client);
        client = nullptr;
    }
    // "NAME:in" or "NAME:out".
    std::string port(const char* which) const { return name + ":" + which; }
    bool connect(const char* from, const char* to) { return jack_connect(client, from, to) == 0; }
    // Whether our port `which` is connected to `other`.
    bool connected(const char* which, const char* other) {
        jack_port_t* p = jack_port_by_name(client, port(which).c_str());
        return p != nullptr && jack_port_connected_to(p, other);
    }
    int setBufferSize(jack_nframes_t frames) { return jack_set_buffer_size(client, frames); }

    // Frames recorded so far, a copy of the whole recording up to there, and of its last
    // `count` frames (the first of which is frame `start`).
    std::size_t recordedFrames() const { return written.load(); }
    std::vector<float> tail(std::size_t count, std::size_t& start) const {
        const std::size_t n = written.load();
        start = n > count ? n - count : 0;
        return {recorded.begin() + static_cast<std::ptrdiff_t>(start),
                recorded.begin() + static_cast<std::ptrdiff_t>(n)};
    }
    std::vector<float> recording() const {
        const std::size_t n = written.load();
        return {recorded.begin(), recorded.begin() + static_cast<std::ptrdiff_t>(n)};
    }

private:
    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<JackPeer*>(arg);
        auto* o = static_cast<float*>(jack_port_get_buffer(self->out, frames));
        const auto* i = static_cast<const float*>(jack_port_get_buffer(self->in, frames));
        const std::size_t at = self->written.load(std::memory_order_relaxed);
        for (jack_nframes_t f = 0; f < frames; ++f) {
            o[f] = tone(static_cast<std::int64_t>(at + f));
            if (at + f < capacity) self->recorded[at + f] = i[f];
        }
        self->written.store(std::min(capacity, at + frames), std::memory_order_release);
        return 0;
    }

    std::string name;
    jack_client_t* client = nullptr;
    jack_port_t* out = nullptr;
    jack_port_t* in = nullptr;
    std::vector<float> recorded;

public:
    jack_status_t status{};  // of the last open

private:
    std::atomic<std::size_t> written{0};
    std::atomic<bool> gone{false};
};

// The delay d with rec[i] == expected(i - d) for every i in [from, from + count), searched
// from 0 to maxDelay; -1 when there is none.
inline long findDelay(const std::vector<float>& rec, std::size_t from, std::size_t count,
                      const std::function<float(long)>& expected, long maxDelay) {
    if (from + count > rec.size()) return -1;
    for (long d = 0; d <= maxDelay; ++d) {
        bool all = true;
        for (std::size_t i = from; i < from + count && all; ++i) all = rec[i] == expected(static_cast<long>(i) - d);
        if (all) return d;
    }
    return -1;
}

// How many of ten 1200-sample pieces spread over `x` are the tone with `f` applied (at offsets
// below maxOffset). A cycle the server skips under load breaks the piece it falls in.
inline int tonePieces(const std::vector<float>& x, float (*f)(float), long maxOffset) {
    int found = 0;
    const std::size_t step = x.size() / 10;
    for (std::size_t i = 0; i < 10 && step >= 1200; ++i) {
        const auto from = x.begin() + static_cast<std::ptrdiff_t>(i * step);
        found += toneOffset(std::vector<float>(from, from + 1200), f, maxOffset) >= 0 ? 1 : 0;
    }
    return found;
}

// Where `needle` appears whole in `haystack`, or -1.
inline long findRun(const std::vector<float>& haystack, const std::vector<float>& needle) {
    if (needle.empty() || needle.size() > haystack.size()) return -1;
    const auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
    return it == haystack.end() ? -1 : static_cast<long>(it - haystack.begin());
}

// How many of `pieces` runs of `length` samples, spread over `recording`, appear whole in
// `carried`. A cycle the server skipped under load breaks the run it falls in, not the others.
inline int runsFound(const std::vector<float>& recording, const std::vector<float>& carried, int pieces,
                     std::size_t length) {
    int found = 0;
    const std::size_t step = recording.size() / static_cast<std::size_t>(pieces);
    for (int i = 0; i < pieces && step >= length; ++i) {
        const auto from = recording.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(i) * step);
        found += findRun(carried, std::vector<float>(from, from + static_cast<std::ptrdiff_t>(length))) >= 0 ? 1 : 0;
    }
    return found;
}

class LiveFixture : public CliFixture {
protected:
    void TearDown() override {
        stopLive();
        for (pid_t group : serverGroups) stopGroup(group);
        serverGroups.clear();
        CliFixture::TearDown();
    }

    // Starts a program as the leader of a new process group, so that it and everything it
    // starts can be stopped together.
    pid_t spawnGroup(const std::vector<std::string>& args, const fs::path& log) {
        testsupport::Launch what{args, environment(), "/dev/null", log, {}};
        what.searchPath = true;
        what.newGroup = true;
        int error = 0;
        const pid_t pid = testsupport::launch(what, error);
        EXPECT_EQ(error, 0) << "cannot start " << args[0];
        return pid;
    }

    static void stopGroup(pid_t group) {
        if (group <= 0) return;
        ::kill(-group, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (::waitpid(group, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) ::usleep(10000);
        ::kill(-group, SIGKILL);  // whatever is left of the group
        ::waitpid(group, &status, WNOHANG);
    }

    // Without reaping it, so that its exit status stays to be collected.
    static bool alive(pid_t pid) {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }

    // Polls `ready` every 20 ms until it holds, `pid` (when given) exits, or the hang guard.
    static bool waitFor(const std::function<bool()>& ready, int seconds, pid_t pid = -1) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (ready()) return true;
            if (pid > 0 && !alive(pid)) return ready();
            ::usleep(20000);
        }
        return false;
    }

    // jackd with the dummy backend under a server name of this test's own. jackd serves eight
    // servers a machine at most: while others (tests running beside this one) hold every
    // place, it is asked again.
    void startJack(int periodFrames) {
        if (!onPath("jackd")) GTEST_SKIP() << "jackd is not installed (scripts/install-deps installs jackd2)";
        jackName = "velothrix-test-" + std::to_string(::getpid());
        ::setenv("JACK_DEFAULT_SERVER", jackName.c_str(), 1);
        jack_set_error_function(silentJack);
        jack_set_info_function(silentJack);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (;;) {
            const fs::path log = dir / ("jackd-" + std::to_string(++jackStarts) + ".log");
            const bool up = startJackOnce(periodFrames, log);
            if (up) return;
            const bool full = slurp(log).find("Too many servers already active") != std::string::npos;
            stopJack();
            ASSERT_TRUE(full && std::chrono::steady_clock::now() < deadline) << "jackd did not start: " << slurp(log);
            ::usleep(500000);
        }
    }

    bool startJackOnce(int periodFrames, const fs::path& log) {
        // Server and clients meet in JACK's own folder, which follows the runtime folder.
        // Real-time where the user may (root, or the audio group's limits), as users run it.
        rlimit rt{};
        const bool mayRealtime = ::getuid() == 0 || (::getrlimit(RLIMIT_RTPRIO, &rt) == 0 && rt.rlim_cur > 0);
        const pid_t pid = spawnGroup({"jackd", mayRealtime ? "--realtime" : "--no-realtime", "-n", jackName, "-d",
                                      "dummy", "-r", "48000", "-p", std::to_string(periodFrames)},
                                     log);
        jackPid = pid;
        serverGroups.push_back(pid);
        return waitFor(
            [] {
                jack_status_t status{};
                jack_client_t* c = jack_client_open(ownClientName("probe").c_str(), JackNoStartServer, &status);
                if (c != nullptr) jack_client_close(c);
                return c != nullptr;
            },
            20, pid);
    }

    void stopJack() {
        stopGroup(jackPid);
        std::erase(serverGroups, jackPid);
        jackPid = -1;
    }

    // PipeWire, WirePlumber and pipewire-pulse in a D-Bus session of their own, with a sink
    // "testspk" whose monitor feeds the source "testmic": the test plays into one and
    // `live` captures the other.
    void startPipeWire() {
        for (const char* p :
             {"pipewire", "wireplumber", "pipewire-pulse", "dbus-run-session", "pactl", "parecord", "pacat"}) {
            if (!onPath(p)) GTEST_SKIP() << p << " is not installed (scripts/install-deps installs it)";
        }
        const pid_t pid = spawnGroup(
            {"dbus-run-session", "--", "sh", "-c", "pipewire & sleep 0.2; wireplumber & pipewire-pulse & wait"},
            dir / "pipewire.log");
        serverGroups.push_back(pid);
        const bool up = waitFor([&] { return runProgram({"pactl", "info"}).status == 0; }, 30, pid);
        ASSERT_TRUE(up) << "PipeWire did not start: " << slurp(dir / "pipewire.log");
        ASSERT_EQ(pactl({"load-module", "module-null-sink", "sink_name=testspk", "channel_map=mono", "rate=48000"}), 0);
        ASSERT_EQ(pactl({"load-module", "module-remap-source", "source_name=testmic", "master=testspk.monitor",
                         "channel_map=mono"}),
                  0);
    }

    int pactl(std::vector<std::string> args) {
        args.insert(args.begin(), "pactl");
        const Result r = runProgram(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status;
    }

    // Runs a program from PATH (not velothrix) with the test's environment.
    Result runProgram(const std::vector<std::string>& args, int guardSeconds = 60) {
        const fs::path log = dir / "program.log";
        const pid_t pid = spawnGroup(args, log);
        Result r;
        r.status = pid > 0 ? wait(pid, guardSeconds) : -1;
        r.out = slurp(log);
        return r;
    }

    // `velothrix live ARGS...`; returns once it says it is live (or fails the test).
    void startLive(std::vector<std::string> args) {
        args.insert(args.begin(), {VELOTHRIX_BIN, "live", "--plugin", VELOTHRIX_PLUGIN});
        livePid = spawn(args, dir / "live.out", dir / "live.err");
        const bool up = waitFor([&] { return slurp(dir / "live.out").find("velothrix: live on") != std::string::npos; },
                                30, livePid);
        ASSERT_TRUE(up) << "live did not start: " << slurp(dir / "live.err");
    }

    // Fails the test, with what it said, when `live` is no longer running.
    void expectLiveRunning() {
        if (livePid > 0 && !alive(livePid)) {
            ADD_FAILURE() << "velothrix live exited: " << slurp(dir / "live.out") << slurp(dir / "live.err");
        }
    }

    // SIGTERM, as a service manager or Ctrl-C ends it: the exit status; how long it took to
    // end is left in stopSeconds.
    int stopLive() {
        if (livePid <= 0) return -1;
        const auto start = std::chrono::steady_clock::now();
        ::kill(livePid, SIGTERM);
        ::kill(livePid, SIGCONT);  // a test that stopped it
        const int status = wait(livePid, 30);
        stopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        livePid = -1;
        return status;
    }

    // `status` output once `condition` holds on it.
    std::string statusWhen(const std::function<bool(const std::string&)>& condition, int seconds = 20) {
        std::string text;
        waitFor(
            [&] {
                text = run({"status"}).out;
                return condition(text);
            },
            seconds);
        return text;
    }

    std::string jackName;
    pid_t jackPid = -1;
    int jackStarts = 0;
    pid_t livePid = -1;
    double stopSeconds = 0.0;
    std::vector<pid_t> serverGroups;
};

}  // namespace livetest
