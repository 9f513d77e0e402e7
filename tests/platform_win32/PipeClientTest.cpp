/*
 * Exercises the client half of a Win32-style pipe API that sits on Unix domain sockets, checking
 * the returned handle, the byte counts and the GetLastError code of its calls. The fixture
 * supplies a private runtime folder; the pipe name stands for the socket file velothrixtest inside
 * it, so tests provoke failures by altering that folder or file with plain POSIX calls. A typical
 * test listens, opens a client handle, accepts the server end and then moves bytes or breaks
 * something. An open succeeds as soon as the kernel queues the connection, so one thread can open
 * first and accept afterwards. Long time-outs of 20000 ms only bound a failing run.
 */
#include "Support.h"

#include "PipeOwner.h"

#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using testsupport::boundSocket;
using testsupport::msSince;
using testsupport::pipeName;
using testsupport::RuntimeDirTest;

// Serves as both user and group id; it has to differ from the user running the tests, which is
// root wherever it is used.
constexpr uid_t nobody = 65534;

// Listens on DIR/velothrixtest from a child process running as another user.
class ForeignListener {
public:
    // Binds in the parent and listens in the child, then blocks until the child reports. The
    // parent must do the bind because the folder has mode 0700, which the other user could not
    // enter. The child inherits the bound descriptor, so it needs no access to the path.
    explicit ForeignListener(const std::string& path) {
        int const fd = boundSocket(path);
        int ready[2];
        if (fd < 0 || ::pipe(ready) != 0) return;
        child = ::fork();
        if (child == 0) {
            char byte = 1;
            // The user changes before listen because Linux records the credentials a connecting
            // client sees at the listen call; the other order would still show the parent's user.
            if (::setuid(nobody) != 0 || ::listen(fd, 8) != 0) ::_exit(1);
            if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
            ::pause();
            ::_exit(0);
        }
        ::close(fd);
        ::close(ready[1]);
        // The parent has closed its write end by now, so a child that exits early gives end of
        // file here instead of a read that never returns.
        char byte = 0;
        // Reading 1 byte means the child is listening; 0 (the child exited) or -1 leaves this
        // false, and the test's assertion on it then fails.
        listening = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    // Kills the child, which otherwise sits in pause, and reaps it so no zombie stays behind. The
    // guard matters: kill with -1 would signal every process this user may signal, and with 0 the
    // test's own process group.
    ~ForeignListener() {
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }
    // Stays false when the constructor returns early, so check it before relying on the listener.
    bool listening = false;

private:
    // Holds -1 until a fork succeeds, and again if fork fails, so the destructor has nothing to
    // kill.
    pid_t child = -1;
};

// Declared ahead because the fixture takes it as its parameter type while its own prepare member
// refers to the fixture.
struct OpenFailure;

// Must be visible before the fixture is used with GoogleTest, which otherwise prints the parameter
// as raw bytes.
void PrintTo(const OpenFailure& c, std::ostream* os);

class OpenFailureTest : public RuntimeDirTest, public ::testing::WithParamInterface<OpenFailure> {
public:
    // This and serve give the prepare functions, which are not members of the fixture, a public
    // way to its set-up helpers.
    void mkdirMode(mode_t mode) { makeDir(mode); }
    void serve(win32::PipeServer& server) { listen(server); }
};

using Foreign = std::unique_ptr<ForeignListener>;

// One way for an open to fail: a set-up step and the error code that must follow from it.
struct OpenFailure {
    const char* name;
    // Set where the set-up calls chown or setuid to reach another user; without root the case is
    // skipped, not failed.
    bool needsRoot;
    // Prepares the folder (and server) the open then meets.
    void (*prepare)(OpenFailureTest& test, const std::string& dir, win32::PipeServer& server, Foreign& foreign);
    DWORD expected;
};

// Runs one row of the table: prepare the folder, open once, then compare the handle and the error.
// The server and the foreign listener are locals here, so whatever prepare started stays alive
// during the open.
TEST_P(OpenFailureTest, LeavesHandleInvalid) {
    OpenFailure const& c = GetParam();
    if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    win32::PipeServer server;
    Foreign foreign;
    c.prepare(*this, dir, server, foreign);
    // An ASSERT inside prepare only returns from prepare, so a broken set-up has to be caught here
    // before the open is judged.
    ASSERT_FALSE(HasFatalFailure());

    // Clears the thread's error so that a code left by the set-up cannot pass for the one the open
    // reports.
    SetLastError(ERROR_SUCCESS);
    HANDLE const handle = open();
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.expected);
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

void PrintTo(const OpenFailure& c, std::ostream* os) { *os << c.name; }

// Returns void because GoogleTest's ASSERT macros need that; a failure is recorded and seen by the
// HasFatalFailure check.
void chmodOrFail(const std::string& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0); }

// The first three rows have nobody listening and expect ERROR_FILE_NOT_FOUND. In the others a live
// listener exists, so ERROR_ACCESS_DENIED can only come from the folder or peer being refused, not
// from a missing server.
const OpenFailure openFailures[] = {
    {"NoFolder", false, [](OpenFailureTest&, const std::string&, win32::PipeServer&, Foreign&) {},
     ERROR_FILE_NOT_FOUND},
    {"NoServer", false, [](OpenFailureTest& t, const std::string&, win32::PipeServer&, Foreign&) { t.mkdirMode(0700); },
     ERROR_FILE_NOT_FOUND},
    {"StaleSocketFile", false,
     [](OpenFailureTest& t, const std::string& dir, win32::PipeServer&, Foreign&) {
         t.mkdirMode(0700);
         int const fd = boundSocket(dir + "/velothrixtest");
         ASSERT_GE(fd, 0);
         ::close(fd);  // the file stays, nobody listens
     },
     ERROR_FILE_NOT_FOUND},
    {"FolderOpenToAllWithServer", false,
     [](OpenFailureTest& t, const std::string& dir, win32::PipeServer& server, Foreign&) {
         t.serve(server);
         // The mode is loosened after the server listens, so the server's own set-up meets a
         // folder it accepts.
         chmodOrFail(dir, 0777);
     },
     ERROR_ACCESS_DENIED},
    {"FolderOpenToGroupWithServer", false,
     [](OpenFailureTest& t, const std::string& dir, win32::PipeServer& server, Foreign&) {
         t.serve(server);
         chmodOrFail(dir, 0750);
     },
     ERROR_ACCESS_DENIED},
    {"FolderIsSymbolicLink", false,
     [](OpenFailureTest& t, const std::string& dir, win32::PipeServer& server, Foreign&) {
         t.serve(server);
         // The real folder keeps its live socket under a new name and the link leads to it, so a
         // plain connect through the path would work; the refusal is about the link itself.
         std::string const real = dir + "-real";
         ASSERT_EQ(::rename(dir.c_str(), real.c_str()), 0);
         ASSERT_EQ(::symlink(real.c_str(), dir.c_str()), 0);
     },
     ERROR_ACCESS_DENIED},
    {"FolderOfAnotherUser", true,
     [](OpenFailureTest& t, const std::string& dir, win32::PipeServer& server, Foreign&) {
         t.serve(server);
         // Root could still enter this folder, so file permissions do not stop the open; the owner
         // has to be compared.
         ASSERT_EQ(::chown(dir.c_str(), nobody, nobody), 0);
     },
     ERROR_ACCESS_DENIED},
    {"ServerOfAnotherUser", true,
     [](OpenFailureTest& t, const std::string& dir, win32::PipeServer&, Foreign& foreign) {
         // Folder owner and mode are in order here, which leaves the listening process's user as
         // the only thing to refuse.
         t.mkdirMode(0700);
         foreign = std::make_unique<ForeignListener>(dir + "/velothrixtest");
         ASSERT_TRUE(foreign->listening);
     },
     ERROR_ACCESS_DENIED},
};

INSTANTIATE_TEST_SUITE_P(Win32PipeClient, OpenFailureTest, ::testing::ValuesIn(openFailures),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

using Win32PipeClient = RuntimeDirTest;

// Tries names that climb out with either slash, are empty, contain a subfolder or lack the pipe
// prefix. Both the open and the wait must reject them as invalid parameters, and the trap socket
// shows whether a connection was made anyway.
TEST_F(Win32PipeClient, RefusesNamesThatLeaveTheFolder) {
    win32::PipeServer server;
    listen(server);
    // A listener just outside the folder: an escaping name would reach it.
    std::string const outside = base + "/escape";
    int const trap = boundSocket(outside);
    ASSERT_GE(trap, 0);
    ASSERT_EQ(::listen(trap, 8), 0);

    std::string const absolute = outside;
    const char* const names[] = {
        "\\\\.\\pipe\\..\\escape",
        "\\\\.\\pipe\\../escape",
        "\\\\.\\pipe\\x/../../escape",
        "\\\\.\\pipe\\..",
        "\\\\.\\pipe\\",
        "\\\\.\\pipe\\sub\\velothrixtest",
        "\\\\.\\mailslot\\escape",
        "C:\\escape",
        absolute.c_str(),
        "",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(CreateFileA(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_FALSE(WaitNamedPipeA(name, 10));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // A listening socket becomes readable when a connection is queued, so poll returning 0 with no
    // wait proves that nobody reached the trap.
    pollfd probe{trap, POLLIN, 0};
    EXPECT_EQ(::poll(&probe, 1, 0), 0) << "something connected to the socket outside the folder";
    ::close(trap);
}

// A server is listening throughout, so a refusal comes from the arguments and not from a missing
// pipe. READ_CONTROL fails here because it stands alone; together with GENERIC_READ it is
// accepted, as the identification test shows.
TEST_F(Win32PipeClient, RefusesOpenModesItDoesNotProvide) {
    win32::PipeServer server;
    listen(server);
    struct Case {
        const char* what;
        LPCSTR name;
        DWORD access;
        DWORD disposition;
        DWORD flags;
    };
    constexpr DWORD createAlways = 2;
    const Case cases[] = {
        {"null name", nullptr, GENERIC_READ, OPEN_EXISTING, 0},
        {"no access", pipeName, 0, OPEN_EXISTING, 0},
        {"only the right to read the owner", pipeName, READ_CONTROL, OPEN_EXISTING, 0},
        {"create", pipeName, GENERIC_WRITE, createAlways, 0},
        {"overlapped", pipeName, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OVERLAPPED},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CreateFileA(c.name, c.access, 0, nullptr, c.disposition, c.flags, nullptr), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

// Sends 1 MiB up and 20480 bytes down over one connection. The server thread replies only after it
// has received everything, so the client can finish its write before it starts to read.
TEST_F(Win32PipeClient, CarriesBytesBothWays) {
    win32::PipeServer server;
    listen(server);
    // Far more than a socket buffer holds, so the write has to wait for the reader.
    std::vector<unsigned char> up(1 << 20);
    // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 but byte 256
    // is 1792 + 1, which is 1 as a byte. Lost or swapped blocks therefore show up in the
    // comparison.
    for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<unsigned char>(i * 7 + i / 251);
    std::vector<unsigned char> down(20480);
    // Runs from 255 down to 3 and restarts every 253 bytes, so the pattern does not line up with
    // power-of-two blocks.
    for (std::size_t i = 0; i < down.size(); ++i) down[i] = static_cast<unsigned char>(255 - i % 253);

    std::vector<unsigned char> received;
    std::thread serverThread([&] {
        win32::PipeConnection connection;
        if (server.accept(connection, 20000) != win32::Io::ok) return;
        std::array<unsigned char, 4096> chunk;
        while (received.size() < up.size()) {
            std::size_t got = 0;
            if (connection.readSome(chunk.data(), chunk.size(), got, 20000) != win32::Io::ok) return;
            received.insert(received.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
        }
        connection.writeAll(down.data(), down.size(), 20000);
        std::size_t ignored;
        connection.readSome(chunk.data(), chunk.size(), ignored, 20000);  // until the client closes
    });

    HANDLE const pipe = open();
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    DWORD written = 0;
    // One blocking call must deliver the whole buffer; a short count would be a failure even if
    // the call returned TRUE.
    EXPECT_TRUE(WriteFile(pipe, up.data(), static_cast<DWORD>(up.size()), &written, nullptr));
    EXPECT_EQ(written, up.size());

    // One read never returns more than asked for.
    std::vector<unsigned char> back(down.size());
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(pipe, back.data(), 10, &got, nullptr));
    EXPECT_GE(got, 1u);
    EXPECT_LE(got, 10u);
    std::size_t total = got;
    // A stream read may return less than asked for, so the rest is gathered piece by piece; the
    // check for more than 0 bytes keeps this loop from spinning.
    while (total < back.size()) {
        ASSERT_TRUE(ReadFile(pipe, back.data() + total, static_cast<DWORD>(back.size() - total), &got, nullptr));
        ASSERT_GT(got, 0u);
        total += got;
    }
    // Closing comes before the join because the server thread's last read waits for it; the other
    // way round the join would sit out that read's time-out. The received bytes are compared only
    // after the join, when no other thread touches them.
    EXPECT_TRUE(CloseHandle(pipe));
    serverThread.join();
    EXPECT_TRUE(received == up);
    EXPECT_TRUE(back == down);
}

// Bytes sent before the server closed must still arrive; only the read after them reports the
// broken pipe.
TEST_F(Win32PipeClient, ReadAfterServerClosesIsBrokenPipe) {
    win32::PipeServer server;
    listen(server);
    HANDLE const pipe = open(GENERIC_READ);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    {
        win32::PipeConnection connection;
        ASSERT_EQ(server.accept(connection, 20000), win32::Io::ok);
        ASSERT_EQ(connection.writeAll("abc", 3, 20000), win32::Io::ok);
    }
    char buffer[20480];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(pipe, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(std::string(buffer, got), "abc");
    // A value no read here could give, so the later check for 0 proves that the failing call
    // resets the count.
    got = 99;
    EXPECT_FALSE(ReadFile(pipe, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    EXPECT_EQ(got, 0u);
    CloseHandle(pipe);
}

TEST_F(Win32PipeClient, WriteAfterServerIsGoneFailsWithoutSignal) {
    // Default action: a SIGPIPE would end this test program.
    std::signal(SIGPIPE, SIG_DFL);
    // Lives outside the block so that the client handle outlasts both the server and the accepted
    // connection, which are destroyed at its end.
    HANDLE pipe = INVALID_HANDLE_VALUE;
    {
        win32::PipeServer server;
        listen(server);
        pipe = open(GENERIC_WRITE);
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
        win32::PipeConnection connection;
        ASSERT_EQ(server.accept(connection, 20000), win32::Io::ok);
    }
    const char frame[8] = {6, 0, 1, 32, char(0x80), char(0xBB), 0, 0};
    DWORD written = 99;
    EXPECT_FALSE(WriteFile(pipe, frame, sizeof frame, &written, nullptr));
    DWORD const error = GetLastError();
    EXPECT_TRUE(error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) << error;
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(CloseHandle(pipe));
}

// Neither connection is accepted, as the refusals have to come from the rights kept with the
// handle, before the peer matters.
TEST_F(Win32PipeClient, HandleKeepsItsAccessRights) {
    win32::PipeServer server;
    listen(server);
    HANDLE const reader = open(GENERIC_READ);
    HANDLE const writer = open(GENERIC_WRITE);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    char byte = 0;
    DWORD count = 0;
    EXPECT_FALSE(WriteFile(reader, &byte, 1, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(ReadFile(writer, &byte, 1, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(reader);
    CloseHandle(writer);
}

// The plug-in's open: identification only, with the right to read the owner. The connect has
// already refused another user's peer, so the owner check passes every live pipe handle.
TEST_F(Win32PipeClient, IdentificationOnlyOpenPassesTheOwnerCheck) {
    win32::PipeServer server;
    listen(server);
    HANDLE const reader = CreateFileA(pipeName, GENERIC_READ | READ_CONTROL, 0, nullptr, OPEN_EXISTING,
                                      SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(win32::pipeServerIsOwnUser(reader));
    char byte = 0;
    DWORD count = 0;
    EXPECT_FALSE(WriteFile(reader, &byte, 1, &count, nullptr)) << "READ_CONTROL gives no write access";
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(reader);
    // The handle value is stale now, so the owner check must fail rather than look at whatever
    // descriptor it once meant.
    EXPECT_FALSE(win32::pipeServerIsOwnUser(reader));
    EXPECT_FALSE(win32::pipeServerIsOwnUser(INVALID_HANDLE_VALUE));
}

// A closed handle must never reach the descriptor of a later open that reuses its number.
TEST_F(Win32PipeClient, ClosedHandleStaysInvalidAfterReuse) {
    win32::PipeServer server;
    listen(server);
    HANDLE const first = open(GENERIC_WRITE);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    win32::PipeConnection firstEnd;
    ASSERT_EQ(server.accept(firstEnd, 20000), win32::Io::ok);
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_FALSE(CloseHandle(first));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    HANDLE const second = open(GENERIC_WRITE);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    win32::PipeConnection secondEnd;
    ASSERT_EQ(server.accept(secondEnd, 20000), win32::Io::ok);
    DWORD count = 0;
    // Writes through the stale handle while the second connection is open; the short read below
    // must then time out, and the first byte to arrive later must be the y, not this x.
    EXPECT_FALSE(WriteFile(first, "x", 1, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    char buffer[4];
    std::size_t got = 0;
    EXPECT_EQ(secondEnd.readSome(buffer, sizeof buffer, got, 50), win32::Io::timedOut);

    EXPECT_TRUE(WriteFile(second, "y", 1, &count, nullptr));
    EXPECT_EQ(secondEnd.readSome(buffer, sizeof buffer, got, 20000), win32::Io::ok);
    EXPECT_EQ(buffer[0], 'y');
    CloseHandle(second);

    for (HANDLE bad : {HANDLE{nullptr}, INVALID_HANDLE_VALUE}) {
        EXPECT_FALSE(CloseHandle(bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(ReadFile(bad, buffer, 1, &count, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

// The audio thread's writes: a full pipe takes what fits, then nothing, and never waits.
TEST_F(Win32PipeClient, NoWaitWriteTakesWhatFitsAndReturns) {
    win32::PipeServer server;
    listen(server);
    HANDLE const pipe = open(GENERIC_WRITE);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    win32::PipeConnection serverEnd;
    ASSERT_EQ(server.accept(serverEnd, 20000), win32::Io::ok);
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    ASSERT_TRUE(SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr));

    std::vector<char> lots(16 << 20, 'x');
    DWORD written = 0;
    // The call succeeds with a partial count: in no-wait mode a full pipe shows in the count, not
    // in the return value. The next write returns TRUE with 0 written.
    ASSERT_TRUE(WriteFile(pipe, lots.data(), static_cast<DWORD>(lots.size()), &written, nullptr));
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, lots.size()) << "every socket buffer took 16 MB";
    ASSERT_TRUE(WriteFile(pipe, lots.data(), 4096, &written, nullptr));
    EXPECT_EQ(written, 0u) << "a full pipe took more";

    // Once the peer has read everything, there is room again.
    std::vector<char> drain(1 << 20);
    // The loop below ends when 200 ms pass without data, which is taken as the pipe being empty.
    std::size_t got = 0, total = 0;
    while (serverEnd.readSome(drain.data(), drain.size(), got, 200) == win32::Io::ok) total += got;
    EXPECT_GT(total, 0u);
    ASSERT_TRUE(WriteFile(pipe, lots.data(), 4096, &written, nullptr));
    EXPECT_EQ(written, 4096u);
    serverEnd.close();
    EXPECT_FALSE(WriteFile(pipe, lots.data(), 1, &written, nullptr)) << "a write to a closed peer succeeded";
    CloseHandle(pipe);
}

// Takes four requests that each differ from an accepted one in a single respect, and checks that
// the error names the right cause. The accepted form, a byte-mode no-wait change on a writable
// end, is used in the no-wait test.
TEST_F(Win32PipeClient, PipeStateChangesItRefuses) {
    win32::PipeServer server;
    listen(server);
    HANDLE const reader = open(GENERIC_READ);
    HANDLE const writer = open(GENERIC_WRITE);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    constexpr DWORD messageReadMode = 2;
    DWORD count = 1;
    struct Case {
        const char* what;
        HANDLE pipe;
        DWORD mode;
        LPDWORD collection;
        DWORD error;
    };
    const Case cases[] = {
        {"a read-only end", reader, PIPE_NOWAIT, nullptr, ERROR_ACCESS_DENIED},
        {"message read mode", writer, messageReadMode, nullptr, ERROR_INVALID_PARAMETER},
        {"collection settings", writer, PIPE_NOWAIT, &count, ERROR_INVALID_PARAMETER},
        {"no pipe", INVALID_HANDLE_VALUE, PIPE_NOWAIT, nullptr, ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Copied because the call takes a pointer to a modifiable mode and the table is const.
        DWORD mode = c.mode;
        EXPECT_FALSE(SetNamedPipeHandleState(c.pipe, &mode, c.collection, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
    }
    CloseHandle(reader);
    CloseHandle(writer);
}

// Opens connections until the server's backlog is full; the caller closes them.
std::vector<HANDLE> fillBacklog() {
    // The kernel queues backlog + 1 connections; the next one finds the pipe busy.
    std::vector<HANDLE> queued;
    // With a backlog of 0 the first open is queued and the second fails, so one handle comes back.
    // The limit of 4 stops the loop should opens keep succeeding, and the caller's own check for a
    // busy pipe then fails.
    for (int i = 0; i < 4; ++i) {
        HANDLE const h = CreateFileA(pipeName, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) break;
        queued.push_back(h);
    }
    return queued;
}

// One accept empties the queue, which must end the wait with success long before its time-out. The
// assertions come before the thread starts, since leaving the test with an unjoined std::thread
// would terminate the program.
TEST_F(Win32PipeClient, BusyServerThenWaitUntilItAccepts) {
    win32::PipeServer server;
    listen(server, 0);
    std::vector<HANDLE> queued = fillBacklog();
    ASSERT_FALSE(queued.empty());
    ASSERT_EQ(open(GENERIC_WRITE), INVALID_HANDLE_VALUE);
    ASSERT_EQ(GetLastError(), ERROR_PIPE_BUSY);

    std::thread acceptor([&] {
        win32::PipeConnection connection;
        server.accept(connection, 20000);
    });
    EXPECT_TRUE(WaitNamedPipeA(pipeName, 20000));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    acceptor.join();
    for (HANDLE h : queued) CloseHandle(h);
}

using Win32WaitNamedPipe = RuntimeDirTest;

// As on Windows, only a pipe that exists is waited for: a caller with no server to wait for
// must not sit out its time-out (the audio thread and every idle link thread would).
TEST_F(Win32WaitNamedPipe, FailsAtOnceWhenNoPipeOfThatNameExists) {
    enum class Left { nothing, emptyFolder, deadSocket };
    struct Case {
        const char* what;
        Left left;
    };
    const Case cases[] = {
        {"no folder", Left::nothing},
        {"folder without the pipe", Left::emptyFolder},
        {"socket file nobody listens on", Left::deadSocket},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case from no folder at all, so a socket file from the case before cannot
        // remain.
        std::filesystem::remove_all(dir);
        if (c.left != Left::nothing) makeDir(0700);
        if (c.left == Left::deadSocket) ::close(boundSocket(dir + "/velothrixtest"));
        // The endless wait is tried as well, because a missing pipe must end that one too. The
        // 2500 ms limit is half the finite time-out, so sitting that out would be noticed.
        for (DWORD timeout : {DWORD{5000}, NMPWAIT_WAIT_FOREVER}) {
            auto const start = std::chrono::steady_clock::now();
            SetLastError(ERROR_SUCCESS);
            EXPECT_FALSE(WaitNamedPipeA(pipeName, timeout));
            EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
            EXPECT_LT(msSince(start), 2500.0) << "waited for a pipe that does not exist";
        }
    }
}

TEST_F(Win32WaitNamedPipe, BusyPipeTimesOutAfterItsWait) {
    win32::PipeServer server;
    listen(server, 0);
    std::vector<HANDLE> queued = fillBacklog();
    ASSERT_FALSE(queued.empty());
    struct Case {
        DWORD timeout;
        // Slightly under the nominal wait, 115 for 120, to allow for timer rounding; only
        // returning too early is tested, not returning late.
        double leastMs;
    };
    // The default wait is a short one, not an endless one.
    for (Case const c : {Case{NMPWAIT_USE_DEFAULT_WAIT, 45.0}, Case{120, 115.0}}) {
        SCOPED_TRACE(c.timeout);
        auto const start = std::chrono::steady_clock::now();
        EXPECT_FALSE(WaitNamedPipeA(pipeName, c.timeout));
        EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
        EXPECT_GE(msSince(start), c.leastMs);
    }
    for (HANDLE h : queued) CloseHandle(h);
}

// An endless wait on a full queue has nothing else to end it, since no one accepts; if the cancel
// were lost, the join would hang. Result and error are read only after that join.
TEST_F(Win32WaitNamedPipe, BusyWaitEndsOnCancel) {
    win32::PipeServer server;
    listen(server, 0);
    std::vector<HANDLE> queued = fillBacklog();
    ASSERT_FALSE(queued.empty());
    BOOL result = TRUE;
    DWORD error = ERROR_SUCCESS;
    testsupport::Thread waiter([&] {
        result = WaitNamedPipeA(pipeName, NMPWAIT_WAIT_FOREVER);
        error = GetLastError();
    });
    Sleep(50);
    EXPECT_TRUE(CancelSynchronousIo(waiter.get()));
    waiter.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
    for (HANDLE h : queued) CloseHandle(h);
}

// The listening server would satisfy the wait, so the folder check has to come first. The limit of
// 10000 ms is half the time-out, which tells a refusal from a wait that ran out.
TEST_F(Win32WaitNamedPipe, RefusesFolderOfOthersAtOnce) {
    win32::PipeServer server;
    listen(server);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    auto const start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaitNamedPipeA(pipeName, 20000));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_LT(msSince(start), 10000.0);
}

}  // namespace
