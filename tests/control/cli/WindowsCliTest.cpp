// velothrix.exe on the real Windows API: render through the x64 DLL, serve with its named
// pipes, its window and its control pipe, and what each refuses.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FrameKinds.h"
#include "Plugin.h"
#include "WindowContract.h"
#include "support/WindowsSupport.h"

namespace controltest {
namespace {

constexpr double toneHz = 220.0;
constexpr int rateHz = 48000;
const double fourSemitonesUp = toneHz * std::pow(2.0, 4.0 / 12.0);

std::string userSid() {
    std::vector<unsigned char> user = thisUser();
    if (user.empty()) return "";
    char* text = nullptr;
    ConvertSidToStringSidA(sidOf(user), &text);
    std::string sid = text != nullptr ? text : "";
    LocalFree(text);
    return sid;
}

std::string controlPipeName() { return R"(\\.\pipe\velothrix-control-)" + userSid(); }

bool pipeExists(const std::string& name) {
    return WaitNamedPipeA(name.c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND;
}

HWND serveWindow() { return FindWindowW(L"VELOTHRIXVOICECHANGER", nullptr); }

// ---- render ----------------------------------------------------------------------------

struct RenderCase {
    const char* name;
    std::vector<std::string> options;
    double ratio;    // output frequency over input frequency
    bool inputBack;  // the output is the input, sample for sample
    int channels = 1;
};

class WindowsRender : public WindowsCliFixture, public ::testing::WithParamInterface<RenderCase> {};

// Each channel has a tone of its own, so a channel rendered by another channel's instance shows.
TEST_P(WindowsRender, ToneThroughTheDll) {
    const RenderCase& c = GetParam();
    const auto frames = static_cast<std::size_t>(rateHz);
    Sound input{rateHz, c.channels, 0, std::vector<float>(frames * static_cast<std::size_t>(c.channels))};
    for (int ch = 0; ch < c.channels; ++ch) {
        const std::vector<float> tone = sine(toneHz * (1.0 + 0.1 * ch), 0.4, 1.0, rateHz);
        for (std::size_t i = 0; i < frames; ++i) input.samples[i * static_cast<std::size_t>(c.channels) + ch] = tone[i];
    }
    writeSound(dir / "tone.wav", input);
    std::vector<std::string> args{"render", (dir / "tone.wav").string(), (dir / "out.wav").string(), "-q"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Sound out = readSound(dir / "out.wav");
    ASSERT_EQ(out.channels, c.channels);
    ASSERT_EQ(out.frames(), input.frames());
    for (int ch = 0; ch < c.channels; ++ch) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        const std::vector<float> x = out.channel(ch);
        const double expected = toneHz * (1.0 + 0.1 * ch) * c.ratio;
        EXPECT_NEAR(frequencyHz(x, rateHz / 4, rateHz * 9 / 10, rateHz), expected, expected * 0.02);
        EXPECT_GT(rms(x, rateHz / 4, rateHz * 9 / 10), 0.1);
    }
    if (c.inputBack) {
        float worst = 0.0f;
        for (std::size_t i = 0; i < out.samples.size(); ++i)
            worst = std::max(worst, std::fabs(out.samples[i] - input.samples[i]));
        EXPECT_LT(worst, 1e-6f);
    }
}

const double fourUp = std::pow(2.0, 4.0 / 12.0);

INSTANTIATE_TEST_SUITE_P(Effects, WindowsRender,
                         ::testing::Values(RenderCase{"pitch_up_4", {"--effect", "pitch-up-4"}, fourUp, false},
                                           RenderCase{"bypassed", {"--effect", "pitch-up-4", "--bypass"}, 1.0, true},
                                           RenderCase{"no_effect", {"--effect", "none"}, 1.0, false},
                                           // Every instance connects at once and finds an instance
                                           // of each pipe waiting.
                                           RenderCase{"eight_channels", {"--effect", "pitch-up-4"}, fourUp, false, 8}),
                         [](const auto& test) { return std::string(test.param.name); });

// The compressed types the Linux build reads and writes, through the codec libraries linked
// into velothrix.exe: the test writes the input (its own libsndfile has the same codecs), the
// program renders it into the output's type.
struct FileTypeCase {
    const char* name;
    const char* input;
    int inputFormat;
    const char* output;
    int outputType;
};

class WindowsFileTypes : public WindowsCliFixture, public ::testing::WithParamInterface<FileTypeCase> {};

TEST_P(WindowsFileTypes, RenderReadsAndWritesTheType) {
    const FileTypeCase& c = GetParam();
    Sound input = mono(sine(toneHz, 0.4, 1.0, rateHz), rateHz);
    input.format = c.inputFormat;
    writeSound(dir / c.input, input);
    ASSERT_EQ(readSound(dir / c.input).format & SF_FORMAT_TYPEMASK, c.inputFormat & SF_FORMAT_TYPEMASK);
    const Result r =
        run({"render", (dir / c.input).string(), (dir / c.output).string(), "-q", "--effect", "pitch-up-4"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Sound out = readSound(dir / c.output);
    EXPECT_EQ(out.format & SF_FORMAT_TYPEMASK, c.outputType);
    ASSERT_EQ(out.rateHz, rateHz);
    // A lossy coder's delay and padding move the ends a little; the middle carries the tone.
    ASSERT_GT(out.frames(), input.frames() * 9 / 10);
    EXPECT_NEAR(frequencyHz(out.samples, rateHz / 4, rateHz * 8 / 10, rateHz), fourSemitonesUp, fourSemitonesUp * 0.02);
    EXPECT_GT(rms(out.samples, rateHz / 4, rateHz * 8 / 10), 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, WindowsFileTypes,
    ::testing::Values(
        FileTypeCase{"flac_to_flac", "tone.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, "out.flac", SF_FORMAT_FLAC},
        FileTypeCase{"mp3_to_wav", "tone.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, "out.wav", SF_FORMAT_WAV},
        FileTypeCase{"wav_to_mp3", "tone.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "out.mp3", SF_FORMAT_MPEG},
        FileTypeCase{"vorbis_to_opus", "tone.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, "out.opus", SF_FORMAT_OGG}),
    [](const auto& test) { return std::string(test.param.name); });

// Sound files pass the standard streams byte for byte: the runtime's text mode would add a CR
// before every LF byte of the output and end the input at its first Ctrl-Z byte.
TEST_F(WindowsCliFixture, RenderThroughTheStandardStreams) {
    const Sound input = mono(sine(toneHz, 0.4, 1.0, rateHz), rateHz);
    writeSound(dir / "tone.wav", input);
    fs::path output;
    const Result r =
        run({"render", "-", "-", "-q", "--type", "wav", "--effect", "pitch-up-4"}, 120000, dir / "tone.wav", &output);
    ASSERT_EQ(r.status, 0) << r.err;
    const Sound out = readSound(output);
    ASSERT_EQ(out.frames(), input.frames());
    EXPECT_NEAR(frequencyHz(out.samples, rateHz / 4, rateHz * 9 / 10, rateHz), fourSemitonesUp, fourSemitonesUp * 0.02);
}

// ---- the command line ----------------------------------------------------------------------

// --help lists what the Windows program can do, and no option of the Linux audio servers.
TEST_F(WindowsCliFixture, HelpListsOnlyTheCommandsThatWork) {
    const Result help = run({"--help"});
    ASSERT_EQ(help.status, 0) << help.err;
    const auto listed = [&](const std::string& text, const std::string& entry) {
        return text.find("\n  " + entry + " ") != std::string::npos;
    };
    // No command's help speaks of what only Linux has: its audio servers, its folders, the
    // companion program the Windows build does not need.
    for (const char* command : {"render", "serve", "live", "set", "status", "inject", "record", "effects", "calibrate",
                                "devices", "ui", "preset"}) {
        EXPECT_TRUE(listed(help.out, command)) << command << " missing from\n" << help.out;
        const Result own = run({command, "--help"});
        ASSERT_EQ(own.status, 0) << command << ": " << own.err;
        for (const char* word : {"PipeWire", "pipewire", "JACK", "jack", "XDG_", "~/", "velothrix-live", "/run/"}) {
            EXPECT_EQ(own.out.find(word), std::string::npos) << command << " --help names " << word << ":\n" << own.out;
        }
    }
    // The control page works here, with its folders where Windows keeps a user's data; JACK's
    // options are Linux's.
    const Result serveHelp = run({"serve", "--help"});
    ASSERT_EQ(serveHelp.status, 0) << serveHelp.err;
    for (const char* option : {"--ui", "--sounds", "--recordings", "%LOCALAPPDATA%\\Velothrix\\sounds"}) {
        EXPECT_NE(serveHelp.out.find(option), std::string::npos) << option << " missing from\n" << serveHelp.out;
    }
    const Result liveHelp = run({"live", "--help"});
    ASSERT_EQ(liveHelp.status, 0) << liveHelp.err;
    for (const char* option : {"--connect-input", "--remove-microphone"}) {
        EXPECT_EQ(liveHelp.out.find(option), std::string::npos) << option << " listed in\n" << liveHelp.out;
    }
}

// ---- start at login ----------------------------------------------------------------------

// The user's Run value, as Windows reads it at login; empty when there is none.
std::wstring loginValue() {
    DWORD bytes = 0;
    const wchar_t* key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    if (RegGetValueW(HKEY_CURRENT_USER, key, L"Velothrix live", RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
        ERROR_SUCCESS)
        return {};
    std::wstring value(bytes / sizeof(wchar_t), L'\0');
    RegGetValueW(HKEY_CURRENT_USER, key, L"Velothrix live", RRF_RT_REG_SZ, nullptr, value.data(), &bytes);
    value.resize(wcslen(value.c_str()));
    return value;
}

std::vector<std::wstring> splitCommandLine(const std::wstring& line) {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::wstring> args(argv, argv + count);
    LocalFree(argv);
    return args;
}

// --install-service writes a Run value that starts this program, from a folder with a space in
// its name, as `live --resume` with the options file's options; --remove-service removes it.
TEST_F(WindowsCliFixture, StartAtLoginIsTheUsersRunValue) {
    ASSERT_TRUE(loginValue().empty()) << "a login entry from before the test";
    // The programs' folder for a user's data, here for the test alone; the prefix's own again after.
    struct Restore {
        std::wstring appData;
        ~Restore() {
            SetEnvironmentVariableW(L"APPDATA", appData.empty() ? nullptr : appData.c_str());
            RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                               L"Velothrix live");
        }
    } restore{_wgetenv(L"APPDATA") != nullptr ? _wgetenv(L"APPDATA") : L""};
    ASSERT_TRUE(SetEnvironmentVariableW(L"APPDATA", (dir / "Roaming Data").wstring().c_str()));
    const fs::path program = dir / "Program Files" / "velothrix.exe";
    fs::create_directories(program.parent_path());
    fs::copy_file(VELOTHRIX_BIN, program);
    const auto velothrix = [&](const std::string& option) {
        Child child({program.string(), "live", option}, dir, "login" + std::to_string(++runs));
        Result r;
        r.status = child.finish(60000);
        r.out = child.out();
        r.err = child.err();
        return r;
    };

    struct Case {
        const char* options;  // the options file, or nullptr for none yet
        std::vector<std::wstring> after;
    };
    for (const Case& c :
         {Case{nullptr, {L"live", L"--resume"}},
          Case{"# hear myself\r\n  --monitor --monitor-gain -6\r\n\r\n--output \"CABLE Input\"\n",
               {L"live", L"--resume", L"--monitor", L"--monitor-gain", L"-6", L"--output", L"CABLE Input"}}}) {
        SCOPED_TRACE(c.options != nullptr ? c.options : "(no file)");
        const fs::path options = dir / "Roaming Data" / "Velothrix" / "live-options.txt";
        if (c.options != nullptr) {
            std::ofstream(options, std::ios::binary) << c.options;
        }
        const Result installed = velothrix("--install-service");
        ASSERT_EQ(installed.status, 0) << installed.err;
        EXPECT_TRUE(fs::exists(options)) << "no options file to edit";
        const std::vector<std::wstring> args = splitCommandLine(loginValue());
        ASSERT_EQ(args.size(), c.after.size() + 1) << fs::path(loginValue()).string();
        EXPECT_TRUE(fs::equivalent(args[0], program)) << fs::path(args[0]).string();
        EXPECT_EQ(std::vector<std::wstring>(args.begin() + 1, args.end()), c.after);
    }

    const Result removed = velothrix("--remove-service");
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_TRUE(loginValue().empty()) << "the login entry is still there";
    const Result again = velothrix("--remove-service");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("not started at login"), std::string::npos) << again.out;
}

// ---- serve -------------------------------------------------------------------------------

// A running `serve`; every test ends it as taskkill does, by closing its window, and checks
// that nothing is left. (Ctrl-C and Ctrl-Break need a console, which the tests do not have.)
class WindowsServe : public WindowsCliFixture {
protected:
    void SetUp() override {
        WindowsCliFixture::SetUp();
        ASSERT_FALSE(pipeExists(wire::readPipeName)) << "another control application runs";
        serve = start({"serve"}, "serve");
        ASSERT_TRUE(serve->waitForOutput("velothrix: serving in")) << serve->out() << serve->err();
    }
    void TearDown() override {
        if (serve) {
            if (HWND window = serveWindow()) PostMessageW(window, WM_CLOSE, 0, 0);
            const int status = serve->finish();
            EXPECT_EQ(status, 0) << serve->err();
            EXPECT_NE(serve->out().find("velothrix: stopped"), std::string::npos) << serve->out();
            EXPECT_EQ(serveWindow(), nullptr);
            for (const std::string& name :
                 {std::string(wire::readPipeName), std::string(wire::writePipeName), controlPipeName()}) {
                EXPECT_FALSE(pipeExists(name)) << name << " outlived serve";
            }
        }
        WindowsCliFixture::TearDown();
    }

    // True once `status` lists one plug-in instance.
    bool waitForInstance() {
        for (int tries = 0; tries < 50; ++tries) {
            if (run({"status"}).out.find("1 plug-in instance") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    std::unique_ptr<Child> serve;
};

// The loudest and the lowest output sample of a tenth of a second.
struct Tenth {
    float loudest = 0.0f;
    float lowest = 0.0f;
};

// The plug-in hosted in this process on a thread of its own, in real time: a 0.5 tone in,
// each tenth of a second's output kept as its loudest and lowest sample.
class RealtimeHost {
public:
    RealtimeHost() : module(VELOTHRIX_PLUGIN), plugin(module) {
        plugin.open();
        plugin.setSampleRate(static_cast<float>(rateHz));
        plugin.setBlockSize(block);
        plugin.resume();
        player = std::thread([this] { play(); });
    }
    ~RealtimeHost() {
        stopping = true;
        player.join();
        plugin.close();
    }
    std::vector<Tenth> played() {
        std::lock_guard<std::mutex> hold(lock);
        return tenths;
    }
    // The instance announces itself before it reads its settings: being listed is not having
    // them. Waits, within a hang guard, until the last tenth played was made with them.
    bool lastTenth(const std::function<bool(const Tenth&)>& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::vector<Tenth> now = played();
            if (!now.empty() && wanted(now.back())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    static constexpr int block = 480;
    void play() {
        const std::vector<float> tone = sine(toneHz, 0.5, 1.0, rateHz);
        std::vector<float> out(block);
        Tenth tenth;
        auto next = std::chrono::steady_clock::now();
        for (std::size_t n = 0; !stopping; ++n) {
            const std::size_t at = (n * block) % (tone.size() - block);
            plugin.processMono(std::span<const float>(tone.data() + at, block), out);
            for (float v : out) {
                tenth.loudest = std::max(tenth.loudest, std::fabs(v));
                tenth.lowest = std::min(tenth.lowest, v);
            }
            if (n % 10 == 9) {
                std::lock_guard<std::mutex> hold(lock);
                tenths.push_back(tenth);
                tenth = Tenth{};
            }
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    }
    host::Module module;
    host::Plugin plugin;
    std::atomic<bool> stopping{false};
    std::mutex lock;
    std::vector<Tenth> tenths;
    std::thread player;
};

TEST_F(WindowsServe, SetReachesAHostedInstanceAndStatusListsIt) {
    host::Module module(VELOTHRIX_PLUGIN);
    host::Plugin plugin(module);
    plugin.open();
    plugin.setSampleRate(static_cast<float>(rateHz));
    plugin.setBlockSize(480);
    plugin.resume();

    ASSERT_TRUE(waitForInstance());
    const Result status = run({"status"});
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("1 plug-in instance"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("48000 Hz"), std::string::npos) << status.out;

    // Each change as a user makes it, and the pitch the hosted instance then plays: a custom
    // pitch's bits and a preset once never got through a 32-bit bound here.
    const struct {
        std::vector<std::string> command;
        double semitones;
    } cases[] = {
        {{"set", "--effect", "pitch-up-4"}, 4.0},
        {{"set", "--effect", "custom-pitch", "--pitch", "5"}, 5.0},
        {{"preset", "apply", "deep-voice"}, -5.0},
    };
    const std::vector<float> tone = sine(toneHz, 0.4, 0.5, rateHz);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command[0] + " " + c.command.back());
        const Result changed = run(c.command);
        ASSERT_EQ(changed.status, 0) << changed.err;
        const double wanted = toneHz * std::pow(2.0, c.semitones / 12.0);
        // The link thread applies the settings on its own time: play until the tone comes out
        // shifted, within a hang guard (a count of rounds would be over before a loaded link reads).
        double heard = 0.0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::fabs(heard - wanted) > wanted * 0.02 && std::chrono::steady_clock::now() < deadline) {
            std::vector<float> out(tone.size());
            for (std::size_t at = 0; at < tone.size(); at += 480) {
                plugin.processMono(std::span<const float>(tone.data() + at, 480),
                                   std::span<float>(out.data() + at, 480));
            }
            heard = frequencyHz(out, out.size() / 2, out.size(), rateHz);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_NEAR(heard, wanted, wanted * 0.02);
    }
    plugin.close();
}

TEST_F(WindowsServe, RecordWritesWhatTheInstanceStreams) {
    ASSERT_EQ(run({"set", "--effect", "half-wave-rectifier"}).status, 0);
    RealtimeHost instance;
    ASSERT_TRUE(waitForInstance());
    ASSERT_TRUE(instance.lastTenth([](const Tenth& t) { return t.lowest >= 0.0f; })) << "not rectified";
    const Result r = run({"record", (dir / "rec.wav").string(), "--seconds", "0.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Sound rec = readSound(dir / "rec.wav");
    EXPECT_EQ(rec.rateHz, rateHz);
    ASSERT_EQ(rec.frames(), 24000u);
    EXPECT_GE(*std::min_element(rec.samples.begin(), rec.samples.end()), 0.0f) << "rectified: nothing below zero";
    EXPECT_NEAR(peak(rec.samples), 0.5, 0.01);
}

TEST_F(WindowsServe, InjectReachesTheInstance) {
    ASSERT_EQ(run({"set", "--effect", "mute"}).status, 0);
    RealtimeHost instance;
    ASSERT_TRUE(waitForInstance());
    ASSERT_TRUE(instance.lastTenth([](const Tenth& t) { return t.loudest == 0.0f; })) << "not muted";
    writeSound(dir / "tone.wav", mono(sine(1000.0, 0.8, 1.0, rateHz), rateHz));
    const std::size_t before = instance.played().size();
    const Result r = run({"inject", (dir / "tone.wav").string(), "--gain", "0.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Tenth> tenths = instance.played();
    ASSERT_GT(tenths.size(), before);
    // Muted voice, the tone mixed after the effect at half gain.
    const auto loudest = std::max_element(tenths.begin() + static_cast<std::ptrdiff_t>(before), tenths.end(),
                                          [](const Tenth& a, const Tenth& b) { return a.loudest < b.loudest; });
    EXPECT_NEAR(loudest->loudest, 0.4, 0.02);
}

TEST_F(WindowsServe, TheEditorsMessageReachesTheWindow) {
    HWND window = serveWindow();
    ASSERT_NE(window, nullptr);
    // Another message of the application range is not the editor's and is ignored.
    ASSERT_TRUE(PostMessageW(window, WM_USER + 1, wire::window::editorWParam, wire::window::editorLParam));
    ASSERT_TRUE(PostMessageW(window, wire::window::editorMessage, wire::window::editorWParam,
                             static_cast<LPARAM>(wire::window::editorLParam)));
    ASSERT_TRUE(serve->waitForOutput("the plug-in's editor was opened")) << serve->out();
    const std::string out = serve->out();
    EXPECT_EQ(out.find("the plug-in's editor was opened"), out.rfind("the plug-in's editor was opened"));
    EXPECT_EQ(out.find("asked to come forward"), std::string::npos) << out;
}

TEST_F(WindowsServe, ASecondServeAndARenderAreRefused) {
    const Result second = run({"serve"});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("another `velothrix serve` is running"), std::string::npos) << second.err;

    writeSound(dir / "tone.wav", mono(sine(toneHz, 0.4, 0.2, rateHz), rateHz));
    const Result render = run({"render", (dir / "tone.wav").string(), (dir / "out.wav").string()});
    EXPECT_EQ(render.status, 1);
    EXPECT_NE(render.err.find("render serves the plug-in's pipes itself"), std::string::npos) << render.err;
    EXPECT_FALSE(fs::exists(dir / "out.wav"));
    // The first one still serves.
    EXPECT_EQ(run({"status"}).status, 0);
}

// Every pipe serve makes admits this user and nobody else: the owner is this user, and the
// one entry of the access list is this user's.
TEST_F(WindowsServe, EveryPipeIsThisUsersAlone) {
    std::vector<unsigned char> user = thisUser();
    ASSERT_FALSE(user.empty());
    PSID self = sidOf(user);

    for (const std::string& name :
         {std::string(wire::readPipeName), std::string(wire::writePipeName), controlPipeName()}) {
        SCOPED_TRACE(name);
        HANDLE pipe = CreateFileA(name.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << "this user is refused: error " << GetLastError();
        PSID owner = nullptr;
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_EQ(GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                  &owner, nullptr, &dacl, nullptr, &descriptor),
                  static_cast<DWORD>(ERROR_SUCCESS));
        ASSERT_NE(owner, nullptr);
        EXPECT_TRUE(EqualSid(owner, self));
        ASSERT_NE(dacl, nullptr) << "no access list admits everyone";
        ASSERT_EQ(dacl->AceCount, 1);
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, 0, &ace));
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_TRUE(EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), self));
        LocalFree(descriptor);
        CloseHandle(pipe);
    }
}

}  // namespace
}  // namespace controltest
