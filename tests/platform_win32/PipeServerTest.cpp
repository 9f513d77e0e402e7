/*
 * Runs win32::PipeServer and win32::PipeConnection over Unix sockets, where a pipe name becomes a
 * socket file in a private folder below XDG_RUNTIME_DIR. The fixture points that variable at a
 * fresh temporary folder before each test, so the server, the CreateFileA client and the path
 * checks meet in one place. The tests look at the permissions of folder and socket, at what listen
 * does with something already lying at the path, and at how blocked calls end on a stop, a time
 * limit or a departing client. The last one calls win32::local::acceptPeer directly on a listener
 * it builds itself.
 */
#include "Support.h"

#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "UnixSocket.h"

namespace {

using testsupport::msSince;
using testsupport::pipeName;
using testsupport::RuntimeDirTest;

using Win32PipeServer = RuntimeDirTest;

// Uses lstat, so a symbolic link would be reported as itself and not as its target. A failed
// lookup gives 0, which no existing file has because its type bits are set; the tests read 0 as
// "nothing there".
mode_t modeOf(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

TEST_F(Win32PipeServer, CreatesAPrivateFolder) {
    ::umask(0);  // the folder must not depend on the caller's mask
    win32::PipeServer server;
    listen(server);
    ::umask(022);
    EXPECT_TRUE(S_ISDIR(modeOf(dir)));
    EXPECT_EQ(modeOf(dir) & 0777, 0700u);
    EXPECT_EQ(server.path(), dir + "/velothrixtest");
    EXPECT_TRUE(S_ISSOCK(modeOf(server.path())));
    // A missing file would pass here too, since 0 & 077 is 0; the S_ISSOCK check before it rules
    // that out.
    EXPECT_EQ(modeOf(server.path()) & 077, 0u);
    server.close();
    EXPECT_EQ(modeOf(dir + "/velothrixtest"), 0u) << "socket file left behind";
}

TEST_F(Win32PipeServer, RefusesFolderOpenToOthers) {
    makeDir(0777);
    win32::PipeServer server;
    DWORD error = 0;
    EXPECT_FALSE(server.listen(pipeName, error));
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);
    // The folder is still open to others here, yet the error is now the one for the name, so a
    // malformed name takes precedence over the state of the folder.
    EXPECT_FALSE(server.listen("velothrixtest", error)) << "a bare name is not a pipe name";
    EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
}

TEST_F(Win32PipeServer, WhatAlreadyLiesAtTheSocketPath) {
    std::string const path = dir + "/velothrixtest";
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas below cannot capture; the path and the other
        // server reach them as arguments.
        void (*prepare)(const std::string& path, win32::PipeServer& other);
        DWORD expected;
    };
    const Case cases[] = {
        {"stale socket file is replaced",
         [](const std::string& p, win32::PipeServer&) {
             int const fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // Copying at most one byte less than the array keeps the last byte at the zero set by
             // address{}, so the path stays terminated.
             p.copy(address.sun_path, sizeof address.sun_path - 1);
             // bind creates the socket file and closing the descriptor does not remove it, which
             // leaves a file that nobody listens on.
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             ::close(fd);
         },
         ERROR_SUCCESS},
        {"a live server is kept",
         [](const std::string&, win32::PipeServer& other) {
             DWORD error = 0;
             ASSERT_TRUE(other.listen(pipeName, error));
         },
         ERROR_ALREADY_EXISTS},
        {"a regular file is kept", [](const std::string& p, win32::PipeServer&) { std::ofstream(p) << "keep"; },
         ERROR_ACCESS_DENIED},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir);
        makeDir(0700);
        // Declared outside prepare so that the live server still listens while the second one
        // tries and while the client connects below.
        win32::PipeServer other;
        c.prepare(path, other);
        win32::PipeServer server;
        // An arbitrary start value: the success case then shows that listen writes ERROR_SUCCESS
        // itself rather than leaving the variable alone.
        DWORD error = 12345;
        bool const listening = server.listen(pipeName, error);
        EXPECT_EQ(listening, c.expected == ERROR_SUCCESS);
        EXPECT_EQ(error, c.expected);
        if (c.expected == ERROR_ALREADY_EXISTS) {
            HANDLE const pipe = open();
            EXPECT_NE(pipe, INVALID_HANDLE_VALUE) << "the first server lost its socket";
            CloseHandle(pipe);
        }
        if (c.expected == ERROR_ACCESS_DENIED) {
            std::string content;
            std::ifstream(path) >> content;
            EXPECT_EQ(content, "keep");
        }
    }
}

TEST_F(Win32PipeServer, StopReleasesAcceptAndConnections) {
    win32::PipeServer server;
    listen(server);
    HANDLE const pipe = open(GENERIC_READ);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    win32::PipeConnection connection;
    ASSERT_EQ(server.accept(connection, 20000), win32::Io::ok);
    // One connection accepted; the next accept and a read on the first both block.
    std::promise<void> started;
    // Both results start as ok, so a call that never stored its outcome would fail the checks for
    // cancelled.
    win32::Io acceptResult = win32::Io::ok;
    win32::Io readResult = win32::Io::ok;
    std::thread acceptor([&] {
        win32::PipeConnection next;
        started.set_value();
        acceptResult = server.accept(next, -1);
    });
    std::thread reader([&] {
        char buffer[16];
        std::size_t got = 0;
        readResult = connection.readSome(buffer, sizeof buffer, got, -1);
    });
    started.get_future().wait();
    // The promise only tells that the acceptor is about to call accept, and the reader gives no
    // signal, so this pause lets both reach their wait.
    Sleep(20);
    auto const start = std::chrono::steady_clock::now();
    // Both calls wait without a limit (-1), so only this stop can end them; otherwise the joins
    // would hang.
    server.stop();
    acceptor.join();
    reader.join();
    EXPECT_LT(msSince(start), 1000.0);
    EXPECT_EQ(acceptResult, win32::Io::cancelled);
    EXPECT_EQ(readResult, win32::Io::cancelled);
    // The cancellation lasts: a write started after the stop is refused as well, although one byte
    // would hardly block.
    EXPECT_EQ(connection.writeAll("x", 1, 1000), win32::Io::cancelled);
    CloseHandle(pipe);
}

TEST_F(Win32PipeServer, ReadsWithTimeOutAndSeesTheClientLeave) {
    win32::PipeServer server;
    listen(server);
    win32::PipeConnection connection;
    EXPECT_EQ(server.accept(connection, 30), win32::Io::timedOut);
    HANDLE const pipe = open(GENERIC_WRITE);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    ASSERT_EQ(server.accept(connection, 20000), win32::Io::ok);
    char buffer[8];
    std::size_t got = 0;
    // Running out of time does not end the connection; the same object receives "hello" just
    // below.
    EXPECT_EQ(connection.readSome(buffer, sizeof buffer, got, 30), win32::Io::timedOut);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(pipe, "hello", 5, &written, nullptr));
    EXPECT_EQ(connection.readSome(buffer, sizeof buffer, got, 20000), win32::Io::ok);
    EXPECT_EQ(std::string(buffer, got), "hello");
    CloseHandle(pipe);
    EXPECT_EQ(connection.readSome(buffer, sizeof buffer, got, 20000), win32::Io::closed);
}

// The folder keeps other users out; the accept check is the second line, exercised here on
// a socket in a folder anyone may enter.
TEST_F(Win32PipeServer, AcceptDropsPeersOfOtherUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    std::string const open = base + "/open";
    ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
    // mkdir reduces its mode by the caller's mask, so chmod sets the full 0777. The base folder
    // needs 0755 next because mkdtemp made it 0700, which the other user could not pass through.
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    std::string const path = open + "/s";
    int const listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
    ASSERT_EQ(::listen(listener, 8), 0);

    // Carries one byte from child to parent once the child has connected, so that acceptPeer runs
    // with that peer already in the queue.
    int connected[2];
    ASSERT_EQ(::pipe(connected), 0);
    pid_t const child = ::fork();
    if (child == 0) {
        ::close(connected[0]);
        int const s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // The user changes before connect because Linux records a peer's credentials at that
        // moment. Each failing step has its own exit code, 2 to 5, and _exit keeps the child from
        // running the test program's exit handlers.
        if (::setuid(65534) != 0) ::_exit(2);
        if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
        char byte = 1;
        if (::write(connected[1], &byte, 1) != 1) ::_exit(4);
        // Dropped by the server: the connection ends without data.
        ::_exit(::read(s, &byte, 1) == 0 ? 0 : 5);
    }
    ::close(connected[1]);
    char byte = 0;
    // The parent has closed its own write end, so a child that fails early gives 0 here instead of
    // a hang.
    EXPECT_EQ(::read(connected[0], &byte, 1), 1) << "the other user could not connect";
    ::close(connected[0]);
    int fd = -1;
    // The foreign peer was waiting, yet the result is a timeout: it is dropped and the wait goes
    // on to its 300 ms limit.
    EXPECT_EQ(win32::local::acceptPeer(listener, -1, 300, fd), win32::local::Wait::timedOut);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

    int const own = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(own, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The same listener still takes a peer of the process's own user after dropping the other one.
    EXPECT_EQ(win32::local::acceptPeer(listener, -1, 20000, fd), win32::local::Wait::ready);
    EXPECT_GE(fd, 0);
    ::close(fd);
    ::close(own);
    ::close(listener);
}

}  // namespace
