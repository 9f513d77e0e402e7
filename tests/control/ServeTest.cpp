// `velothrix serve` with a live host process playing through the plug-in, and the commands
// that drive it.
#include "CliSupport.h"

#include <sstream>

#include "User32.h"

namespace controltest {
namespace {

class ControlServe : public CliFixture {
protected:
    // Starts the test host playing a tone for `seconds`; its RMS lines go to host.out.
    pid_t startHost(double seconds) {
        const pid_t pid = spawn({TEST_HOST_BIN, VELOTHRIX_PLUGIN, std::to_string(seconds)}, dir / "host.out",
                                dir / "host.err");
        background.push_back(pid);
        return pid;
    }

    std::vector<double> hostLevels() {
        std::vector<double> levels;
        std::istringstream in(slurp(dir / "host.out"));
        std::string word;
        double value = 0.0;
        while (in >> word >> value) levels.push_back(value);
        return levels;
    }

    // Polls `status` until an instance is listed (the plug-in reconnects within 100 ms).
    Result statusWithInstance() {
        Result r;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do {
            r = run({"status"});
            if (r.out.find("1 plug-in instance(s)") != std::string::npos) break;
            ::usleep(50000);
        } while (std::chrono::steady_clock::now() < deadline);
        return r;
    }
};

TEST_F(ControlServe, StatusListsTheInstanceWithItsFormat) {
    startServe({"--effect", "pitch-up-8"});
    startHost(30);
    const Result r = statusWithInstance();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("48000 Hz, 1 channel(s), 32 bits"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("pitch-up-8"), std::string::npos) << r.out;
}

TEST_F(ControlServe, SetMuteSilencesTheHostWithinASecond) {
    startServe();
    startHost(30);
    ASSERT_EQ(statusWithInstance().status, 0);
    // The tone comes through first: processing is on with no effect.
    const auto until = [&](auto condition, int seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition(hostLevels())) return true;
            ::usleep(20000);
        }
        return false;
    };
    ASSERT_TRUE(until([](const std::vector<double>& l) { return !l.empty() && l.back() > 0.3; }, 20));
    const Result r = run({"set", "--effect", "mute"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::size_t before = hostLevels().size();
    // Each level covers 100 ms: the one that starts a second after the change must be silent.
    ASSERT_TRUE(until([&](const std::vector<double>& l) { return l.size() >= before + 11; }, 20));
    const auto levels = hostLevels();
    EXPECT_EQ(levels[before + 10], 0.0);
    EXPECT_EQ(levels.back(), 0.0);
}

TEST_F(ControlServe, RecordWritesTheProcessedStreamAtTheAnnouncedFormat) {
    startServe({"--effect", "half-wave-rectifier"});
    startHost(30);
    ASSERT_EQ(statusWithInstance().status, 0);
    const Result r = run({"record", (dir / "rec.wav").string(), "--seconds", "0.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Sound rec = readSound(dir / "rec.wav");
    EXPECT_EQ(rec.rateHz, 48000);
    EXPECT_EQ(rec.channels, 1);
    EXPECT_EQ(rec.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    ASSERT_EQ(rec.frames(), 24000u);
    const double low = *std::min_element(rec.samples.begin(), rec.samples.end());
    EXPECT_GE(low, 0.0) << "rectified: nothing below zero";
    EXPECT_NEAR(peak(rec.samples), 0.5, 0.01);
}

TEST_F(ControlServe, InjectReachesTheHost) {
    startServe({"--effect", "mute"});
    startHost(30);
    ASSERT_EQ(statusWithInstance().status, 0);
    writeSound(dir / "tone.wav", mono(sine(1000.0, 0.8, 1.0)));
    const std::size_t before = hostLevels().size();
    const Result r = run({"inject", (dir / "tone.wav").string(), "--gain", "0.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto levels = hostLevels();
    // Muted voice, tone mixed after the effect at half gain: 0.4 peak, 0.28 RMS at its height.
    const double loudest = *std::max_element(levels.begin() + static_cast<std::ptrdiff_t>(before), levels.end());
    EXPECT_NEAR(loudest, 0.4 / std::sqrt(2.0), 0.02);
}

TEST_F(ControlServe, SecondServeIsRefusedAndADeadOnesSocketsAreReplaced) {
    const pid_t first = startServe();
    const Result second = run({"serve"});
    EXPECT_NE(second.status, 0);
    EXPECT_NE(second.err.find("another `velothrix serve` is running"), std::string::npos) << second.err;

    ::kill(first, SIGKILL);  // no chance to clean up: its socket files stay behind
    wait(first, 20);
    background.clear();
    EXPECT_TRUE(fs::exists(runtime / "velothrix" / "velothrix-control"));
    // Its stale socket file is still there, so wait for the new serve to answer on it.
    const pid_t next = startServe({"--bass", "2"});
    Result r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        r = run({"status"});
    } while (r.status != 0 && std::chrono::steady_clock::now() < deadline && ::usleep(20000) == 0);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("bass         2 dB"), std::string::npos) << r.out;

    stop(next);
    background.clear();
    EXPECT_TRUE(fs::is_empty(runtime / "velothrix")) << "serve removes its sockets on SIGTERM";
}

TEST_F(ControlServe, ARestartedServeFindsTheRunningInstanceAgain) {
    const pid_t first = startServe();
    startHost(60);
    ASSERT_EQ(statusWithInstance().status, 0);
    ::kill(first, SIGKILL);
    wait(first, 20);
    background.erase(std::find(background.begin(), background.end(), first));
    // The plug-in's first announcement to the new serve goes down the dead one's write pipe.
    startServe({"--effect", "mute"});
    const Result r = statusWithInstance();
    EXPECT_NE(r.out.find("48000 Hz, 1 channel(s), 32 bits"), std::string::npos) << r.out;
}

TEST_F(ControlServe, AnswersTheEditorAtItsWindow) {
    startServe();
    // The editor's side, as the plug-in runs it: find the window, post, bring it forward.
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    HWND window = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((window = FindWindowW(u"VELOTHRIXVOICECHANGER", nullptr)) == nullptr &&
           std::chrono::steady_clock::now() < deadline) {
        ::usleep(20000);
    }
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(IsWindow(window));
    EXPECT_TRUE(PostMessageW(window, WM_USER + 500, 128, WM_RBUTTONDOWN));
    EXPECT_TRUE(SetForegroundWindow(window));
    std::string said;
    while (std::chrono::steady_clock::now() < deadline) {
        said = slurp(dir / "serve.out");
        if (said.find("asked to come forward") != std::string::npos) break;
        ::usleep(20000);
    }
    EXPECT_NE(said.find("the plug-in's editor was opened"), std::string::npos) << said;
    EXPECT_NE(said.find("asked to come forward"), std::string::npos) << said;
    EXPECT_NE(said.find("velothrix set"), std::string::npos) << said;
}

TEST_F(ControlServe, RenderKeepsToItsOwnPipesBesideALiveServe) {
    startServe({"--effect", "mute"});
    const Sound in = mono(sine(220.0, 0.5, 0.5));
    writeSound(dir / "in.wav", in);
    const Result r = run({"render", (dir / "in.wav").string(), (dir / "out.wav").string(), "--plugin",
                          VELOTHRIX_PLUGIN, "--effect", "none"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readSound(dir / "out.wav").samples, in.samples) << "the render's instance met the serve";
    const Result status = run({"status"});
    EXPECT_NE(status.out.find("0 plug-in instance(s)"), std::string::npos) << status.out;
}

TEST_F(ControlServe, CommandsWithoutAServeSayWhatIsMissing) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status"}, {"set", "--effect", "mute"}, {"record", (dir / "r.wav").string()}}) {
        SCOPED_TRACE(args[0]);
        const Result r = run(args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("no `velothrix serve` is running"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir / "r.wav"));
}

}  // namespace
}  // namespace controltest
