// Running `velothrix` as a user does, in a temporary folder of its own with its own runtime
// folder, plus the sound-file helpers the tests measure with.
#pragma once

#include <sndfile.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ProcessLauncher.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Runs the program as a child process in a throwaway folder and measures the sound files it
// leaves. A test writes its input with writeSound, starts the program through run or startServe,
// and reads the result back with readSound for the level, pitch and onset helpers. SetUp must have
// made the folders before anything is spawned, since environment() points the child's runtime,
// configuration, data and temporary paths into them. Programs left running are listed in
// background, which TearDown stops before it deletes the folder.
extern char** environ;

namespace controltest {

namespace fs = std::filesystem;

struct Sound {
    int rateHz = 0;
    int channels = 0;
    int format = 0;
    std::vector<float> samples;
    // Needs channels to be above 0. Samples are interleaved, so 96000 stereo samples are 48000
    // frames.
    std::size_t frames() const { return samples.size() / static_cast<std::size_t>(channels); }
    std::vector<float> channel(int c) const {
        std::vector<float> out(frames());
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
        return out;
    }
};

inline void writeSound(const fs::path& path, const Sound& s) {
    SF_INFO info{};
    info.samplerate = s.rateHz;
    info.channels = s.channels;
    // A format of 0 means a 32-bit float WAV, which stores the samples unrounded, so tests can
    // compare them for equality after reading back.
    info.format = s.format != 0 ? s.format : (SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    // ASSERT leaves only this function: the calling test runs on without the file, with the
    // failure recorded.
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    sf_writef_float(f, s.samples.data(), static_cast<sf_count_t>(s.frames()));
    sf_close(f);
}

inline Sound readSound(const fs::path& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    Sound s;
    if (f == nullptr) {
        // ADD_FAILURE rather than ASSERT, which can't be used in a function that returns a value.
        // The caller gets an empty Sound with channels still 0.
        ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
        return s;
    }
    s.rateHz = info.samplerate;
    s.channels = info.channels;
    s.format = info.format;
    s.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(f, s.samples.data(), info.frames);
    sf_close(f);
    return s;
}

inline std::vector<float> sine(double hz, double amplitude, double seconds, int rateHz = 48000) {
    std::vector<float> out(static_cast<std::size_t>(seconds * rateHz));
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rateHz));
    }
    return out;
}

inline Sound mono(std::vector<float> samples, int rateHz = 48000) { return Sound{rateHz, 1, 0, std::move(samples)}; }

// Frequency from the rising zero crossings of [from, to), interpolated between samples.
inline double frequencyHz(const std::vector<float>& x, std::size_t from, std::size_t to, int rateHz) {
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (std::size_t i = from + 1; i < to && i < x.size(); ++i) {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            // The straight line between the two samples is cut at zero: from -0.25 to 0.75 the
            // crossing lies a quarter of a sample after i - 1.
            const double t = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0.0) first = t;
            last = t;
            ++crossings;
        }
    }
    if (crossings < 2) return 0.0;
    // Crossings enclose one period fewer than their count: three at 100, 200 and 300 are two
    // periods in 200 samples, 480 Hz at 48000 Hz.
    return (crossings - 1) * rateHz / (last - first);
}

inline double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double sum = 0.0;
    // No bounds check here: to must be above from and at most x.size().
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

inline double peak(const std::vector<float>& x) {
    double p = 0.0;
    for (float v : x) p = std::max(p, static_cast<double>(std::fabs(v)));
    return p;
}

// The first frame whose level reaches a tenth of the signal's peak; -1 when silent.
inline long onsetFrame(const std::vector<float>& x) {
    const double p = peak(x);
    if (p == 0.0) return -1;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) >= 0.1 * p) return static_cast<long>(i);
    }
    return -1;
}

// The last frame whose level reaches a tenth of the signal's peak; -1 when silent.
inline long offsetFrame(const std::vector<float>& x) {
    const double p = peak(x);
    // The test comes before the decrement, so the unsigned index still reaches 0 and the loop ends
    // without wrapping round.
    for (std::size_t i = x.size(); i-- > 0;) {
        // Without p > 0.0 a silent signal would match at its last frame, as 0 >= 0 holds.
        if (std::fabs(x[i]) >= 0.1 * p && p > 0.0) return static_cast<long>(i);
    }
    return -1;
}

inline std::string slurp(const fs::path& p) {
    // A file that can't be opened gives an empty string, not a failure, so callers may poll for
    // output that isn't there yet.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// A temporary folder and runtime folder of this test alone.
class CliFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "velothrix-cli-XXXXXX").string();
        // mkdtemp puts the chosen name in place of the Xs inside pattern itself, so dir can be set
        // only after it.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        runtime = dir / "runtime";
        fs::create_directory(runtime);
        fs::create_directory(dir / "tmp");
        fs::permissions(runtime, fs::perms::owner_all);
    }
    void TearDown() override {
        // Each stop waits for its program to end, so nothing still writes into the folder when it
        // is removed.
        for (pid_t pid : background) stop(pid);
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    std::vector<std::string> environment() const {
        std::vector<std::string> env;
        // Presets, sounds and recordings stay in the test's folder too.
        std::vector<std::string> own = extraEnvironment;
        own.push_back("XDG_RUNTIME_DIR=" + runtime.string());
        own.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
        own.push_back("XDG_DATA_HOME=" + (dir / "data").string());
        // Temporary files of the program land here, where the test can see what is left.
        own.push_back("TMPDIR=" + (dir / "tmp").string());
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            const bool replaced = std::any_of(own.begin(), own.end(), [&](const std::string& o) {
                // Compares the name including its '=', so TMPDIR=/x is replaced while TMPDIRS=/x
                // is kept.
                return entry.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0;
            });
            if (!replaced) env.push_back(entry);
        }
        env.insert(env.end(), own.begin(), own.end());
        return env;
    }

    // Starts a program with its output going to files; returns its pid.
    pid_t spawn(const std::vector<std::string>& args, const fs::path& out, const fs::path& err,
                const fs::path& in = "/dev/null") {
        int error = 0;
        const pid_t pid = testsupport::launch({args, environment(), in, out, err}, error);
        EXPECT_EQ(error, 0) << "cannot start " << args[0];
        return pid;
    }

    // Waits for a program, killing it after a generous hang guard.
    static int wait(pid_t pid, int guardSeconds = 120) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(guardSeconds);
        int status = 0;
        for (;;) {
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            // With WNOHANG, waitpid returns 0 while the program still runs, hence the loop that
            // looks again every 10 ms.
            if (r == pid) break;
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ADD_FAILURE() << "hang guard: killed a program after " << guardSeconds << " s";
                return -1;
            }
            ::usleep(10000);
        }
        // A program ended by a signal gets the shell's number, 128 plus the signal: 137 for
        // SIGKILL. This keeps a crash apart from a normal exit with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    static void stop(pid_t pid) {
        // kill fails for a process that is gone and already waited for, and then there is nothing
        // to wait for.
        if (::kill(pid, SIGTERM) == 0) wait(pid, 20);
    }

    Result run(std::vector<std::string> args, const fs::path& in = "/dev/null") {
        args.insert(args.begin(), VELOTHRIX_BIN);
        // Every run uses the same two files, so the texts are copied into the Result before the
        // next run.
        const fs::path out = dir / "stdout.txt";
        const fs::path err = dir / "stderr.txt";
        Result r;
        r.status = wait(spawn(args, out, err, in));
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    // `velothrix serve ARGS...` in the background; returns once its control socket is there.
    pid_t startServe(std::vector<std::string> args = {}) {
        args.insert(args.begin(), {VELOTHRIX_BIN, "serve"});
        const pid_t pid = spawn(args, dir / "serve.out", dir / "serve.err");
        // Listed before the wait below, so TearDown stops the program even if its socket never
        // appears.
        background.push_back(pid);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Only the file's presence is checked. A socket file left by a killed serve passes at
        // once, and such a test must poll for an answer itself.
        while (!fs::exists(runtime / "velothrix" / "velothrix-control")) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "serve did not start: " << slurp(dir / "serve.err");
                break;
            }
            ::usleep(10000);
        }
        return pid;
    }

    fs::path dir;
    fs::path runtime;
    std::vector<std::string> extraEnvironment;  // NAME=value for every program the test starts
    std::vector<pid_t> background;
};

}  // namespace controltest
