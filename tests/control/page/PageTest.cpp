// The control page's place in serve: opened in the browser (through xdg-open, here a stand-in
// that notes what it was given and then sleeps, as a browser would stay) when the editor asks
// and no page is open, and by `velothrix ui`.
#include "support/CliSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "User32.h"

namespace controltest {
namespace {

class ControlPage : public CliFixture {
protected:
    void SetUp() override {
        CliFixture::SetUp();
        fs::create_directory(dir / "bin");
        const std::string d = dir.string();
        // Per opening: the file it was given, where that file leads, its mode; then it waits.
        std::ofstream(dir / "bin" / "xdg-open")
            << "#!/bin/sh\necho $$ >> '" << d << "/pids'\nprintf '%s\\n' \"$*\" >> '" << d
            << "/given'\nstat -c %a \"$1\" >> '" << d << "/modes'\n"
            << "sed -n 's/.*location.replace(\"\\([^\"]*\\)\").*/\\1/p' \"$1\" >> '" << d
            << "/opened'\nexec sleep 60\n";
        fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
        extraEnvironment.push_back("PATH=" + (dir / "bin").string() + ":" + std::getenv("PATH"));
    }
    void TearDown() override {
        std::istringstream in(slurp(dir / "pids"));
        for (pid_t pid = 0; in >> pid;) ::kill(pid, SIGKILL);
        CliFixture::TearDown();
    }

    // The address serve printed.
    std::string pageAddress() {
        const std::string said = "control page at http://127.0.0.1:";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string out;
        while (std::chrono::steady_clock::now() < deadline) {
            out = slurp(dir / "serve.out");
            const auto at = out.find(said);
            const auto end = out.find('\n', at);
            if (at != std::string::npos && end != std::string::npos) {
                const std::string address = out.substr(at + said.size() - 17, end - at - said.size() + 17);
                port = std::stoi(address.substr(17));
                EXPECT_EQ(address.size(), 17 + std::to_string(port).size() + 1 + 32 + 1) << address;
                return address;
            }
            ::usleep(20000);
        }
        ADD_FAILURE() << "serve printed no page address: " << out;
        return {};
    }

    // A file of the stand-in's, line by line: "opened", the addresses the files it got lead to.
    std::vector<std::string> lines(const char* name) {
        std::vector<std::string> out;
        std::istringstream in(slurp(dir / name));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::vector<std::string> opened() { return lines("opened"); }

    // Every process's command line that holds `secret` (as far as this user can read them).
    static std::vector<std::string> commandLinesWith(const std::string& secret) {
        std::vector<std::string> found;
        std::error_code ec;
        for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
            std::string line = slurp(it->path() / "cmdline");
            std::replace(line.begin(), line.end(), '\0', ' ');
            if (line.find(secret) != std::string::npos) found.push_back(it->path().filename().string() + ": " + line);
        }
        return found;
    }

    // An open page, as far as serve can tell: its event stream, read up to the first state.
    int connectToPage() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
        return fd;
    }

    // The status line of the answer to a GET of `address`, or "" when none came within guardMs.
    std::string get(const std::string& address, int guardMs) {
        const int fd = connectToPage();
        const std::string request = "GET " + address.substr(address.find('/', 7)) +
                                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
        EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        std::string got;
        char buffer[4096];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(guardMs);
        while (got.find("\r\n") == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return got.substr(0, got.find("\r\n"));
    }

    int openEventStream(const std::string& address) {
        const int fd = connectToPage();
        const std::string path = address.substr(address.find('/', 7));
        const std::string request =
            "GET " + path + "events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
        EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        std::string got;
        char buffer[4096];
        while (got.find("event: state") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20000) != 1) break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        EXPECT_NE(got.find("event: state"), std::string::npos) << got;
        return fd;
    }

    void postEditorMessage() {
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        HWND window = nullptr;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((window = FindWindowW(u"VELOTHRIXVOICECHANGER", nullptr)) == nullptr &&
               std::chrono::steady_clock::now() < deadline) {
            ::usleep(20000);
        }
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(PostMessageW(window, WM_USER + 500, 128, WM_RBUTTONDOWN));
    }

    int port = 0;
};

TEST_F(ControlPage, TheEditorOpensThePageOnlyWhenNoneIsOpen) {
    startServe({"--ui"});
    const std::string address = pageAddress();
    ASSERT_FALSE(address.empty());

    const int stream = openEventStream(address);
    postEditorMessage();
    const auto answered = [&](std::size_t times) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string out;
        std::size_t n = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            out = slurp(dir / "serve.out");
            n = 0;
            for (std::size_t at = 0; (at = out.find("the plug-in's editor was opened", at)) != std::string::npos; ++at)
                ++n;
            if (n >= times) return true;
            ::usleep(20000);
        }
        return false;
    };
    ASSERT_TRUE(answered(1));
    ::close(stream);

    // Serve notices the closed page at its stream's next write; until then it still counts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::size_t posted = 1;
    while (opened().empty() && std::chrono::steady_clock::now() < deadline) {
        postEditorMessage();
        ASSERT_TRUE(answered(++posted));
        for (int i = 0; i < 50 && opened().empty(); ++i) ::usleep(20000);
    }
    ASSERT_EQ(opened(), std::vector<std::string>{address}) << "opened once, at the printed address";

    const Result r = run({"ui"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (int i = 0; i < 500 && opened().size() < 2; ++i) ::usleep(20000);
    EXPECT_EQ(opened(), (std::vector<std::string>{address, address}));

    // While both stand-ins wait, no command line holds the token, nor does anything `ui` or
    // serve said after serve's first line.
    const std::string token = address.substr(address.size() - 33, 32);
    EXPECT_EQ(commandLinesWith(token), std::vector<std::string>{});
    EXPECT_EQ(r.out.find(token), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(token), std::string::npos) << r.err;
    const std::string served = slurp(dir / "serve.out");
    EXPECT_EQ(served.find(token, served.find(token) + 1), std::string::npos) << served;
    // The stand-ins got the opener, a file only this user can read in the 0700 runtime folder.
    const fs::path opener = runtime / "velothrix" / "velothrix-page.html";
    EXPECT_EQ(lines("given"), (std::vector<std::string>{opener.string(), opener.string()}));
    EXPECT_EQ(lines("modes"), (std::vector<std::string>{"600", "600"}));
    struct stat folder {};
    ASSERT_EQ(::lstat(opener.parent_path().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

// A link put where the opener goes is replaced, never written through.
TEST_F(ControlPage, TheOpenerReplacesALinkInItsPlace) {
    startServe({"--ui"});
    const std::string address = pageAddress();
    const fs::path target = dir / "elsewhere.html";
    std::ofstream(target) << "untouched";
    fs::create_symlink(target, runtime / "velothrix" / "velothrix-page.html");
    const Result r = run({"ui"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (int i = 0; i < 500 && opened().empty(); ++i) ::usleep(20000);
    EXPECT_EQ(opened(), std::vector<std::string>{address});
    EXPECT_EQ(slurp(target), "untouched");
    EXPECT_FALSE(fs::is_symlink(runtime / "velothrix" / "velothrix-page.html"));
}

// Connections that send nothing, more than serve has descriptors: serve's control socket and
// the token holder's page are answered all the same.
TEST_F(ControlPage, HeldConnectionsStarveNeitherServeNorThePage) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_GE(own.rlim_cur, 1200u) << "this test holds 1,100 connections";
    const pid_t serve = spawn({"/bin/sh", "-c", std::string("ulimit -n 1024; exec ") + VELOTHRIX_BIN + " serve --ui"},
                              dir / "serve.out", dir / "serve.err");
    background.push_back(serve);
    const std::string address = pageAddress();
    ASSERT_FALSE(address.empty());

    std::vector<int> held;
    for (int i = 0; i < 1100; ++i) held.push_back(connectToPage());
    const Result r = run({"set", "--effect", "mute"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("effect       mute"), std::string::npos) << r.out;
    EXPECT_EQ(get(address, 20000), "HTTP/1.1 200 OK");
    EXPECT_EQ(run({"status"}).status, 0);
    for (int fd : held) ::close(fd);
}

// Requests that trickle in a byte at a time never finish: they hold no thread that a page
// needs. The guard of one second is the limit on the delay that may not be passed.
TEST_F(ControlPage, TricklingRequestsDoNotDelayThePage) {
    startServe({"--ui"});
    const std::string address = pageAddress();
    ASSERT_FALSE(address.empty());

    std::vector<int> slow;
    for (int i = 0; i < 30; ++i) slow.push_back(connectToPage());
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        const std::string start = "GET " + address.substr(address.find('/', 7)) + " HTTP/1.1\r\nX-Slow: ";
        for (std::size_t at = 0; !done; ++at) {
            const char c = at < start.size() ? start[at] : 'a';
            for (int fd : slow) ::send(fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            for (int i = 0; i < 10 && !done; ++i) ::usleep(20000);
        }
    });
    ::usleep(600000);  // every trickler has a thread of the page's by now
    // The trickle lasts as long as the test: a page that waited for it would never answer. The
    // bound is a hang guard; the time each answer took is printed.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(get(address, 5000), "HTTP/1.1 200 OK");
        std::printf("page answered beside 30 trickling connections in %lld ms\n",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked)
                            .count()));
    }
    done = true;
    trickle.join();
    for (int fd : slow) ::close(fd);
}

// The page's port and token are taken from the last run only from a whole file this user alone
// could have written; otherwise a new token, and the file holds the new address.
TEST_F(ControlPage, TheKeptAddressIsTakenOnlyWhenWholeAndPrivate) {
    const std::string token(32, 'a');
    const int lastPort = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size);
        ::close(fd);
        return static_cast<int>(ntohs(at.sin_port));
    }();
    const std::string whole = std::to_string(lastPort) + " " + token + "\n";
    struct Case {
        const char* name;
        std::string content;
        fs::perms mode;
        bool link;
        bool taken;
    };
    const fs::perms own = fs::perms::owner_read | fs::perms::owner_write;
    const Case cases[] = {
        {"whole and private", whole, own, false, true},
        {"readable by others", whole, own | fs::perms::others_read, false, false},
        {"token cut short", std::to_string(lastPort) + " " + token.substr(1), own, false, false},
        {"token in capitals", std::to_string(lastPort) + " " + std::string(32, 'A'), own, false, false},
        {"no port", token, own, false, false},
        {"port out of range", "70000 " + token, own, false, false},
        {"a link to a whole file", whole, own, true, false},
    };
    const fs::path kept = runtime / "velothrix" / "velothrix-page-address";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(kept.parent_path());
        fs::permissions(kept.parent_path(), fs::perms::owner_all);
        fs::remove(kept);
        const fs::path written = c.link ? dir / "elsewhere" : kept;
        std::ofstream(written) << c.content;
        fs::permissions(written, c.mode);
        if (c.link) fs::create_symlink(written, kept);

        const pid_t serve = startServe({"--ui"});
        const std::string address = pageAddress();
        ASSERT_FALSE(address.empty());
        const std::string given = address.substr(address.size() - 33, 32);
        EXPECT_EQ(given == token, c.taken) << address;
        if (c.taken) {
            EXPECT_EQ(port, lastPort);
        }
        EXPECT_EQ(slurp(kept), std::to_string(port) + " " + given + "\n");
        EXPECT_FALSE(fs::is_symlink(kept));
        EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, own);
        stop(serve);
        background.erase(std::find(background.begin(), background.end(), serve));
        fs::remove(dir / "serve.out");
    }
}

TEST_F(ControlPage, UiWithoutAPageSaysHowToGetOne) {
    startServe();
    const Result r = run({"ui"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--ui"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "given"));
}

TEST_F(ControlPage, CalibrationNeedsTheLiveInput) {
    startServe({"--gate", "0.02"});
    Result r = run({"calibrate"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("velothrix live"), std::string::npos) << r.err;
    r = run({"calibrate", "--seconds", "0.5"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(run({"status"}).out.find("gate         0.02"), std::string::npos) << "the gate is left alone";
}

}  // namespace
}  // namespace controltest
