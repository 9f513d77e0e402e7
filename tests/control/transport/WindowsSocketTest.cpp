// The control application's connections on Windows named pipes: what the serve loop relies on
// (a write toward the plug-in is unread until the plug-in has read all of it, sends that never
// wait, a closed peer seen without waiting, a hang-up from another thread) and the listener
// that takes only this process's own clients.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "FrameKinds.h"
#include "transport/LocalSocket.h"
#include "support/WindowsSupport.h"

namespace controltest {
namespace {

using control::Fd;
using control::IoResult;
using control::Listener;

HANDLE openClient(const std::string& name, DWORD access) {
    return CreateFileA(name.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// A listener, one client of this process and the server's end of that connection.
struct Connected {
    explicit Connected(const char* name, DWORD access = GENERIC_READ | GENERIC_WRITE) {
        std::string error;
        EXPECT_EQ(listener.listen(name, error), Listener::Result::ok) << error;
        client = openClient(listener.path(), access);
        EXPECT_NE(client, INVALID_HANDLE_VALUE) << "error " << GetLastError();
        server = listener.accept(5000);
        EXPECT_TRUE(server.valid());
    }
    ~Connected() {
        server.reset();
        if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    }
    void closeClient() {
        CloseHandle(client);
        client = INVALID_HANDLE_VALUE;
    }
    DWORD clientReads(std::size_t n) {
        std::vector<char> buffer(n);
        DWORD got = 0;
        ReadFile(client, buffer.data(), static_cast<DWORD>(n), &got, nullptr);
        return got;
    }
    Listener listener;
    HANDLE client = INVALID_HANDLE_VALUE;
    Fd server;
};

TEST(WindowsSockets, AWriteTowardThePluginStaysUnreadUntilItIsReadWhole) {
    Connected c(wire::readPipeName, GENERIC_READ);
    const std::vector<char> frame(100, 'x');
    ASSERT_EQ(control::writeBehind(c.server.get(), frame.data(), frame.size(), 1000), IoResult::ok);
    EXPECT_EQ(control::unreadBytes(c.server.get()), frame.size());
    ASSERT_EQ(c.clientReads(40), 40u);
    EXPECT_GT(control::unreadBytes(c.server.get()), 0u) << "part of the write is still unread";
    ASSERT_EQ(c.clientReads(60), 60u);
    EXPECT_TRUE(control::waitUntilRead(c.server.get(), 5000));
    EXPECT_EQ(control::unreadBytes(c.server.get()), 0u);
}

TEST(WindowsSockets, SendsTakeWhatFitsAndNeverWaitForAReader) {
    Connected c("velothrix-test-send");
    const std::vector<char> chunk(16384, 'y');
    long taken = 0;
    int calls = 0;
    // The client reads nothing: the pipe fills, and from then on a send takes nothing.
    for (long n = 1; n > 0 && calls < 1000; ++calls) {
        n = control::sendSome(c.server.get(), chunk.data(), chunk.size());
        ASSERT_GE(n, 0);
        taken += n;
    }
    EXPECT_LT(calls, 1000) << "the sends never ran out of room";
    EXPECT_GT(taken, 0);
    // Once the reader drains what was taken, sends take again.
    for (long got = 0; got < taken;) got += static_cast<long>(c.clientReads(65536));
    long again = 0;
    for (int tries = 0; tries < 200 && again == 0; ++tries) {
        again = control::sendSome(c.server.get(), chunk.data(), chunk.size());
        if (again == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(again, 0);
}

TEST(WindowsSockets, AClosedPeerIsSeenAndItsBytesDropped) {
    Connected c("velothrix-test-closed");
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(c.client, "abc", 3, &put, nullptr));
    EXPECT_FALSE(control::peerClosed(c.server.get()));
    c.closeClient();
    bool closed = false;
    for (int tries = 0; tries < 200 && !closed; ++tries) {
        closed = control::peerClosed(c.server.get());
        if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(control::sendSome(c.server.get(), "z", 1), 0);
}

TEST(WindowsSockets, AHangUpFromAnotherThreadEndsAWaitingRead) {
    Connected c("velothrix-test-hangup");
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        control::hangUp(c.server.get());
    });
    char buffer[16];
    std::size_t got = 0;
    EXPECT_EQ(control::readSome(c.server.get(), buffer, sizeof buffer, got, -1), IoResult::closed);
    other.join();
}

TEST(WindowsSockets, ASecondListenerOfANameIsRefused) {
    Listener first, second;
    std::string error;
    ASSERT_EQ(first.listen("velothrix-test-twice", error), Listener::Result::ok) << error;
    EXPECT_EQ(second.listen("velothrix-test-twice", error), Listener::Result::alreadyServed);
    EXPECT_NE(error.find("another control application serves"), std::string::npos) << error;
}

// A client in another process: taken by a plain listener, closed unseen by one that takes only
// this process's clients, which still takes this process's own.
struct ProcessCase {
    const char* name;
    bool thisProcessOnly;
    bool otherAccepted;
};

class WindowsListener : public WindowsCliFixture, public ::testing::WithParamInterface<ProcessCase> {};

TEST_P(WindowsListener, ClientsOfOtherProcesses) {
    const ProcessCase& p = GetParam();
    Listener listener;
    std::string error;
    ASSERT_EQ(listener.listen(std::string("velothrix-test-") + p.name, error), Listener::Result::ok) << error;
    if (p.thisProcessOnly) listener.acceptOnlyThisProcess();

    Child other({PIPE_CLIENT_BIN, listener.path()}, dir, "client");
    Fd accepted = listener.accept(5000);
    EXPECT_EQ(accepted.valid(), p.otherAccepted);
    if (accepted.valid()) {
        ASSERT_EQ(control::writeAll(accepted.get(), "settings", 8, 5000), IoResult::ok);
        accepted.reset();
    }
    ASSERT_EQ(other.finish(), 0) << other.err();
    EXPECT_EQ(other.out(), p.otherAccepted ? "read 8\n" : "read 0\n");

    HANDLE own = openClient(listener.path(), GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(own, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(listener.accept(5000).valid());
    CloseHandle(own);
}

INSTANTIATE_TEST_SUITE_P(Listeners, WindowsListener,
                         ::testing::Values(ProcessCase{"any", false, true}, ProcessCase{"own", true, false}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace controltest
