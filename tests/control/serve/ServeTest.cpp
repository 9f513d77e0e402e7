// `velothrix serve` with a live host process playing through the plug-in, and the commands
// that drive it.
#include "support/CliSupport.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <functional>
#include <sstream>

#include "User32.h"

namespace controltest {
namespace {

class ControlServe : public CliFixture {
protected:
    // Starts the test host playing a tone for `seconds`; its RMS lines go to host.out.
    pid_t startHost(double seconds) {
        const pid_t pid =
            spawn({TEST_HOST_BIN, VELOTHRIX_PLUGIN, std::to_string(seconds)}, dir / "host.out", dir / "host.err");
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

    // Polls the host's levels every 20 ms until `condition` holds on them, within a hang guard.
    bool levelsUntil(const std::function<bool(const std::vector<double>&)>& condition, int seconds = 20) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition(hostLevels())) return true;
            ::usleep(20000);
        }
        return false;
    }

    // The instance announces itself before it reads its settings: being listed is not having
    // them. Waits until the last level the host printed was made with them.
    bool lastLevel(const std::function<bool(double)>& wanted) {
        return levelsUntil([&](const std::vector<double>& l) { return !l.empty() && wanted(l.back()); });
    }

    // Polls `status` every 20 ms until an instance is listed (the plug-in reconnects within
    // 100 ms), within a hang guard.
    Result statusWithInstance(int guardMs = 20000) {
        Result r;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(guardMs);
        do {
            r = run({"status"});
            if (r.out.find("1 plug-in instance(s)") != std::string::npos) break;
            ::usleep(20000);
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
    ASSERT_TRUE(lastLevel([](double level) { return level > 0.3; }));
    const Result r = run({"set", "--effect", "mute"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::size_t before = hostLevels().size();
    // Each level covers 100 ms: the one that starts a second after the change must be silent.
    ASSERT_TRUE(levelsUntil([&](const std::vector<double>& l) { return l.size() >= before + 11; }));
    const auto levels = hostLevels();
    EXPECT_EQ(levels[before + 10], 0.0);
    EXPECT_EQ(levels.back(), 0.0);
}

// Presses that come together are flipped one after the other by serve: none reads a state
// another is about to change, so an odd number of them leaves processing off.
TEST_F(ControlServe, ToggleBypassFlipsOncePerPressAndReachesTheHost) {
    startServe({"--effect", "mute"});
    startHost(30);
    ASSERT_EQ(statusWithInstance().status, 0);
    ASSERT_TRUE(lastLevel([](double level) { return level == 0.0; }));
    constexpr int presses = 7;
    std::vector<pid_t> pids;
    for (int i = 0; i < presses; ++i) {
        const std::string name = "toggle" + std::to_string(i);
        pids.push_back(spawn({VELOTHRIX_BIN, "set", "--toggle-bypass"}, dir / (name + ".out"), dir / (name + ".err")));
    }
    int off = 0;
    for (int i = 0; i < presses; ++i) {
        const std::string name = "toggle" + std::to_string(i);
        ASSERT_EQ(wait(pids[static_cast<std::size_t>(i)]), 0) << slurp(dir / (name + ".err"));
        const std::string answer = slurp(dir / (name + ".out"));
        if (answer == "processing off (bypass)\n") {
            ++off;
        } else {
            EXPECT_EQ(answer, "processing on\n");
        }
    }
    EXPECT_EQ(off, presses / 2 + 1);
    EXPECT_NE(run({"status"}).out.find("off (bypass)"), std::string::npos);
    // Bypassed, the muting effect no longer applies: the tone passes; one more press mutes it.
    ASSERT_TRUE(lastLevel([](double level) { return level > 0.3; }));
    const Result again = run({"set", "--toggle-bypass"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "processing on\n");
    ASSERT_TRUE(lastLevel([](double level) { return level == 0.0; }));
    EXPECT_EQ(run({"set", "--toggle-bypass", "--bypass"}).status, 2);
}

TEST_F(ControlServe, RecordWritesTheProcessedStreamAtTheAnnouncedFormat) {
    startServe({"--effect", "half-wave-rectifier"});
    startHost(30);
    ASSERT_EQ(statusWithInstance().status, 0);
    // The rectified tone's RMS is half its peak: 0.25, against 0.35 unrectified.
    ASSERT_TRUE(lastLevel([](double level) { return std::fabs(level - 0.25) < 0.01; })) << "not rectified";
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
    ASSERT_TRUE(lastLevel([](double level) { return level == 0.0; })) << "not muted";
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

// The plug-in's first announcement to a new serve goes down the dead one's write pipe; serve
// ends that connection at once, and the next one announces. Prints how long after each restart
// the instance is listed again: after a quick restart two of the plug-in's half-second pauses
// bound it from below, after a longer one only the second.
TEST_F(ControlServe, ARestartedServeFindsTheRunningInstanceAgain) {
    pid_t serve = startServe();
    startHost(60);
    ASSERT_EQ(statusWithInstance().status, 0);
    // At once, as a script restarts it, and after the plug-in's pause has run out.
    for (const int downMs : {0, 0, 700, 700}) {
        SCOPED_TRACE("down for " + std::to_string(downMs) + " ms");
        ::kill(serve, SIGKILL);
        wait(serve, 20);
        background.erase(std::find(background.begin(), background.end(), serve));
        const auto killed = std::chrono::steady_clock::now();
        ::usleep(static_cast<useconds_t>(downMs) * 1000);
        serve = startServe({"--effect", "mute"});
        const auto started = std::chrono::steady_clock::now();
        const Result r = statusWithInstance();
        const auto listed = std::chrono::steady_clock::now();
        ASSERT_NE(r.out.find("48000 Hz, 1 channel(s), 32 bits"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("mute"), std::string::npos) << r.out;
        auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
        std::printf(
            "serve down for %d ms: the instance listed %lld ms after the new serve started, %lld ms after "
            "the old one died\n",
            downMs, static_cast<long long>(ms(listed - started)), static_cast<long long>(ms(listed - killed)));
    }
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
    const Result r = run({"render", (dir / "in.wav").string(), (dir / "out.wav").string(), "--plugin", VELOTHRIX_PLUGIN,
                          "--effect", "none"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readSound(dir / "out.wav").samples, in.samples) << "the render's instance met the serve";
    const Result status = run({"status"});
    EXPECT_NE(status.out.find("0 plug-in instance(s)"), std::string::npos) << status.out;
}

TEST_F(ControlServe, StatusJsonListsInstancesAndSettings) {
    startServe({"--effect", "pitch-up-8", "--bass", "3"});
    startHost(30);
    ASSERT_EQ(statusWithInstance().status, 0);
    const Result r = run({"status", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* part :
         {"\"instances\":[{\"bitsPerSample\":32,\"channels\":1,\"number\":1,\"sampleRateHz\":48000}]",
          "\"effect\":\"pitch-up-8\"", "\"bassDb\":3.0", "\"bypass\":false"}) {
        EXPECT_NE(r.out.find(part), std::string::npos) << part << " in " << r.out;
    }
}

// What serve cannot do for a command is refused at once, before any audio is sent.
TEST_F(ControlServe, RefusalsComeAtOnce) {
    startServe({"--bypass"});
    startHost(30);
    ASSERT_EQ(statusWithInstance().status, 0);
    writeSound(dir / "tone.wav", mono(sine(1000.0, 0.8, 5.0)));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {"inject while bypassed", {"inject", (dir / "tone.wav").string(), "--gain", "0.5"}, "processing is bypassed"},
        {"record while bypassed", {"record", (dir / "rec.wav").string(), "--seconds", "1"}, "processing is bypassed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t pid = spawn(
            [&] {
                std::vector<std::string> a{VELOTHRIX_BIN};
                a.insert(a.end(), c.args.begin(), c.args.end());
                return a;
            }(),
            dir / "o.txt", dir / "e.txt");
        // Well inside the 10 s a command waits for an answer.
        EXPECT_EQ(wait(pid, 5), 1);
        EXPECT_NE(slurp(dir / "e.txt").find(c.message), std::string::npos) << slurp(dir / "e.txt");
    }
    EXPECT_FALSE(fs::exists(dir / "rec.wav"));
    EXPECT_EQ(run({"status"}).status, 0) << "serve is still there";
}

TEST_F(ControlServe, RecordKeepsWhatItHasWhenServeGoes) {
    const pid_t serve = startServe();
    startHost(30);
    ASSERT_EQ(statusWithInstance().status, 0);
    const pid_t recorder = spawn({VELOTHRIX_BIN, "record", (dir / "rec.wav").string()}, dir / "o.txt", dir / "e.txt");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (slurp(dir / "e.txt").find("recording instance") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        ::usleep(10000);
    }
    ::usleep(500000);
    ::kill(serve, SIGKILL);
    wait(serve, 20);
    background.erase(std::find(background.begin(), background.end(), serve));
    EXPECT_EQ(wait(recorder, 20), 0);
    EXPECT_NE(slurp(dir / "e.txt").find("went away; kept the"), std::string::npos) << slurp(dir / "e.txt");
    const Sound rec = readSound(dir / "rec.wav");
    EXPECT_GT(rec.frames(), 4800u) << "a finished file with what came before serve went";
}

// A recording of a set length that the instance cuts short is kept, but it is not what was
// asked for: exit 1, saying how much came.
TEST_F(ControlServe, RecordCutShortByTheInstanceExitsOne) {
    startServe();
    startHost(2);
    ASSERT_EQ(statusWithInstance().status, 0);
    const Result r = run({"record", (dir / "rec.wav").string(), "--seconds", "10"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("the plug-in instance left after "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" s of the 10.00 s asked; kept them in "), std::string::npos) << r.err;
    const Sound rec = readSound(dir / "rec.wav");
    EXPECT_GT(rec.frames(), 0u);
    EXPECT_LT(rec.frames(), 2u * 48000u);
}

TEST_F(ControlServe, RecordNamesTheFileTypesThatHoldItsSamples) {
    const Result r = run({"record", (dir / "rec.ogg").string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("a recording keeps 32-bit float samples, which '" + (dir / "rec.ogg").string() +
                         "' cannot hold: name a file of a type that does ("),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("wav"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("--sample-format"), std::string::npos) << "record has no such option: " << r.err;
    EXPECT_FALSE(fs::exists(dir / "rec.ogg"));
}

// One client that asks without reading, or more clients than serve has descriptors for, never
// stops serve from serving the others or makes it spin.
TEST_F(ControlServe, ClientsCannotOverwhelmServe) {
    const pid_t serve = spawn({"/bin/sh", "-c", std::string("ulimit -n 40; exec ") + VELOTHRIX_BIN + " serve"},
                              dir / "serve.out", dir / "serve.err");
    background.push_back(serve);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(runtime / "velothrix" / "velothrix-control") && std::chrono::steady_clock::now() < deadline) {
        ::usleep(10000);
    }
    const std::string socketPath = (runtime / "velothrix" / "velothrix-control").string();
    auto connectRaw = [&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        return fd;
    };
    auto serveCpuTicks = [&] {
        std::istringstream in(slurp("/proc/" + std::to_string(serve) + "/stat"));
        std::string field;
        long ticks = 0;
        for (int i = 1; i <= 15 && in >> field; ++i) {
            if (i == 14 || i == 15) ticks += std::stol(field);
        }
        return ticks;
    };

    [[maybe_unused]] auto serveMemoryKb = [&] {
        std::istringstream in(slurp("/proc/" + std::to_string(serve) + "/status"));
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        }
        return 0L;
    };

    // Floods of status requests whose answers are never read: some 80 MB of answers, were they
    // all queued. Or, once serve has refused a request behind answers still unread, everything
    // sent after it, which serve once kept for ever. serve drops the client instead.
    struct Flood {
        const char* what;
        std::vector<std::uint8_t> refused;  // sent after the first requests
    };
    const Flood floods[] = {
        {"status requests", {}},
        {"after an unknown request", {0, 0, 0, 0, 'z'}},
        {"after a malformed length", {0xff, 0xff, 0xff, 0xff, 'Q'}},
    };
    std::vector<std::uint8_t> queries;
    for (int i = 0; i < 4096; ++i) queries.insert(queries.end(), {0, 0, 0, 0, 'Q'});
    for (const Flood& flood : floods) {
        SCOPED_TRACE(flood.what);
        const int flooder = connectRaw();
        // Answers of some MB, more than the socket holds: serve has some queued.
        std::vector<std::uint8_t> first = queries;
        first.insert(first.end(), flood.refused.begin(), flood.refused.end());
        ASSERT_EQ(::send(flooder, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
        bool dropped = false;
        std::size_t offset = 0;
        for (std::size_t sent = 0; sent < (std::size_t{256} << 20) && !dropped;) {
            pollfd p{flooder, POLLOUT, 0};
            if (::poll(&p, 1, 2000) != 1) break;
            const ssize_t n =
                ::send(flooder, queries.data() + offset, queries.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                dropped = errno != EAGAIN;
                continue;
            }
            sent += static_cast<std::size_t>(n);
            offset = (offset + static_cast<std::size_t>(n)) % queries.size();  // whole requests only
        }
        EXPECT_TRUE(dropped);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // A sanitizer's own bookkeeping (freed memory held in quarantine) would swamp the figure.
        EXPECT_LT(serveMemoryKb(), 64 * 1024) << "what serve holds for one client is bounded";
#endif
        ::close(flooder);
        EXPECT_EQ(run({"status"}).status, 0);
    }

    // Past the descriptor limit: new clients are refused, and serve waits instead of spinning.
    std::vector<int> held;
    for (int i = 0; i < 60; ++i) held.push_back(connectRaw());
    ::usleep(200000);
    const long before = serveCpuTicks();
    ::usleep(1000000);
    EXPECT_LT(serveCpuTicks() - before, 50) << "serve spun at its descriptor limit (ticks of 10 ms)";
    for (int fd : held) ::close(fd);
    Result r;
    const auto again = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        r = run({"status"});
    } while (r.status != 0 && std::chrono::steady_clock::now() < again && ::usleep(50000) == 0);
    EXPECT_EQ(r.status, 0) << "serve answers again once clients have gone";
    EXPECT_NE(slurp(dir / "serve.err").find("too many open files"), std::string::npos);
}

// A serve whose backlog of connections is full is there, only busy: `set` and `preset apply`
// wait for it instead of reporting that no serve runs, and one that stays busy is named so.
TEST_F(ControlServe, CommandsWaitForABusyServe) {
    const pid_t serve = startServe();
    const std::string socketPath = (runtime / "velothrix" / "velothrix-control").string();
    // A stopped serve accepts nothing: connections pile up until its backlog is full.
    auto fillBacklog = [&] {
        std::vector<int> held;
        for (int i = 0; i < 4096; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                EXPECT_EQ(errno, EAGAIN) << "a full backlog refuses with EAGAIN";
                ::close(fd);
                break;
            }
            held.push_back(fd);
        }
        return held;
    };
    ASSERT_EQ(::kill(serve, SIGSTOP), 0);
    std::vector<int> held = fillBacklog();
    const pid_t set = spawn({VELOTHRIX_BIN, "set", "--effect", "mute"}, dir / "set.out", dir / "set.err");
    const pid_t apply = spawn({VELOTHRIX_BIN, "preset", "apply", "robot"}, dir / "apply.out", dir / "apply.err");
    ::usleep(300000);
    int status = 0;
    EXPECT_EQ(::waitpid(set, &status, WNOHANG), 0) << "set gave up on a busy serve: " << slurp(dir / "set.err");
    ::kill(serve, SIGCONT);
    EXPECT_EQ(wait(set, 20), 0) << slurp(dir / "set.err");
    EXPECT_EQ(wait(apply, 20), 0) << slurp(dir / "apply.err");
    for (int fd : held) ::close(fd);

    ASSERT_EQ(::kill(serve, SIGSTOP), 0);
    held = fillBacklog();
    const Result r = run({"status"});
    ::kill(serve, SIGCONT);
    for (int fd : held) ::close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("`velothrix serve` is busy"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no `velothrix serve` is running"), std::string::npos) << r.err;
}

// A runtime folder that is not the user's alone blocks serve: serve and the commands that look
// for it say which folder it is and whose.
TEST_F(ControlServe, AnUnusableRuntimeFolderIsNamedWithItsOwner) {
    const fs::path folder = runtime / "velothrix";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string message;
        bool needsRoot;
    };
    const Case cases[] = {
        {"open to others",
         [&] {
             fs::create_directory(folder);
             fs::permissions(folder, static_cast<fs::perms>(0755));
         },
         folder.string() + " is open to others (mode 0755)", false},
        {"a link", [&] { fs::create_directory_symlink(dir, folder); }, folder.string() + " is a symbolic link of",
         false},
        {"another user's folder",
         [&] {
             fs::create_directory(folder);
             fs::permissions(folder, fs::perms::owner_all);
             ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
         },
         folder.string() + " belongs to 'nobody' (uid 65534), not to you", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;
        c.make();
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"status"}, {"set", "--effect", "mute"}, {"serve"}}) {
            SCOPED_TRACE(args[0]);
            const Result r = run(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
        std::error_code ignored;
        fs::remove(folder, ignored);
    }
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
