// The control page of velothrix.exe: `serve --ui` on Winsock with the rules of the Linux page,
// its commands and status stream against `set` and `status`, the presets under %APPDATA%, and
// `ui` and the editor's message opening it through the shell (a stand-in registered for .html).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "WindowContract.h"
#include "support/WindowsSupport.h"

namespace controltest {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int hangGuardMs = 20000;

// A variable of this process (its children inherit it) for the life of the object.
class ScopedVariable {
public:
    ScopedVariable(const wchar_t* variable, const std::wstring& value) : name(variable) {
        wchar_t old[32768];
        const DWORD n = GetEnvironmentVariableW(name, old, 32768);
        had = n > 0 && n < 32768;
        if (had) previous.assign(old, n);
        SetEnvironmentVariableW(name, value.c_str());
    }
    ~ScopedVariable() { SetEnvironmentVariableW(name, had ? previous.c_str() : nullptr); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const wchar_t* name;
    std::wstring previous;
    bool had = false;
};

// The shell opens .html files with the stand-in while the object lives. Wine reads file types
// from the machine's classes only, so they are changed there, and put back afterwards.
class ScopedHtmlOpener {
public:
    explicit ScopedHtmlOpener(const fs::path& program) {
        HKEY key = nullptr;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, typeKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
        wchar_t old[512];
        DWORD size = sizeof old;
        had = RegQueryValueExW(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(old), &size) == ERROR_SUCCESS;
        if (had) previous.assign(old, size / sizeof(wchar_t));
        setDefault(key, className);
        RegCloseKey(key);
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, commandKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
        setDefault(key, L"\"" + fs::absolute(program).wstring() + L"\" \"%1\"");
        RegCloseKey(key);
    }
    ~ScopedHtmlOpener() {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, classKey);
        if (had) {
            HKEY key = nullptr;
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, typeKey, 0, KEY_ALL_ACCESS, &key);
            RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(previous.data()),
                           static_cast<DWORD>(previous.size() * sizeof(wchar_t)));
            RegCloseKey(key);
        } else {
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, typeKey);
        }
    }
    ScopedHtmlOpener(const ScopedHtmlOpener&) = delete;
    ScopedHtmlOpener& operator=(const ScopedHtmlOpener&) = delete;

private:
    static void setDefault(HKEY key, const std::wstring& value) {
        RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
    static constexpr const wchar_t* typeKey = L"Software\\Classes\\.html";
    static constexpr const wchar_t* className = L"VelothrixTestOpener";
    static constexpr const wchar_t* classKey = L"Software\\Classes\\VelothrixTestOpener";
    static constexpr const wchar_t* commandKey = L"Software\\Classes\\VelothrixTestOpener\\shell\\open\\command";
    std::wstring previous;
    bool had = false;
};

struct WinsockSession {
    WinsockSession() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~WinsockSession() { WSACleanup(); }
};

// One connection to the page; reads wait within the hang guard.
class PageConnection {
public:
    explicit PageConnection(int port) {
        sock = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<u_short>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        EXPECT_TRUE(connected) << "cannot connect to the page: " << WSAGetLastError();
    }
    ~PageConnection() { ::closesocket(sock); }
    PageConnection(const PageConnection&) = delete;
    PageConnection& operator=(const PageConnection&) = delete;

    void send(const std::string& request) {
        EXPECT_EQ(::send(sock, request.data(), static_cast<int>(request.size()), 0), static_cast<int>(request.size()));
    }
    // Reads until what came holds `wanted` (or the peer closed, for an empty `wanted`).
    bool readUntil(const std::string& wanted) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(hangGuardMs);
        while (wanted.empty() || got.find(wanted) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            WSAPOLLFD p{sock, POLLRDNORM, 0};
            if (left <= 0 || WSAPoll(&p, 1, static_cast<int>(left)) != 1) return false;
            char buffer[4096];
            const int n = ::recv(sock, buffer, sizeof buffer, 0);
            if (n <= 0) return wanted.empty();
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    std::string got;

private:
    SOCKET sock = INVALID_SOCKET;
    bool connected = false;
};

struct Answer {
    int status = 0;
    std::string body;
};

class WindowsPage : public WindowsCliFixture {
protected:
    void SetUp() override {
        WindowsCliFixture::SetUp();
        fs::create_directories(dir / "sounds");
        serve = start(
            {"serve", "--ui", "--sounds", (dir / "sounds").string(), "--recordings", (dir / "recordings").string()},
            "serve");
        ASSERT_TRUE(serve->waitForOutput("velothrix: serving in")) << serve->out() << serve->err();
        const std::string out = serve->out();
        const std::string said = "control page at ";
        const auto at = out.find(said);
        ASSERT_NE(at, std::string::npos) << out;
        address = out.substr(at + said.size(), out.find('\n', at) - at - said.size());
        const std::string prefix = "http://127.0.0.1:";
        ASSERT_EQ(address.rfind(prefix, 0), 0u) << address;
        port = std::stoi(address.substr(prefix.size()));
        tokenPath = address.substr(address.find('/', prefix.size()));
        ASSERT_EQ(tokenPath.size(), 1 + 32 + 1u) << address;
    }
    void TearDown() override {
        if (serve) {
            if (HWND window = FindWindowW(L"VELOTHRIXVOICECHANGER", nullptr)) PostMessageW(window, WM_CLOSE, 0, 0);
            EXPECT_EQ(serve->finish(), 0) << serve->err();
            EXPECT_NE(serve->out().find("velothrix: stopped"), std::string::npos) << serve->out();
            // The opener holds a token that is dead now: it goes with serve.
            EXPECT_FALSE(fs::exists(opener())) << "the page opener outlived serve";
        }
        WindowsCliFixture::TearDown();
    }

    fs::path opener() const { return dir / "local" / "Velothrix" / "velothrix-page.html"; }

    // A request as written (Host and all); its status and body.
    Answer request(const std::string& text) {
        PageConnection c(port);
        c.send(text);
        c.readUntil("");
        Answer a;
        if (c.got.rfind("HTTP/1.1 ", 0) == 0) a.status = std::stoi(c.got.substr(9, 3));
        const auto body = c.got.find("\r\n\r\n");
        if (body != std::string::npos) a.body = c.got.substr(body + 4);
        return a;
    }
    std::string self() const { return "127.0.0.1:" + std::to_string(port); }
    std::string get(const std::string& path, const std::string& host) {
        return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    }
    std::string post(const std::string& path, const std::string& body, const std::string& headers) {
        return "POST " + path + " HTTP/1.1\r\nHost: " + self() + "\r\n" + headers +
               "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }
    std::string jsonFrom(const std::string& origin) {
        return "Origin: " + origin + "\r\nContent-Type: application/json\r\n";
    }

    bool statusShows(const std::string& line) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(hangGuardMs);
        while (Clock::now() < deadline) {
            if (run({"status"}).out.find(line) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The stand-in's notes, a line per opening: the file it was given, its command line.
    std::vector<std::string> openings() {
        std::vector<std::string> lines;
        std::istringstream in(slurp(dir / "opened.txt"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    bool openedTimes(std::size_t count) {
        for (int i = 0; i < 500 && openings().size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return openings().size() == count;
    }

    const WinsockSession winsock;
    const ScopedVariable roaming{L"APPDATA", (dir / "roaming").wstring()};
    const ScopedVariable local{L"LOCALAPPDATA", (dir / "local").wstring()};
    const ScopedVariable openerLog{L"VELOTHRIX_TEST_OPENER_LOG", (dir / "opened.txt").wstring()};
    const ScopedHtmlOpener htmlOpener{OPENER_STANDIN_BIN};
    std::unique_ptr<Child> serve;
    std::string address, tokenPath;
    int port = 0;
};

struct RefusalCase {
    const char* name;
    int expected;
};

// The page's rules as on Linux: the token in the path, this server's name in Host, this
// origin (or none, for a GET) in Origin, and JSON for a command.
TEST_F(WindowsPage, OnlyTheTokenHolderOfThisOriginIsServed) {
    const Answer page = request(get(tokenPath, self()));
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<html"), std::string::npos) << page.body.substr(0, 200);

    const std::string settings = tokenPath + "api/settings";
    const std::string mute = R"({"effect":"mute"})";
    const std::vector<std::pair<RefusalCase, std::string>> cases = {
        {{"no token", 403}, get("/", self())},
        {{"no token, API", 403}, post("/api/settings", mute, jsonFrom("http://" + self()))},
        {{"wrong token", 403}, get("/" + std::string(32, 'f') + "/", self())},
        {{"token prefix only", 403}, get(tokenPath.substr(0, 10), self())},
        {{"foreign Host", 403}, get(tokenPath, "attacker.example:" + std::to_string(port))},
        {{"foreign Origin", 403}, post(settings, mute, jsonFrom("http://attacker.example"))},
        {{"other local port", 403}, post(settings, mute, jsonFrom("http://127.0.0.1:1"))},
        {{"POST without Origin", 403}, post(settings, mute, "Content-Type: application/json\r\n")},
        {{"not JSON", 415}, post(settings, mute, "Origin: http://" + self() + "\r\nContent-Type: text/plain\r\n")},
        {{"out of range", 400}, post(settings, R"({"gate": 0.5})", jsonFrom("http://" + self()))},
        {{"too large", 413}, post(settings, std::string(65 * 1024, ' ') + mute, jsonFrom("http://" + self()))},
    };
    for (const auto& [c, text] : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(request(text).status, c.expected);
    }
    const Result status = run({"status"});
    EXPECT_EQ(status.out.find("effect       mute"), std::string::npos) << status.out;
    // Only on the loopback address.
    EXPECT_EQ(address.rfind("http://127.0.0.1:", 0), 0u);
}

// Connections that send nothing, more than the page serves and queues: the token holder's
// page takes the place of one of them at once, and `status` is answered too. The bound is the
// time a held connection may take to send its request (5 s), after which it would have made
// room by itself: a page that waited for that never took a place.
TEST_F(WindowsPage, HeldConnectionsStarveNeitherThePageNorServe) {
    std::vector<std::unique_ptr<PageConnection>> held;
    for (int i = 0; i < 60; ++i) held.push_back(std::make_unique<PageConnection>(port));
    const auto before = Clock::now();
    EXPECT_EQ(request(get(tokenPath, self())).status, 200);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before);
    EXPECT_LT(took.count(), 4500) << "the page waited for a held connection's request limit";
    EXPECT_EQ(run({"status"}).status, 0);
}

// A command as the page's script sends it, seen by `velothrix status`; a `velothrix set`, seen
// in the page's status stream.
TEST_F(WindowsPage, ThePageAndTheCommandLineSeeEachOthersChanges) {
    const Answer posted = request(
        post(tokenPath + "api/settings", R"({"effect":"pitch-up-4","bassDb":3})", jsonFrom("http://" + self())));
    EXPECT_EQ(posted.status, 200) << posted.body;
    EXPECT_TRUE(statusShows("effect       pitch-up-4"));
    EXPECT_TRUE(statusShows("bass         3 dB"));

    PageConnection stream(port);
    stream.send("GET " + tokenPath + "events HTTP/1.1\r\nHost: " + self() + "\r\n\r\n");
    ASSERT_TRUE(stream.readUntil(R"("effect":"pitch-up-4")")) << stream.got;
    const Result set = run({"set", "--effect", "half-wave-rectifier", "--treble", "-4.5"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_TRUE(stream.readUntil(R"("effect":"half-wave-rectifier")")) << stream.got;
    EXPECT_TRUE(stream.readUntil(R"("trebleDb":-4.5)")) << stream.got;
}

// Presets live in %APPDATA%\Velothrix\presets, whether the page or the command line saves them.
TEST_F(WindowsPage, PresetsAreKeptUnderAppData) {
    const fs::path presets = dir / "roaming" / "Velothrix" / "presets";
    ASSERT_EQ(run({"preset", "save", "from-cli", "--effect", "mute"}).status, 0);
    EXPECT_TRUE(fs::exists(presets / "from-cli.json"));
    ASSERT_EQ(run({"set", "--effect", "pitch-up-12"}).status, 0);
    const Answer saved =
        request(post(tokenPath + "api/preset/save", R"({"name":"from-page"})", jsonFrom("http://" + self())));
    EXPECT_EQ(saved.status, 200) << saved.body;
    EXPECT_NE(slurp(presets / "from-page.json").find(R"("effect": "pitch-up-12")"), std::string::npos);
    const Result list = run({"preset", "list"});
    EXPECT_NE(list.out.find("from-page"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("from-cli"), std::string::npos) << list.out;
    ASSERT_EQ(run({"preset", "apply", "from-cli"}).status, 0);
    EXPECT_TRUE(statusShows("effect       mute"));
}

// The file the browser is given admits this user and nobody else. Wine keeps no access list
// of a file's own but answers one made from its Unix mode, which names LocalSystem beside the
// owner (and Everyone, for a file anybody may read).
void expectOnlyThisUser(const fs::path& file) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(
        GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, &descriptor),
        static_cast<DWORD>(ERROR_SUCCESS));
    std::vector<unsigned char> user = thisUser();
    ASSERT_FALSE(user.empty());
    PSID self = sidOf(user);
    unsigned char systemSid[SECURITY_MAX_SID_SIZE];
    DWORD systemSize = sizeof systemSid;
    ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &systemSize));
    ASSERT_NE(dacl, nullptr) << "no access list admits everyone";
    bool admitsSelf = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &ace));
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        PSID sid = reinterpret_cast<PSID>(&allowed->SidStart);
        admitsSelf = admitsSelf || EqualSid(sid, self);
        char* text = nullptr;
        ConvertSidToStringSidA(sid, &text);
        EXPECT_TRUE(EqualSid(sid, self) || EqualSid(sid, systemSid)) << file << " admits " << text;
        LocalFree(text);
    }
    EXPECT_TRUE(admitsSelf);
    LocalFree(descriptor);
}

// A recording started in the page is this user's alone, its folder too (made by the page).
TEST_F(WindowsPage, ARecordingFromThePageIsThisUsersAlone) {
    Child host({TEST_HOST_BIN, VELOTHRIX_PLUGIN, "60"}, dir, "host");
    ASSERT_TRUE(statusShows("1 plug-in instance"));
    const Answer started = request(post(tokenPath + "api/record/start", "{}", jsonFrom("http://" + self())));
    ASSERT_EQ(started.status, 200) << started.body;
    PageConnection stream(port);
    stream.send("GET " + tokenPath + "events HTTP/1.1\r\nHost: " + self() + "\r\n\r\n");
    ASSERT_TRUE(stream.readUntil("\"active\":true")) << stream.got;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Answer stopped = request(post(tokenPath + "api/record/stop", "{}", jsonFrom("http://" + self())));
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    ASSERT_TRUE(stream.readUntil("recorded ")) << stream.got;

    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir / "recordings")) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), ".wav");
    EXPECT_GT(readSound(files[0]).frames(), 48000u / 5) << "the recording holds the instance's stream";
    expectOnlyThisUser(dir / "recordings");
    expectOnlyThisUser(files[0]);
}

// The editor's message (no page open) and `velothrix ui` each hand the browser the opener, a
// file in %LOCALAPPDATA%\Velothrix that leads on to the address; no command line holds the token.
TEST_F(WindowsPage, TheEditorsMessageAndUiOpenThePage) {
    HWND window = FindWindowW(L"VELOTHRIXVOICECHANGER", nullptr);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(PostMessageW(window, wire::window::editorMessage, wire::window::editorWParam,
                             static_cast<LPARAM>(wire::window::editorLParam)));
    ASSERT_TRUE(serve->waitForOutput("the plug-in's editor was opened: showing the control page")) << serve->out();
    ASSERT_TRUE(openedTimes(1));

    const Result ui = run({"ui"});
    EXPECT_EQ(ui.status, 0) << ui.err;
    ASSERT_TRUE(openedTimes(2));

    const std::string token = tokenPath.substr(1, 32);
    for (const std::string& line : openings()) {
        const std::string given = line.substr(0, line.find('\t'));
        EXPECT_TRUE(fs::equivalent(given, opener())) << given;
        EXPECT_EQ(line.find(token), std::string::npos) << "the token on a command line: " << line;
    }
    EXPECT_NE(slurp(opener()).find("window.location.replace(\"" + address + "\")"), std::string::npos)
        << slurp(opener());
    expectOnlyThisUser(opener());
    EXPECT_EQ(ui.out.find(token), std::string::npos) << ui.out;
    EXPECT_EQ(ui.err.find(token), std::string::npos) << ui.err;
}

}  // namespace
}  // namespace controltest
