// `velothrix live` between real servers' ports: the tone a client plays comes back bit-exact
// while bypassed, rectified and then silenced as `velothrix set` asks, `record` captures what
// the output carries, and period changes, a server restart, a stopped `live` and a stopped
// server are survived.
#include "LiveSupport.h"

#include "live/AudioBackend.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>

#include <thread>

namespace livetest {
namespace {

float rectified(float x) { return x > 0.0f ? x : 0.0f; }
// The voice as --monitor-gain -6 plays it.
float monitoredAtMinus6(float x) { return x * static_cast<float>(std::pow(10.0, -6.0 / 20.0)); }
float silent(float) { return 0.0f; }

constexpr std::size_t window = 4800;  // 100 ms, checked sample for sample

class LiveJack : public LiveFixture {
protected:
    void SetUp() override {
        LiveFixture::SetUp();
        startJack(256);
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(peer.open()) << "status " << std::hex << peer.status << ": " << slurp(dir / "jackd-1.log");
    }
    void TearDown() override {
        continueJack();
        stopLive();
        // A wedged server would keep the peer's close waiting for minutes: after a failure the
        // server goes first.
        if (HasFailure()) stopJack();
        peer.close();
        LiveFixture::TearDown();
    }

    // jackd itself stopped (SIGSTOP) and continued: it answers nobody meanwhile.
    void stopJackProcess() {
        ASSERT_EQ(::kill(jackPid, SIGSTOP), 0);
        jackStopped = true;
    }
    void continueJack() {
        if (jackStopped) ::kill(jackPid, SIGCONT);
        jackStopped = false;
    }

    void startConnected() {
        startLive({"--backend", "jack", "--bypass", "--connect-input", peer.port("out"), "--connect-output",
                   peer.port("in")});
        ASSERT_TRUE(waitFor([&] { return connectedBothWays(); }, 20, livePid)) << slurp(dir / "live.err");
    }

    // What the peer received once `seconds` more have passed.
    std::vector<float> after(double seconds) {
        const std::size_t until = peer.recordedFrames() + static_cast<std::size_t>(seconds * 48000);
        EXPECT_TRUE(waitFor([&] { return peer.recordedFrames() >= until; }, 60));
        return peer.recording();
    }

    // Whether the last window received is the tone with `f` applied, at some loop delay.
    bool tailIs(float (*f)(float)) const {
        std::size_t start = 0;
        const std::vector<float> rec = peer.tail(window, start);
        if (rec.size() < window) return false;
        return findDelay(
                   rec, 0, window,
                   [&](long k) {
                       k += static_cast<long>(start);
                       return k < 0 ? 0.0f : f(tone(k));
                   },
                   48000) >= 0;
    }
    // Waits, with a hang guard, until the output settles on the tone with `f` applied: a
    // setting takes effect at the next block, and a loaded machine may drop a cycle.
    bool becomes(float (*f)(float)) {
        const bool settled = waitFor([&] { return tailIs(f); }, 20, livePid);
        expectLiveRunning();
        return settled;
    }
    static float same(float x) { return x; }

    bool connectedBothWays() { return peer.connected("in", "velothrix:out") && peer.connected("out", "velothrix:in"); }

    JackPeer peer;
    bool jackStopped = false;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// jack_lsp opens a client of a fixed name, whose socket every server shares (ownClientName):
// the tests running beside each other take turns with it.
class JackLspTurn {
public:
    JackLspTurn() : fd(::open("/tmp/velothrix-test-jack_lsp.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
        if (fd >= 0) ::flock(fd, LOCK_EX);
    }
    ~JackLspTurn() {
        if (fd >= 0) ::close(fd);
    }
    JackLspTurn(const JackLspTurn&) = delete;
    JackLspTurn& operator=(const JackLspTurn&) = delete;

private:
    int fd;
};

TEST_F(LiveJack, BypassedBitExactThenRectifiedThenMutedWithRecordDuringLive) {
    startConnected();
    ASSERT_TRUE(becomes(same)) << "the bypassed tone did not come back bit-exact";

    Result r = run({"set", "--no-bypass", "--effect", "half-wave-rectifier"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(becomes(rectified)) << "the tone was not rectified";

    // `record` takes what leaves the process, and the output goes on carrying it.
    r = run({"record", (dir / "live.wav").string(), "--seconds", "0.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Sound recorded = readSound(dir / "live.wav");
    EXPECT_EQ(recorded.rateHz, 48000);
    ASSERT_EQ(recorded.frames(), 24000u);
    // The recording is the rectified tone, and the output port carried it meanwhile (compared
    // in pieces: a cycle the server skips under load breaks a piece).
    EXPECT_GE(tonePieces(recorded.samples, rectified, static_cast<long>(peer.recordedFrames())), 5)
        << "the recording is not the rectified tone";
    EXPECT_GE(runsFound(recorded.samples, after(0.2), 10, 1200), 5) << "the recording is not what the output carried";

    r = run({"set", "--effect", "mute"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(becomes(silent)) << "not silenced";

    const std::string status = run({"status"}).out;
    EXPECT_NE(status.find("backend      jack (running)"), std::string::npos) << status;
    EXPECT_NE(status.find("period 256 frames"), std::string::npos) << status;
    EXPECT_NE(status.find("input level  peak -6.0 dBFS"), std::string::npos) << status;
    EXPECT_NE(status.find("output level peak -inf dBFS"), std::string::npos) << status;
    // Both ports run in one cycle with nothing queued between them: no underrun or drop can be.
    EXPECT_NE(status.find("underruns n/a, drops n/a, stream errors 0"), std::string::npos) << status;

    EXPECT_EQ(stopLive(), 0);
    EXPECT_TRUE(fs::is_empty(runtime / "velothrix")) << "live removes its sockets on SIGTERM";
}

// The monitor's port carries the processed voice at the monitor's level, to the port asked for;
// `set --toggle-bypass` against live switches what it processes.
TEST_F(LiveJack, MonitorCarriesTheProcessedVoiceAtItsLevel) {
    startLive({"--backend", "jack", "--bypass", "--effect", "mute", "--connect-input", peer.port("out"), "--monitor",
               "--monitor-gain", "-6", "--connect-monitor", peer.port("in")});
    ASSERT_TRUE(waitFor([&] { return peer.connected("in", "velothrix:monitor"); }, 20, livePid))
        << slurp(dir / "live.err");
    EXPECT_FALSE(peer.connected("in", "velothrix:out"));
    EXPECT_TRUE(becomes(monitoredAtMinus6)) << "the monitor is not the bypassed voice 6 dB down";
    const Result r = run({"set", "--toggle-bypass"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "processing on\n");
    EXPECT_TRUE(becomes(silent)) << "the monitor does not carry the processed (muted) voice";
    const nlohmann::json live = nlohmann::json::parse(run({"status", "--json"}).out)["live"];
    EXPECT_EQ(live["monitor"]["on"], true) << live;
    EXPECT_EQ(live["monitor"]["gainDb"], -6.0) << live;
}

// The control side's input choice on a running JACK path in this process, as the control page
// makes it: the input port moves to the port named and back, an unknown name is refused with the
// ports there are.
TEST_F(LiveJack, ChoosingAnInputMovesTheInputPortWhileRunning) {
    control::LiveChain chain(VELOTHRIX_PLUGIN, 1);
    control::BackendOptions options;
    options.connectInputs = {peer.port("out")};
    options.connectOutputs = {peer.port("in")};
    const std::unique_ptr<control::AudioBackend> backend = control::makeJackBackend(chain, options);
    backend->start();
    const auto inUse = [&] {
        std::string name;
        for (const control::LiveInput& i : backend->inputs()) {
            if (i.inUse) name += i.name;
        }
        return name;
    };
    ASSERT_TRUE(waitFor([&] { return tailIs(same); }, 20)) << "the peer's tone does not come through";
    EXPECT_EQ(inUse(), peer.port("out"));

    // The dummy server's capture port, the default, carries silence.
    backend->chooseInput("");
    EXPECT_EQ(inUse(), "system:capture_1");
    EXPECT_TRUE(waitFor([&] { return tailIs(silent); }, 20));
    try {
        backend->chooseInput("nosuch:port");
        ADD_FAILURE() << "an unknown port was taken";
    } catch (const control::UsageError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("no JACK port \"nosuch:port\""), std::string::npos) << text;
        EXPECT_NE(text.find("* system:capture_1"), std::string::npos) << text;
        EXPECT_NE(text.find(peer.port("out")), std::string::npos) << text;
        EXPECT_EQ(text.find("velothrix"), std::string::npos) << "our own output is no input: " << text;
    }
    EXPECT_EQ(inUse(), "system:capture_1") << "a refused name moved the input";
    backend->chooseInput(peer.port("out"));
    EXPECT_EQ(inUse(), peer.port("out"));
    EXPECT_TRUE(waitFor([&] { return tailIs(same); }, 20)) << "not back on the peer's tone";
    backend->stop();
    chain.close();
}

TEST_F(LiveJack, SurvivesABufferSizeChangeAndAServerRestart) {
    startConnected();
    ASSERT_TRUE(becomes(same));

    ASSERT_EQ(peer.setBufferSize(1024), 0);
    std::string status =
        statusWhen([](const std::string& s) { return s.find("period 1024 frames") != std::string::npos; });
    EXPECT_NE(status.find("period 1024 frames"), std::string::npos) << status;
    after(0.5);
    EXPECT_TRUE(becomes(same)) << "no bit-exact tone after the period changed";

    // The server goes away and comes back with another period; live connects again, and
    // joins the ports it was told as soon as they are there again.
    peer.close();
    stopJack();
    startJack(512);
    ASSERT_TRUE(peer.open());
    ASSERT_TRUE(waitFor([&] { return connectedBothWays(); }, 20, livePid)) << slurp(dir / "live.err");
    status = statusWhen([](const std::string& s) { return s.find("period 512 frames") != std::string::npos; });
    EXPECT_NE(status.find("jack (running)"), std::string::npos) << status;
    EXPECT_TRUE(becomes(same)) << "no bit-exact tone after the server restarted";
    const nlohmann::json errors = nlohmann::json::parse(run({"status", "--json"}).out)["live"]["errors"];
    EXPECT_EQ(errors["streamErrors"], 1) << "the server's going is a stream error: " << errors;
    EXPECT_TRUE(errors["underruns"].is_null() && errors["drops"].is_null()) << errors;
    EXPECT_EQ(stopLive(), 0);
}

// Stopped like Ctrl-Z or a debugger stops it, `live` leaves the server answering other clients
// at once (nothing of ours waits for it to read), keeps its ports and connections, and ends on
// SIGTERM as quickly as ever.
TEST_F(LiveJack, StoppedForFourSecondsLeavesTheServerAnsweringAndKeepsItsPorts) {
    startConnected();
    ASSERT_TRUE(becomes(same));

    ASSERT_EQ(::kill(livePid, SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::seconds(4));
    ASSERT_EQ(::kill(livePid, SIGCONT), 0);
    const auto continued = std::chrono::steady_clock::now();
    Result lsp;
    {
        const JackLspTurn turn;
        const auto asked = std::chrono::steady_clock::now();
        lsp = runProgram({"jack_lsp"}, 20);
        std::printf("[ measured ] jack_lsp answered in %.3f s, %.3f s after SIGCONT\n", secondsSince(asked),
                    secondsSince(continued));
    }
    EXPECT_EQ(lsp.status, 0) << lsp.out;
    EXPECT_NE(lsp.out.find("velothrix:out"), std::string::npos) << lsp.out;

    EXPECT_TRUE(connectedBothWays());
    EXPECT_TRUE(becomes(same)) << "no bit-exact tone after the stop";
    EXPECT_EQ(stopLive(), 0);
    std::printf("[ measured ] SIGTERM ended live in %.3f s\n", stopSeconds);
    EXPECT_LT(stopSeconds, 5.0);
}

// A server that stops running our cycle has in effect dropped us (here jackd itself is stopped
// for 5 s): live closes that client and opens a new one with the same ports and connections.
TEST_F(LiveJack, ConnectsAgainWhenTheServerStopsRunningItsCycle) {
    startConnected();
    ASSERT_TRUE(becomes(same));

    stopJackProcess();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    continueJack();
    EXPECT_TRUE(
        waitFor([&] { return slurp(dir / "live.err").find("connecting again") != std::string::npos; }, 20, livePid))
        << slurp(dir / "live.err");
    EXPECT_TRUE(waitFor([&] { return connectedBothWays(); }, 20, livePid)) << slurp(dir / "live.err");
    EXPECT_TRUE(becomes(same)) << "no bit-exact tone from the new client";
    const std::string status =
        statusWhen([](const std::string& s) { return s.find("jack (running)") != std::string::npos; });
    EXPECT_NE(status.find("jack (running)"), std::string::npos) << status;
    EXPECT_NE(status.find("stream errors 1"), std::string::npos) << "the stall is a stream error: " << status;
    EXPECT_EQ(stopLive(), 0);
}

// SIGTERM while the server answers nothing: the close that would wait on it is cut short, after
// the control sockets are gone.
TEST_F(LiveJack, SigtermEndsLiveWhileTheServerDoesNotAnswer) {
    startConnected();
    ASSERT_TRUE(becomes(same));

    stopJackProcess();
    EXPECT_EQ(stopLive(), 0);
    std::printf("[ measured ] SIGTERM ended live in %.3f s with jackd stopped\n", stopSeconds);
    EXPECT_LT(stopSeconds, 5.0);
    EXPECT_NE(slurp(dir / "live.err").find("the close did not finish in time"), std::string::npos)
        << slurp(dir / "live.err");
    EXPECT_TRUE(fs::is_empty(runtime / "velothrix")) << "live removes its sockets first";
    continueJack();
}

class LivePipeWire : public LiveFixture {
protected:
    void SetUp() override {
        LiveFixture::SetUp();
        startPipeWire();
        if (IsSkipped() || HasFatalFailure()) return;
        // A minute of the tone, played into the test's sink while a PulseAudio client records
        // the virtual microphone.
        std::vector<float> played(48000 * 60);
        for (std::size_t i = 0; i < played.size(); ++i) played[i] = tone(static_cast<long>(i));
        std::ofstream(dir / "tone.raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(played.data()), static_cast<std::streamsize>(played.size() * 4));
        startLive({"--backend", "pipewire", "--input", "testmic", "--bypass"});
        if (HasFatalFailure()) return;
        ASSERT_TRUE(waitFor(
            [&] {
                return runProgram({"pactl", "list", "sources", "short"}).out.find("velothrix_microphone") !=
                       std::string::npos;
            },
            20));
        startRecorder();
        if (HasFatalFailure()) return;
        std::vector<std::string> play{"pacat", "--playback", "--device=testspk"};
        play.insert(play.end(), format.begin(), format.end());
        play.push_back((dir / "tone.raw").string());
        serverGroups.push_back(spawnGroup(play, dir / "pacat.log"));
    }

    static inline const std::vector<std::string> format{"--raw", "--format=float32le", "--rate=48000", "--channels=1",
                                                        "--latency-msec=20"};

    // A client that records "Velothrix Microphone" into rec.raw (48 kHz mono float samples).
    virtual void startRecorder() {
        std::vector<std::string> rec{"parecord", "--device=velothrix_microphone"};
        rec.insert(rec.end(), format.begin(), format.end());
        rec.push_back((dir / "rec.raw").string());
        serverGroups.push_back(spawnGroup(rec, dir / "parecord.log"));
    }

    std::vector<float> recording() const {
        const std::string bytes = slurp(dir / "rec.raw");
        std::vector<float> x(bytes.size() / 4);
        std::memcpy(x.data(), bytes.data(), x.size() * 4);
        return x;
    }

    // What the virtual microphone carried once `seconds` more were recorded.
    std::vector<float> after(double seconds) {
        const std::size_t until = recording().size() + static_cast<std::size_t>(seconds * 48000);
        EXPECT_TRUE(
            waitFor([&] { return fs::exists(dir / "rec.raw") && fs::file_size(dir / "rec.raw") / 4 >= until; }, 60))
            << slurp(dir / "parecord.log") << slurp(dir / "live.err");
        return recording();
    }

    // Waits, with a hang guard, until the last window recorded is the tone with `f` applied.
    bool becomes(float (*f)(float)) {
        const bool settled = waitFor([&] { return tailIsTone(recording(), f); }, 20, livePid);
        expectLiveRunning();
        return settled;
    }

    // Whether the last window is the played tone (with `f` applied) at some alignment.
    static bool tailIsTone(const std::vector<float>& rec, float (*f)(float)) {
        if (rec.size() < window) return false;
        // Align on a run of rising samples, which every cycle of the tone has and silence lacks.
        for (std::size_t at = rec.size() - window; at + 8 < rec.size(); ++at) {
            if (!(rec[at] > 0.01f && rec[at + 1] > rec[at])) continue;
            for (long k = 0; k < 48000 * 60; ++k) {
                if (f(tone(k)) != rec[at] || f(tone(k + 1)) != rec[at + 1]) continue;
                const long d = static_cast<long>(at) - k;
                bool all = true;
                for (std::size_t i = rec.size() - window; i < rec.size() && all; ++i) {
                    all = rec[i] == f(tone(static_cast<long>(i) - d));
                }
                if (all) return true;
            }
            return false;
        }
        return false;
    }
    static float same(float x) { return x; }

    bool microphoneListed() {
        return runProgram({"pactl", "list", "sources", "short"}).out.find("velothrix_microphone") != std::string::npos;
    }
};

TEST_F(LivePipeWire, VirtualMicrophoneCarriesTheToneBypassedRectifiedThenMuted) {
    ASSERT_TRUE(becomes(same)) << "the virtual microphone did not carry the tone bit-exact";

    Result r = run({"set", "--no-bypass", "--effect", "half-wave-rectifier"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(becomes(rectified)) << "the tone was not rectified";

    r = run({"record", (dir / "live.wav").string(), "--seconds", "0.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Sound recorded = readSound(dir / "live.wav");
    ASSERT_EQ(recorded.frames(), 24000u);
    EXPECT_GE(tonePieces(recorded.samples, rectified, 48000 * 60), 5) << "the recording is not the rectified tone";
    EXPECT_GE(runsFound(recorded.samples, after(0.5), 10, 1200), 5)
        << "the recording is not what the virtual microphone carried";

    r = run({"set", "--effect", "mute"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(waitFor(
        [&] {
            const std::vector<float> rec = recording();
            return rec.size() > window && std::all_of(rec.end() - window, rec.end(), [](float x) { return x == 0.0f; });
        },
        20))
        << "not silenced";

    const std::string status = run({"status"}).out;
    EXPECT_NE(status.find("backend      pipewire (running)"), std::string::npos) << status;
    EXPECT_NE(status.find("\"Velothrix Microphone\""), std::string::npos) << status;
    EXPECT_NE(status.find("input level  peak -6.0 dBFS"), std::string::npos) << status;
    EXPECT_EQ(stopLive(), 0);
    EXPECT_TRUE(fs::is_empty(runtime / "velothrix"));
    EXPECT_NE(slurp(dir / "live.out").find("\"Velothrix Microphone\" stays, silent"), std::string::npos)
        << slurp(dir / "live.out");
    EXPECT_TRUE(microphoneListed()) << "the virtual microphone stays after live";
    r = run({"live", "--remove-microphone"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("removed \"Velothrix Microphone\""), std::string::npos) << r.out;
    EXPECT_FALSE(microphoneListed()) << "--remove-microphone removes it";
}

// Per window of what the microphone carried (50 ms unless asked), from `from` on: '.' silence;
// 'T' the played tone (441 Hz), one sinusoid of it explaining most of the window, as a leak of
// the unprocessed voice does; 'S' the shifted voice (pitch-up-4: 555.6 Hz) stronger than the
// tone; '?' neither, as where the voice stops inside a window and its short tail is heard as
// both.
std::string heard(const std::vector<float>& rec, std::size_t from, std::size_t n = 2400) {
    // The least-squares fit of one sinusoid at `hz`: the share of the window's energy it explains.
    const auto explained = [n](const float* x, double hz) {
        const double w = 2.0 * M_PI * hz / 48000.0;
        double cc = 0.0, ss = 0.0, cs = 0.0, xc = 0.0, xs = 0.0, xx = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double c = std::cos(w * static_cast<double>(i)), s = std::sin(w * static_cast<double>(i));
            cc += c * c, ss += s * s, cs += c * s;
            xc += x[i] * c, xs += x[i] * s, xx += double{x[i]} * x[i];
        }
        const double det = cc * ss - cs * cs;
        const double a = (xc * ss - xs * cs) / det, b = (xs * cc - xc * cs) / det;
        return xx > 0.0 ? (a * xc + b * xs) / xx : 0.0;
    };
    const double tone = 441.0441, shifted = tone * std::pow(2.0, 4.0 / 12.0);
    std::string text;
    for (std::size_t at = from; at + n <= rec.size(); at += n) {
        const float* x = rec.data() + at;
        const float peak =
            std::abs(*std::max_element(x, x + n, [](float a, float b) { return std::abs(a) < std::abs(b); }));
        const double t = peak < 0.01f ? 0.0 : explained(x, tone);
        text += peak < 0.01f ? '.' : t > 0.8 ? 'T' : explained(x, shifted) > t ? 'S' : '?';
    }
    return text;
}

// The clients a call records "Velothrix Microphone" with: parecord, and a browser call
// (tests/page/call-client.mjs: chromium captures the microphone by its label and hands back what
// the far side of a WebRTC call, its codec between, hears).
enum class Recorder { parecord, callPage };

class LiveCall : public LivePipeWire, public ::testing::WithParamInterface<Recorder> {
protected:
    void startRecorder() override {
        if (GetParam() == Recorder::parecord) return LivePipeWire::startRecorder();
        ASSERT_TRUE(std::string(VELOTHRIX_NODE).size() > 0 && fs::exists(VELOTHRIX_PLAYWRIGHT))
            << "node or tests/page/node_modules missing: run scripts/install-deps";
        const fs::path log = dir / "call.log";
        const pid_t pid = spawnGroup(
            {VELOTHRIX_NODE, VELOTHRIX_CALL_CLIENT, (dir / "rec.raw").string(), "Velothrix Microphone"}, log);
        serverGroups.push_back(pid);
        ASSERT_TRUE(waitFor([&] { return slurp(log).find("connected") != std::string::npos; }, 120, pid)) << slurp(log);
    }
};

// The call's side of a stop: the recording client stays on "Velothrix Microphone" through a
// SIGINT, a SIGKILL and the restarts after them, and never hears the unprocessed voice.
TEST_P(LiveCall, TheMicrophoneOutlivesLiveAndCarriesOnlyTheShiftedVoiceOrSilence) {
    // Sample for sample only where nothing but the server lies between.
    if (GetParam() == Recorder::parecord) {
        ASSERT_TRUE(becomes(same));
    }
    ASSERT_EQ(run({"set", "--no-bypass", "--effect", "pitch-up-4"}).status, 0);
    const auto lastIs = [&](char kind) {
        return waitFor(
            [&] {
                const std::vector<float> rec = recording();
                const std::string h = heard(rec, rec.size() > 4 * 2400 ? rec.size() - 4 * 2400 : 0);
                return h.size() == 4 && h == std::string(4, kind);
            },
            60);
    };
    ASSERT_TRUE(lastIs('S')) << "not shifted";
    const std::size_t from = recording().size();
    const auto restart = [&] { startLive({"--backend", "pipewire", "--input", "testmic", "--effect", "pitch-up-4"}); };

    ::kill(livePid, SIGINT);
    EXPECT_EQ(wait(livePid, 30), 0);
    livePid = -1;
    EXPECT_TRUE(lastIs('.')) << "no silence after SIGINT";
    after(1.0);
    restart();
    EXPECT_TRUE(lastIs('S')) << "a restarted live is not heard";

    ::kill(livePid, SIGKILL);
    wait(livePid, 30);
    livePid = -1;
    EXPECT_TRUE(lastIs('.')) << "no silence after SIGKILL";
    after(1.0);
    // The sockets a killed live left behind do not stop the next.
    restart();
    EXPECT_TRUE(lastIs('S')) << "live after a SIGKILL is not heard";

    const std::vector<float> rec = recording();
    std::string h = heard(rec, from);
    std::printf("[ measured ] per 50 ms through SIGINT, restart, SIGKILL, restart: %s\n", h.c_str());
    // In 20 ms windows too, so a leak of a period or two is a whole window of the tone.
    const std::string fine = heard(rec, from, 960);
    EXPECT_EQ(fine.find('T'), std::string::npos) << "the unprocessed tone reached the call: " << fine;
    std::erase(h, '?');
    EXPECT_NE(h.find("S.."), std::string::npos) << h;
    EXPECT_NE(h.find("..S"), std::string::npos) << h;
    EXPECT_TRUE(alive(serverGroups[serverGroups.size() - 2])) << "the recording client was dropped";
}

INSTANTIATE_TEST_SUITE_P(Recorders, LiveCall, ::testing::Values(Recorder::parecord, Recorder::callPage),
                         [](const ::testing::TestParamInfo<Recorder>& recorder) {
                             return recorder.param == Recorder::parecord ? "parecord" : "callPage";
                         });

// The source asked for, named in status; one that is not there refused at the start with the
// list; one that goes away told, and the default followed.
TEST_F(LivePipeWire, SourcesAreListedNamedAndATypoIsRefused) {
    Result r = run({"devices"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("* testmic"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("velothrix_microphone"), std::string::npos) << r.out;

    const auto asked = std::chrono::steady_clock::now();
    r = run({"live", "--plugin", VELOTHRIX_PLUGIN, "--input", "no-such-microphone"});
    std::printf("[ measured ] a missing source was refused in %.3f s\n", secondsSince(asked));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("no source \"no-such-microphone\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("* testmic"), std::string::npos) << r.err;

    std::string status =
        statusWhen([](const std::string& s) { return s.find("in use: \"testmic\"") != std::string::npos; });
    EXPECT_NE(status.find("in use: \"testmic\""), std::string::npos) << status;
    // Once the tone arrives (the player starts beside live).
    nlohmann::json live;
    waitFor(
        [&] {
            live = nlohmann::json::parse(run({"status", "--json"}).out)["live"];
            return live["inputLevel"]["peak"].get<double>() > 0.49;
        },
        20);
    EXPECT_EQ(live["backend"], "pipewire");
    EXPECT_EQ(live["sampleRateHz"], 48000);
    for (const char* key : {"periodFrames", "xruns", "latePeriods"}) EXPECT_TRUE(live[key].is_number()) << key;
    for (const char* key : {"underruns", "drops", "streamErrors"}) EXPECT_TRUE(live["errors"][key].is_number()) << key;
    EXPECT_TRUE(live["latency"]["reportedMs"].is_number());
    EXPECT_NEAR(live["inputLevel"]["peak"].get<double>(), 0.5, 0.01) << live;
    EXPECT_TRUE(live["outputLevel"]["rms"].is_number());
    EXPECT_NE(live["source"].get<std::string>().find("testmic"), std::string::npos) << live;

    // testmic goes: live says so and the capture follows the default.
    ASSERT_EQ(pactl({"unload-module", "module-remap-source"}), 0);
    EXPECT_TRUE(
        waitFor([&] { return slurp(dir / "live.out").find("\"testmic\" is gone") != std::string::npos; }, 20, livePid))
        << slurp(dir / "live.out");
    status =
        statusWhen([](const std::string& s) { return s.find("gone: on the default source") != std::string::npos; });
    EXPECT_NE(status.find("gone: on the default source"), std::string::npos) << status;
    // With no microphone left the default source is ours: what comes round is not fed back in.
    EXPECT_TRUE(
        waitFor([&] { return slurp(dir / "live.out").find("capturing silence until one is") != std::string::npos; }, 20,
                livePid))
        << slurp(dir / "live.out");
    // Injected audio goes out on our microphone; fed back in, the input would hear it.
    ASSERT_EQ(run({"set", "--no-bypass"}).status, 0);
    writeSound(dir / "jingle.wav", mono(sine(660.0, 0.5, 1.5)));
    const pid_t inject = spawn({VELOTHRIX_BIN, "inject", (dir / "jingle.wav").string(), "--gain", "1"},
                               dir / "inject.out", dir / "inject.err");
    double loudest = 0.0;
    for (int i = 0; i < 20; ++i) {
        after(0.05);
        const nlohmann::json figures = nlohmann::json::parse(run({"status", "--json"}).out)["live"];
        loudest = std::max(loudest, figures["inputLevel"]["peak"].get<double>());
    }
    EXPECT_EQ(wait(inject, 20), 0) << slurp(dir / "inject.err");
    EXPECT_EQ(loudest, 0.0) << "what live sent out came back in";
    expectLiveRunning();
}

TEST_F(LivePipeWire, SurvivesAPeriodChange) {
    ASSERT_TRUE(becomes(same));
    ASSERT_EQ(runProgram({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", "256"}).status, 0);
    const std::string status =
        statusWhen([](const std::string& s) { return s.find("period 256 frames") != std::string::npos; });
    EXPECT_NE(status.find("period 256 frames"), std::string::npos) << status;
    after(0.5);
    EXPECT_TRUE(becomes(same)) << "no bit-exact tone after the period changed";
}

// The plug-in's delay as the server tells it to programs that record the virtual microphone:
// on the microphone's port, and added up on the recording program's port (the PulseAudio
// client's stream here). Both as the graph shows them (pw-dump), in nanoseconds.
TEST_F(LivePipeWire, TellsTheServerThePluginsDelayForEveryRecordingProgram) {
    ASSERT_TRUE(becomes(same));
    struct Case {
        std::vector<std::string> set;
        std::int64_t ns;
    };
    const Case cases[] = {
        {{"--no-bypass", "--effect", "pitch-up-4"}, 50'000'000},
        {{"--effect", "effect-chain", "--chain", "pitch-up-4,pitch-down-3,mute,mute", "--denoise"}, 125'500'000},
        {{"--bypass"}, 0},
    };
    // The capture latency of the first port of each kind, by the name of its node.
    const auto portLatencyNs = [&](const std::string& nodeName, const std::string& direction) -> std::int64_t {
        const std::string dump = runProgram({"pw-dump"}).out;
        const nlohmann::json objects =
            nlohmann::json::parse(dump.substr(std::min(dump.find('['), dump.size())), nullptr, false);
        if (!objects.is_array()) return -1;
        std::int64_t nodeId = -1;
        for (const auto& o : objects) {
            if (o.value("type", "") == "PipeWire:Interface:Node" &&
                o["info"]["props"].value("node.name", "") == nodeName) {
                nodeId = o.value("id", -1);
            }
        }
        for (const auto& o : objects) {
            if (o.value("type", "") != "PipeWire:Interface:Port" || nodeId < 0) continue;
            const auto& info = o["info"];
            if (info["props"].value("node.id", -2) != nodeId || info.value("direction", "") != direction) continue;
            for (const auto& l : info["params"].value("Latency", nlohmann::json::array())) {
                if (l.value("direction", "") != "Output") continue;
                if (l.value("minNs", -1) != l.value("maxNs", -2)) return -1;
                return l.value("minNs", std::int64_t{-1});
            }
        }
        return -1;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set.front());
        std::vector<std::string> args{"set"};
        args.insert(args.end(), c.set.begin(), c.set.end());
        const Result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(waitFor([&] { return portLatencyNs("velothrix_microphone", "output") == c.ns; }, 20))
            << portLatencyNs("velothrix_microphone", "output");
        EXPECT_TRUE(waitFor([&] { return portLatencyNs("parecord", "input") == c.ns; }, 20))
            << portLatencyNs("parecord", "input");
    }
    const std::string status = run({"status"}).out;
    EXPECT_NE(status.find("of it buffered here 0.0 ms"), std::string::npos) << status;
}

// What the login service starts with: the settings in force when live last ran, unless a preset
// is named, as its environment file may.
TEST_F(LivePipeWire, ResumeStartsFromTheSettingsInForceWhenLiveLastRan) {
    ASSERT_EQ(run({"set", "--no-bypass", "--effect", "pitch-up-4", "--bass", "3"}).status, 0);
    ASSERT_EQ(run({"preset", "save", "calm", "--effect", "none"}).status, 0);
    ASSERT_EQ(stopLive(), 0);
    struct Case {
        std::vector<std::string> args;
        std::vector<const char*> shown;
    };
    // Each run keeps its settings for the next.
    const Case cases[] = {
        {{"--resume"}, {"processing   on", "effect       pitch-up-4", "bass         3 dB"}},
        {{"--resume", "--treble", "2"}, {"effect       pitch-up-4", "treble       2 dB"}},
        {{"--resume", "--preset", "calm"}, {"effect       none", "bass         0 dB"}},
        // A damaged file: told, and the defaults taken rather than a service that keeps failing.
        {{"--resume", "--gate", "0.01"}, {"effect       none", "gate         0.01"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args{"--backend", "pipewire", "--input", "testmic"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (c.args.back() == "0.01") std::ofstream(dir / "config" / "velothrix" / "live-settings.json") << "{";
        startLive(args);
        if (HasFatalFailure()) return;
        const std::string status = run({"status"}).out;
        for (const char* line : c.shown) EXPECT_NE(status.find(line), std::string::npos) << line << " in " << status;
        EXPECT_EQ(stopLive(), 0);
        if (c.args.back() == "0.01") {
            EXPECT_NE(slurp(dir / "live.err").find("live-settings.json: damaged"), std::string::npos)
                << slurp(dir / "live.err");
        }
    }
}

// Hearing yourself: with --monitor the processed voice also plays to the default output, at the
// monitor's level, while the microphone carries it as before.
TEST_F(LivePipeWire, MonitorPlaysTheVoiceToTheDefaultOutputAtItsLevel) {
    ASSERT_EQ(stopLive(), 0);
    // Not the test's own speaker, whose monitor is the microphone live captures.
    ASSERT_EQ(pactl({"load-module", "module-null-sink", "sink_name=testphones", "channel_map=mono", "rate=48000"}), 0);
    ASSERT_EQ(pactl({"set-default-sink", "testphones"}), 0);
    // The tone's player follows the new default; it goes back to the speaker live captures. The
    // session manager's move and ours may cross (it was left on the new default, or on nothing),
    // so it is moved until it stays.
    const auto playerOnTheSpeaker = [&] {
        const std::string links = runProgram({"pw-link", "-l"}).out;
        return links.find("testspk:playback_MONO\n  |<- pacat:output_MONO") != std::string::npos &&
               links.find("testphones:playback_MONO\n  |<- pacat:output_MONO") == std::string::npos;
    };
    const auto moveThePlayer = [&] {
        const std::string players = runProgram({"pactl", "list", "short", "sink-inputs"}).out;
        if (!players.empty()) pactl({"move-sink-input", players.substr(0, players.find_first_of(" \t")), "testspk"});
    };
    ASSERT_TRUE(waitFor(
        [&] {
            if (playerOnTheSpeaker()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                if (playerOnTheSpeaker()) return true;
            }
            moveThePlayer();
            return false;
        },
        20))
        << runProgram({"pw-link", "-l"}).out;
    startLive({"--backend", "pipewire", "--input", "testmic", "--bypass", "--monitor", "--monitor-gain", "-6"});
    if (HasFatalFailure()) return;
    serverGroups.push_back(
        spawnGroup({"parecord", "--device=testphones.monitor", "--raw", "--format=float32le", "--rate=48000",
                    "--channels=1", "--latency-msec=20", (dir / "phones.raw").string()},
                   dir / "phones.log"));
    const auto phones = [&] {
        const std::string bytes = slurp(dir / "phones.raw");
        std::vector<float> x(bytes.size() / 4);
        std::memcpy(x.data(), bytes.data(), x.size() * 4);
        return x;
    };
    EXPECT_TRUE(waitFor([&] { return tailIsTone(phones(), monitoredAtMinus6); }, 20, livePid))
        << "the default output did not play the voice 6 dB down: " << slurp(dir / "phones.log")
        << runProgram({"pw-link", "-l"}).out;
    EXPECT_TRUE(becomes(same)) << "the microphone no longer carries the voice";
    const std::string status = run({"status"}).out;
    EXPECT_NE(status.find("monitor      on, -6 dB"), std::string::npos) << status;
    const nlohmann::json live = nlohmann::json::parse(run({"status", "--json"}).out)["live"];
    EXPECT_EQ(live["monitor"]["on"], true) << live;
    EXPECT_EQ(live["monitor"]["gainDb"], -6.0) << live;
}

// The control side's hooks on a running path in this process, as the control page calls them:
// the capture moves to another source and back, an unknown name is refused with the list, the
// monitor is switched on and off.
TEST_F(LivePipeWire, ChoosingAnInputMovesTheCaptureWhileRunning) {
    ASSERT_EQ(stopLive(), 0);
    ASSERT_EQ(pactl({"load-module", "module-null-sink", "sink_name=quietspk", "channel_map=mono", "rate=48000"}), 0);
    ASSERT_EQ(pactl({"load-module", "module-remap-source", "source_name=quietmic", "master=quietspk.monitor",
                     "channel_map=mono"}),
              0);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    control::LiveChain chain(VELOTHRIX_PLUGIN, 1);
    control::BackendOptions options;
    options.input = "testmic";
    const std::unique_ptr<control::AudioBackend> backend = control::makePipeWireBackend(chain, options);
    backend->start();
    // As live's maintenance thread does, which follows the graph.
    const auto inUse = [&](const std::string& name) {
        backend->maintain();
        for (const control::LiveInput& i : backend->inputs()) {
            if (i.inUse) return i.name == name;
        }
        return false;
    };
    const auto peak = [&] { return backend->snapshot().inputLevel.peak; };
    ASSERT_TRUE(waitFor([&] { return inUse("testmic") && peak() > 0.49f; }, 20)) << peak();

    backend->chooseInput("quietmic");
    EXPECT_TRUE(waitFor([&] { return inUse("quietmic") && peak() == 0.0f; }, 20)) << peak();
    EXPECT_NE(backend->snapshot().input.find("\"quietmic\""), std::string::npos) << backend->snapshot().input;
    try {
        backend->chooseInput("no-such-microphone");
        ADD_FAILURE() << "an unknown source was taken";
    } catch (const control::UsageError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("no source \"no-such-microphone\""), std::string::npos) << text;
        EXPECT_NE(text.find("testmic"), std::string::npos) << text;
        EXPECT_NE(text.find("quietmic"), std::string::npos) << text;
    }
    EXPECT_TRUE(inUse("quietmic")) << "a refused name moved the capture";
    backend->chooseInput("");
    EXPECT_EQ(backend->snapshot().input.rfind("the default source", 0), 0u) << backend->snapshot().input;
    backend->chooseInput("testmic");
    EXPECT_TRUE(waitFor([&] { return inUse("testmic") && peak() > 0.49f; }, 20)) << peak();

    backend->setMonitor(true, -12.0f);
    EXPECT_TRUE(backend->snapshot().monitorOn);
    EXPECT_TRUE(waitFor(
        [&] {
            return runProgram({"pw-link", "-l"}).out.find("velothrix_monitor") != std::string::npos;
        },
        20))
        << runProgram({"pw-link", "-l"}).out;
    EXPECT_THROW(backend->setMonitor(true, 13.0f), control::UsageError);
    backend->setMonitor(false, -12.0f);
    EXPECT_FALSE(backend->snapshot().monitorOn);
    EXPECT_TRUE(waitFor(
        [&] {
            return runProgram({"pw-link", "-l"}).out.find("velothrix_monitor") == std::string::npos;
        },
        20));
    backend->stop();
    chain.close();
}

class LiveWithoutServer : public LiveFixture {};

TEST_F(LiveWithoutServer, RefusesWithAMessageThatSaysWhatToDo) {
    // A server name and a runtime folder nobody serves.
    ::setenv("JACK_DEFAULT_SERVER", ("velothrix-none-" + std::to_string(::getpid())).c_str(), 1);
    ::unsetenv("PIPEWIRE_REMOTE");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {{}, 1, "no audio server is running: start PipeWire"},
        {{"--backend", "jack"}, 1, "cannot connect to a JACK server"},
        {{"--backend", "pipewire"}, 1, "cannot connect to PipeWire"},
        {{"--backend", "pulse"}, 2, "--backend: 'pulse' is not one of pipewire, jack"},
        {{"--backend", "jack", "--input", "mic"}, 2, "--input is for --backend pipewire"},
        {{"--backend", "pipewire", "--period", "5"}, 2, "--period: must be between 16 and 8192"},
        // Ranges come before the search for a server.
        {{"--rate", "5"}, 2, "--rate: must be between 8000 and 192000 Hz"},
        {{"--period", "9000"}, 2, "--period: must be between 16 and 8192"},
        {{"--monitor", "--monitor-gain", "20"}, 2, "--monitor-gain: must be between -60 and 12 dB"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"live", "--plugin", VELOTHRIX_PLUGIN};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.says);
        const Result r = run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

// Start at login: the unit written where systemd looks for a user's units, accepted by
// systemd itself, and systemd told; without systemctl the unit is still written and the user told.
TEST_F(LiveWithoutServer, InstallsAndRemovesTheLoginService) {
    const fs::path fake = dir / "fakebin";
    fs::create_directories(fake);
    std::ofstream(fake / "systemctl") << "#!/bin/sh\necho \"$*\" >> \"" << (dir / "systemctl.log").string() << "\"\n";
    fs::permissions(fake / "systemctl", fs::perms::owner_all);
    const fs::path unit = dir / "config" / "systemd" / "user" / "velothrix-live.service";
    const char* path = std::getenv("PATH");
    extraEnvironment.push_back("PATH=" + fake.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));

    Result r = run({"live", "--install-service"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(dir / "systemctl.log"), "--user daemon-reload\n--user enable velothrix-live.service\n");
    const std::string text = slurp(unit);
    EXPECT_NE(text.find(std::string("ExecStart=\"") + VELOTHRIX_BIN + "\" live --resume $VELOTHRIX_LIVE_OPTIONS"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Restart=on-failure"), std::string::npos) << text;
    EXPECT_NE(slurp(dir / "config" / "velothrix" / "live.env").find("VELOTHRIX_LIVE_OPTIONS="), std::string::npos);
    if (onPath("systemd-analyze")) {
        const Result verified = runProgram({"systemd-analyze", "verify", unit.string()});
        EXPECT_EQ(verified.status, 0) << verified.out;
        EXPECT_EQ(verified.out, "") << "systemd-analyze has remarks";
    }

    r = run({"live", "--remove-service"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_NE(slurp(dir / "systemctl.log").find("--user disable --now velothrix-live.service\n--user daemon-reload\n"),
              std::string::npos)
        << slurp(dir / "systemctl.log");

    extraEnvironment.back() = "PATH=" + (dir / "nothing").string();
    r = run({"live", "--install-service"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(unit));
    EXPECT_NE(r.out.find("systemctl is not here"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace livetest
