// `velothrix.exe live` on WASAPI, under Wine with its PulseAudio driver, headless: a private
// PulseAudio daemon whose null sink "feed" plays a 220 Hz tone into the microphone "TestMic"
// (a source remapped from the sink's monitor) and whose null sink "TestOut" takes the voice,
// recorded from its monitor. One folder per run of this program, inside the build tree: the
// daemon's runtime folder, a home, and a Wine prefix booted for this run (about 1.3 GB), all
// removed at the end. The tone and the recorder start before Wine boots: started later, the
// first periods come late.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "ProcessLauncher.h"
#include "ZeroCrossings.h"

namespace {

namespace fs = std::filesystem;

constexpr int rateHz = 48000;
constexpr double toneHz = 220.0;
const double pitchUpFourHz = toneHz * std::pow(2.0, 4.0 / 12.0);  // 277.2 Hz

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

bool onPath(const std::string& program) {
    std::istringstream dirs(env("PATH"));
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    std::erase(text, '\r');
    return text;
}

// Polls `ready` every 50 ms until it holds or the hang guard.
bool waitFor(const std::function<bool()>& ready, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ready();
}

// A mono 16-bit WAV file of a sine at half scale.
void writeTone(const fs::path& path, double hz, double seconds) {
    const auto frames = static_cast<std::uint32_t>(seconds * rateHz);
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + frames * 2);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(rateHz);
    u32(rateHz * 2);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(frames * 2);
    std::vector<std::int16_t> samples(frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        samples[i] = static_cast<std::int16_t>(std::lround(16383.0 * std::sin(2.0 * M_PI * hz * i / rateHz)));
    }
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
}

// One HTTP connection from this side to a server under Wine (Wine shares the loopback): what it
// sent back so far in `got`.
class HttpConnection {
public:
    explicit HttpConnection(int port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tick{0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~HttpConnection() { ::close(fd); }
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    bool send(const std::string& text) {
        return connected && ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // Reads until `what` has come (an empty `what`: until the server closes), within the hang guard.
    bool readUntil(const std::string& what, int seconds = 30) {
        return waitFor(
            [&] {
                if (!what.empty() && got.find(what) != std::string::npos) return true;
                char buffer[4096];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
                return what.empty() ? n == 0 : got.find(what) != std::string::npos;
            },
            seconds);
    }
    // The status of a whole answer, 0 without one.
    int status() const { return got.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(got.c_str() + 9) : 0; }

    std::string got;

private:
    int fd;
    bool connected = false;
};

// The audio server, the tone, the recorder and the Wine prefix of this run.
class WineAudio {
public:
    // Empty when it is all up, else why not.
    std::string start() {
        char pattern[] = "wasapi-live-XXXXXX";
        const fs::path base = fs::current_path();
        const std::string templ = (base / pattern).string();
        std::vector<char> buffer(templ.begin(), templ.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()) == nullptr) return "cannot make a folder in " + base.string();
        dir = buffer.data();
        startGuard();
        fs::create_directories(dir / "run");
        fs::create_directories(dir / "home");
        ::chmod((dir / "run").c_str(), 0700);
        environment = wineEnvironment();
        if (std::string why = startDaemon(); !why.empty()) return why;
        writeTone(dir / "tone.wav", toneHz, 240.0);
        tonePid = spawn({"paplay", "--latency-msec=20", "--device=feed", (dir / "tone.wav").string()}, "paplay.log");
        recorderPid = spawn({"parec", "--raw", "--latency-msec=20", "--device=out.monitor", "--rate=48000",
                             "--channels=1", "--format=float32le"},
                            "out.raw", "parec.log");
        if (tonePid < 0 || recorderPid < 0) return "cannot start paplay or parec";
        if (run({"wineboot", "-i"}, "wineboot.log") != 0) return "wineboot failed: " + slurp(dir / "wineboot.log");
        // Wine's PulseAudio driver, and its null display driver: serve's window needs no X server.
        for (const auto& [key, value] : {std::pair{"Audio", "pulse"}, std::pair{"Graphics", "null"}}) {
            if (run({"wine", "reg", "add", "HKCU\\Software\\Wine\\Drivers", "/v", key, "/d", value, "/f"}, "reg.log") !=
                0) {
                return std::string("cannot choose Wine's ") + key + " driver: " + slurp(dir / "reg.log");
            }
        }
        // Its desktop, made at the boot without a display, is made again with the null driver.
        run({"wineserver", "-k"}, "wineserver-k.log");
        run({"wineserver", "-w"}, "wineserver-w.log");
        return {};
    }

    void stop() {
        if (dir.empty()) return;
        run({"wineserver", "-k"}, "wineserver-k.log");
        run({"wineserver", "-w"}, "wineserver-w.log");
        for (pid_t* pid : {&recorderPid, &tonePid, &daemonPid}) end(*pid);
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        dir.clear();
        // The guard's turn: it finds nothing left.
        ::close(guardPipe);
        int status = 0;
        ::waitpid(guard, &status, 0);
    }

    // A program under this run's environment; its output in the folder as `log`.
    pid_t spawn(const std::vector<std::string>& args, const std::string& log, const std::string& errLog = {},
                const fs::path& in = "/dev/null") {
        testsupport::Launch what{args, environment, in, dir / log, errLog.empty() ? fs::path() : dir / errLog};
        what.searchPath = true;
        what.group = guard;
        int error = 0;
        return testsupport::launch(what, error);
    }

    // Runs it to its end under a hang guard; its exit status, -1 when it did not end in time.
    int run(const std::vector<std::string>& args, const std::string& log, int seconds = 120) {
        const pid_t pid = spawn(args, log);
        if (pid < 0) return -1;
        return finish(pid, seconds);
    }

    static int finish(pid_t pid, int seconds) {
        int status = 0;
        const bool ended = waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds);
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // The recording's last `count` samples (fewer at its start).
    std::vector<float> recordedTail(std::size_t count) const {
        std::ifstream in(dir / "out.raw", std::ios::binary | std::ios::ate);
        const auto size = static_cast<std::size_t>(in.tellg()) / sizeof(float);
        const std::size_t n = std::min(size, count);
        std::vector<float> x(n);
        in.seekg(static_cast<std::streamoff>((size - n) * sizeof(float)));
        in.read(reinterpret_cast<char*>(x.data()), static_cast<std::streamsize>(n * sizeof(float)));
        return x;
    }

    // SIGSTOP or SIGCONT to the audio server: one that stops answering its clients.
    void signalServer(int signal) const { ::kill(daemonPid, signal); }

    fs::path dir;

private:
    std::vector<std::string> wineEnvironment() const {
        std::vector<std::string> e;
        // The session's display, prefix and audio server are not this run's.
        for (const std::string& v : testsupport::currentEnvironment()) {
            const std::string name = v.substr(0, v.find('='));
            if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name.rfind("WINE", 0) == 0 ||
                name.rfind("PULSE", 0) == 0 || name == "XDG_RUNTIME_DIR" || name == "HOME") {
                continue;
            }
            e.push_back(v);
        }
        e.push_back("XDG_RUNTIME_DIR=" + (dir / "run").string());
        e.push_back("HOME=" + (dir / "home").string());
        e.push_back("WINEPREFIX=" + (dir / "prefix").string());
        e.push_back("PULSE_SERVER=unix:" + (dir / "run" / "native").string());
        e.push_back("WINEDEBUG=-all");
        e.push_back("WINEDLLOVERRIDES=mscoree,mshtml=;winedbg.exe=d");
        return e;
    }

    // A process that outlives this one when a hang guard kills it: it leads the process group
    // every program of the run joins, and once this process is gone (its end of the pipe
    // closed) it ends the group and removes the folder with its 1.3 GB prefix.
    void startGuard() {
        int fds[2];
        // Not inherited by the programs: the guard is to see the pipe close when this process goes.
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        guard = ::fork();
        if (guard < 0) {
            guard = 0;
            return;
        }
        if (guard == 0) {
            ::setpgid(0, 0);
            ::close(fds[1]);
            ::signal(SIGTERM, SIG_IGN);
            char byte = 0;
            while (::read(fds[0], &byte, 1) > 0) {}
            ::kill(0, SIGTERM);
            ::sleep(1);
            std::error_code ignored;
            fs::remove_all(dir, ignored);
            ::kill(0, SIGKILL);  // what is left of the group, the guard last
            ::_exit(0);
        }
        ::close(fds[0]);
        guardPipe = fds[1];
        ::setpgid(guard, guard);  // before any program joins it, whichever of the two runs first
    }

    std::string startDaemon() {
        {
            std::ofstream pa(dir / "test.pa");
            pa << "load-module module-native-protocol-unix auth-anonymous=1 socket="
               << (dir / "run" / "native").string() << "\n"
               << "load-module module-null-sink sink_name=feed rate=48000 channels=1 "
                  "sink_properties=device.description=Feed\n"
               << "load-module module-remap-source source_name=testmic master=feed.monitor channels=1 "
                  "source_properties=device.description=TestMic\n"
               << "load-module module-null-sink sink_name=out rate=48000 channels=1 "
                  "sink_properties=device.description=TestOut\n"
               << "set-default-source testmic\n"
               << "set-default-sink out\n";
        }
        daemonPid = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "-F",
                           (dir / "test.pa").string()},
                          "pulseaudio.log");
        if (daemonPid < 0) return "cannot start pulseaudio";
        if (!waitFor([&] { return run({"pactl", "info"}, "pactl.log", 10) == 0; }, 20)) {
            return "the PulseAudio daemon did not answer: " + slurp(dir / "pulseaudio.log");
        }
        return {};
    }

    static void end(pid_t& pid) {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        if (finish(pid, 10) < 0) ::kill(pid, SIGKILL);
        pid = -1;
    }

    std::vector<std::string> environment;
    pid_t daemonPid = -1;
    pid_t tonePid = -1;
    pid_t recorderPid = -1;
    pid_t guard = 0;
    int guardPipe = -1;
};

class WasapiLive : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* program : {"pulseaudio", "pactl", "paplay", "parec", "wine", "wineboot", "wineserver"}) {
            if (!onPath(program)) {
                skipReason = std::string(program) + " is not installed (scripts/install-deps --windows)";
                return;
            }
        }
        audio = new WineAudio;
        failure = audio->start();
    }
    static void TearDownTestSuite() {
        if (audio != nullptr) audio->stop();
        delete audio;
        audio = nullptr;
    }
    void SetUp() override {
        if (!skipReason.empty()) GTEST_SKIP() << skipReason;
        ASSERT_TRUE(failure.empty()) << failure;
    }

    // velothrix.exe with these arguments, run to its end; its output in `out`.
    int velothrix(std::vector<std::string> args, std::string& out, int seconds = 120) {
        args.insert(args.begin(), {"wine", env("VELOTHRIX_EXE")});
        const std::string log = "run" + std::to_string(++runs) + ".log";
        const int status = audio->run(args, log, seconds);
        out = slurp(audio->dir / log);
        return status;
    }

    // `velothrix.exe live` with these arguments at a terminal of its own (script's
    // pseudo-terminal), so that it has a console to type Ctrl-C at; what is typed comes through a
    // FIFO, what it prints goes to live.log. Ended with SIGKILL if a test leaves it running.
    struct LiveRun {
        pid_t pid = -1;
        int typing = -1;
        fs::path logPath;
        std::string log() const { return slurp(logPath); }
        // Ctrl-C at its console; its exit status, -1 when it did not end within `seconds`.
        int stop(int seconds = 30) {
            if (::write(typing, "\x03", 1) != 1) return -1;
            const int status = WineAudio::finish(pid, seconds);
            if (status >= 0) pid = -1;
            return status;
        }
        ~LiveRun() {
            if (typing >= 0) ::close(typing);
            if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    };
    std::unique_ptr<LiveRun> startLive(const std::string& arguments) {
        auto run = std::make_unique<LiveRun>();
        const std::string name = "live" + std::to_string(++runs);
        const fs::path keys = audio->dir / (name + ".keys");
        run->logPath = audio->dir / (name + ".log");
        if (::mkfifo(keys.c_str(), 0600) != 0) return run;
        const std::string line = "exec wine '" + env("VELOTHRIX_EXE") + "' live " + arguments + " --plugin '" +
                                 env("VELOTHRIX_PLUGIN") + "' >'" + run->logPath.string() + "' 2>&1";
        // Held open for writing first: the program's own open, before its exec, then never waits.
        run->typing = ::open(keys.c_str(), O_RDWR);
        if (run->typing < 0) return run;
        run->pid = audio->spawn({"script", "-qfec", line, "/dev/null"}, name + ".terminal.log", {}, keys);
        return run;
    }
    // Until it says it is live, or has ended.
    static bool waitUntilLive(const LiveRun& live) {
        waitFor(
            [&] {
                return live.log().find("live on WASAPI") != std::string::npos ||
                       ::waitpid(live.pid, nullptr, WNOHANG) == live.pid;
            },
            60);
        return live.log().find("live on WASAPI") != std::string::npos;
    }

    // The frequency of the recording's last second, 0 while it is quiet.
    static double outputHz() {
        const std::vector<float> x = audio->recordedTail(rateHz);
        if (x.size() < rateHz) return 0.0;
        float peak = 0.0f;
        for (float v : x) peak = std::max(peak, std::fabs(v));
        return peak > 0.05f ? testsupport::zeroCrossingHz(x, 0, x.size(), rateHz) : 0.0;
    }

    // Until the recording's last second is at `wanted` Hz (within 1 %); `hz` what it was last.
    static bool waitForOutputAt(double wanted, double& hz) {
        return waitFor(
            [&] {
                hz = outputHz();
                return std::fabs(hz - wanted) < wanted * 0.01;
            },
            60);
    }

    // The periods `status` counted.
    static long periods(const std::string& status) {
        const std::size_t at = status.find("periods      ");
        return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 13);
    }

    static bool outputSilent() {
        const std::vector<float> x = audio->recordedTail(rateHz / 2);
        if (x.size() < rateHz / 2) return false;
        for (float v : x) {
            if (std::fabs(v) > 1e-4f) return false;
        }
        return true;
    }

    static inline WineAudio* audio = nullptr;
    static inline std::string skipReason;
    static inline std::string failure;
    // Names each run's files in the one folder of the suite.
    static inline int runs = 0;
};

// The server's microphone and output by the names it describes them with, the default marked.
TEST_F(WasapiLive, DevicesListsTheServersMicrophoneAndOutput) {
    std::string out;
    ASSERT_EQ(velothrix({"devices"}, out), 0) << out;
    const std::size_t inputs = out.find("Input devices");
    const std::size_t outputs = out.find("Output devices");
    ASSERT_NE(inputs, std::string::npos) << out;
    ASSERT_NE(outputs, std::string::npos) << out;
    const std::string inputPart = out.substr(inputs, outputs - inputs);
    const std::string outputPart = out.substr(outputs);
    EXPECT_NE(inputPart.find("\n  TestMic"), std::string::npos) << out;
    EXPECT_NE(outputPart.find("\n  TestOut"), std::string::npos) << out;
    EXPECT_NE(inputPart.find("(default)"), std::string::npos) << out;
    EXPECT_NE(outputPart.find("(default)"), std::string::npos) << out;
}

// The microphone's 220 Hz comes out of the output picked at 277 Hz with pitch-up-4; status shows
// the route and its figures, calibrate measures the microphone; a `set --effect mute` from
// another process is heard as silence; Ctrl-C ends it with status 0.
TEST_F(WasapiLive, PitchUpFourThenMuteOnTheOutputPicked) {
    const auto live = startLive("--input TestMic --output TestOut --effect pitch-up-4");
    ASSERT_GT(live->pid, 0);
    const auto liveLog = [&] { return live->log(); };
    ASSERT_TRUE(waitUntilLive(*live)) << liveLog();
    EXPECT_NE(liveLog().find("\"TestMic\" to \"TestOut\""), std::string::npos) << liveLog();

    double hz = 0.0;
    EXPECT_TRUE(waitForOutputAt(pitchUpFourHz, hz))
        << "the output's last second is at " << hz << " Hz, not " << pitchUpFourHz << "\n"
        << liveLog();

    std::string status;
    ASSERT_EQ(velothrix({"status"}, status), 0) << status;
    std::printf("%s", status.c_str());  // the figures, for the log
    EXPECT_NE(status.find("backend      wasapi (running)"), std::string::npos) << status;
    EXPECT_NE(status.find("input        TestMic"), std::string::npos) << status;
    EXPECT_NE(status.find("output       TestOut"), std::string::npos) << status;
    EXPECT_EQ(status.find("periods      0,"), std::string::npos) << status;
    EXPECT_EQ(status.find("input level  peak -inf"), std::string::npos) << status;

    // calibrate listens to live's own input: the tone at half scale, far too loud for a gate.
    std::string calibrate;
    ASSERT_EQ(velothrix({"calibrate", "--seconds", "1"}, calibrate), 0) << calibrate;
    EXPECT_NE(calibrate.find("noise peaks at 0.500"), std::string::npos) << calibrate;

    std::string set;
    ASSERT_EQ(velothrix({"set", "--effect", "mute"}, set), 0) << set;
    EXPECT_TRUE(waitFor(outputSilent, 30)) << "the output is not silent after set --effect mute\n" << liveLog();
    // Silence from a voice changer still running, not from one that is gone.
    std::string muted;
    ASSERT_EQ(velothrix({"status"}, muted), 0) << muted;
    EXPECT_NE(muted.find("output level peak -inf"), std::string::npos) << muted;
    EXPECT_GT(periods(muted), periods(status)) << status << muted;

    EXPECT_EQ(live->stop(), 0) << liveLog();
    EXPECT_NE(liveLog().find("velothrix: stopped"), std::string::npos) << liveLog();
}

// `live --ui`: the control page beside live, in the one process. Only the token holder is
// served; the page's meters follow the microphone; an effect the page sets is heard (mute:
// silence) and shown by `status`; Ctrl-C ends both.
TEST_F(WasapiLive, TheControlPageBesideLiveChangesWhatIsHeard) {
    const auto live = startLive("--ui --input TestMic --output TestOut --effect pitch-up-4");
    ASSERT_GT(live->pid, 0);
    ASSERT_TRUE(waitUntilLive(*live)) << live->log();
    const std::string log = live->log();
    const std::string said = "control page at http://127.0.0.1:";
    const std::size_t at = log.find(said);
    ASSERT_NE(at, std::string::npos) << log;
    const int port = std::atoi(log.c_str() + at + said.size());
    const std::size_t pathAt = log.find('/', at + said.size());
    const std::string tokenPath = log.substr(pathAt, log.find('\n', pathAt) - pathAt);
    ASSERT_EQ(tokenPath.size(), 1 + 32 + 1u) << log;
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const auto answer = [&](const std::string& request) {
        HttpConnection c(port);
        EXPECT_TRUE(c.send(request));
        EXPECT_TRUE(c.readUntil(""));
        return c.status();
    };
    const auto get = [&](const std::string& path) {
        return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    };
    const auto post = [&](const std::string& path, const std::string& body) {
        return "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    };
    // The voice first, so that the silence below is the page's doing.
    double hz = 0.0;
    EXPECT_TRUE(waitForOutputAt(pitchUpFourHz, hz)) << "the output's last second is at " << hz << " Hz\n"
                                                    << live->log();

    EXPECT_EQ(answer(get(tokenPath)), 200);
    EXPECT_EQ(answer(get("/")), 403);
    EXPECT_EQ(answer(post("/api/settings", R"({"effect":"mute"})")), 403);
    std::string refused;
    ASSERT_EQ(velothrix({"status"}, refused), 0) << refused;
    EXPECT_NE(refused.find("effect       pitch-up-4"), std::string::npos) << "a request without the token was obeyed\n"
                                                                          << refused;

    // The tone at half scale: the input meter near -6 dB, not the silence of a dead input.
    HttpConnection events(port);
    ASSERT_TRUE(events.send("GET " + tokenPath + "events HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    EXPECT_TRUE(events.readUntil(R"(event: levels)")) << events.got;
    EXPECT_TRUE(events.readUntil(R"("input":{"db":-6.)")) << events.got;

    EXPECT_EQ(answer(post(tokenPath + "api/settings", R"({"effect":"mute"})")), 200);
    EXPECT_TRUE(waitFor(outputSilent, 30)) << "the output is not silent after the page's mute\n" << live->log();
    std::string status;
    ASSERT_EQ(velothrix({"status"}, status), 0) << status;
    EXPECT_NE(status.find("effect       mute"), std::string::npos) << status;

    EXPECT_EQ(live->stop(), 0) << live->log();
    EXPECT_NE(live->log().find("velothrix: stopped"), std::string::npos) << live->log();
    HttpConnection gone(port);
    EXPECT_FALSE(gone.send(get(tokenPath)) && gone.readUntil("HTTP/1.1", 2)) << "the page outlived live";
}

// Ctrl-C ends live within its grace even when the audio server has stopped answering and the
// device's close waits on it for ever.
TEST_F(WasapiLive, CtrlCEndsLiveWhileTheAudioServerHangs) {
    const auto live = startLive("--input TestMic --output TestOut --effect pitch-up-4");
    ASSERT_GT(live->pid, 0);
    ASSERT_TRUE(waitUntilLive(*live)) << live->log();
    double hz = 0.0;
    ASSERT_TRUE(waitForOutputAt(pitchUpFourHz, hz)) << hz << " Hz\n" << live->log();
    audio->signalServer(SIGSTOP);
    struct Resume {
        ~Resume() { audio->signalServer(SIGCONT); }
    } resume;
    const auto stopped = std::chrono::steady_clock::now();
    const int status = live->stop(15);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    EXPECT_EQ(status, 0) << "still running " << seconds << " s after Ctrl-C\n" << live->log();
    if (status == 0) {
        std::printf("ended %.2f s after Ctrl-C: %s\n", seconds,
                    live->log().find("did not finish in time") != std::string::npos ? "the watchdog ended it"
                                                                                    : "its close finished");
    }
}

}  // namespace
