// The pipe server on real named pipes, under Windows: who may open it, what a second server on
// the same name gets, and how reads, writes and a stop end.
#include <PipeServer.h>

#include <gtest/gtest.h>

#include <aclapi.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using win32::Io;
using win32::PipeConnection;
using win32::PipeServer;

namespace {

// Names of this process's own, so that nothing else on the machine meets them.
std::string pipeName(const char* what) {
    // The raw string keeps the backslashes as written; process 4321 with "stop" gives
    // \\.\pipe\velothrix-test-4321-stop.
    return R"(\\.\pipe\velothrix-test-)" + std::to_string(GetCurrentProcessId()) + "-" + what;
}

// Opens without FILE_FLAG_OVERLAPPED, so ReadFile and WriteFile on the handle block until they
// finish. OPEN_EXISTING makes the call fail with INVALID_HANDLE_VALUE when no server offers the
// name.
HANDLE openClient(const std::string& name) {
    return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Returns the bytes of the SID itself, detached from the token buffer, or an empty vector when the
// token cannot be opened.
std::vector<unsigned char> currentUserSid() {
    HANDLE token = nullptr;
    std::vector<unsigned char> user;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    // With no buffer this call fails by design and only stores the needed size, which the second
    // call then uses.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user.resize(size);
    GetTokenInformation(token, TokenUser, user.data(), size, &size);
    CloseHandle(token);
    // Sid points into the user buffer, which is gone after the return, so the bytes are copied out
    // by their own length.
    auto* sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    return std::vector<unsigned char>(static_cast<unsigned char*>(sid),
                                      static_cast<unsigned char*>(sid) + GetLengthSid(sid));
}

}  // namespace

TEST(PipeServerWindows, ASecondServerOrABadNameIsRefused) {
    const std::string name = pipeName("second");
    PipeServer first;
    DWORD error = 0;
    ASSERT_TRUE(first.listen(name, error)) << error;
    PipeServer second;
    EXPECT_FALSE(second.listen(name, error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // In turn: nothing after the prefix, a wrong prefix, a backslash inside the name, and no
    // prefix at all. The object that was just refused the taken name is reused, and it still
    // listens successfully further down.
    for (const char* bad : {R"(\\.\pipe\)", R"(\\.\nopipe\x)", R"(\\.\pipe\a\b)", "plain"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(second.listen(bad, error));
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    first.close();
    EXPECT_TRUE(second.listen(name, error)) << "the name is free again once the first server closed";
}

TEST(PipeServerWindows, ItsOnlyAccessEntryIsThisUsersOwn) {
    const std::string name = pipeName("dacl");
    PipeServer server;
    DWORD error = 0;
    ASSERT_TRUE(server.listen(name, error)) << error;
    // The client connects though accept was never called, so listen alone already provides a pipe
    // instance. GENERIC_READ includes the right to read the security descriptor, which the query
    // below needs.
    HANDLE client = openClient(name);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The returned dacl points into descriptor, so only descriptor is freed, and not before the
    // last look at the entry.
    ASSERT_EQ(GetSecurityInfo(client, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr) << "a null access list would admit everyone";
    ASSERT_EQ(dacl->AceCount, 1);
    void* entry = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &entry));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    const std::vector<unsigned char> user = currentUserSid();
    ASSERT_FALSE(user.empty());
    // SidStart is the first part of a SID stored in line at the end of the entry, so its address
    // serves as the SID pointer.
    EXPECT_TRUE(EqualSid(&allowed->SidStart, const_cast<unsigned char*>(user.data())));
    LocalFree(descriptor);
    CloseHandle(client);
}

TEST(PipeServerWindows, BytesBothWaysThenTheEndsAreReported) {
    const std::string name = pipeName("bytes");
    PipeServer server;
    DWORD error = 0;
    ASSERT_TRUE(server.listen(name, error)) << error;
    HANDLE client = openClient(name);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    PipeConnection connection;
    ASSERT_EQ(server.accept(connection, 5000), Io::ok);

    const char hello[] = "hello";
    DWORD moved = 0;
    ASSERT_TRUE(WriteFile(client, hello, 5, &moved, nullptr));
    char got[16] = {};
    std::size_t received = 0;
    ASSERT_EQ(connection.readSome(got, sizeof got, received, 5000), Io::ok);
    EXPECT_EQ(std::string(got, received), "hello");

    // Larger than one pipe buffer: the write completes while the client reads it.
    const std::vector<unsigned char> big(200000, 0x5A);
    std::thread reader([&] {
        std::vector<unsigned char> in(big.size());
        std::size_t total = 0;
        DWORD n = 0;
        // One ReadFile may deliver only part of the data, so the loop adds up the pieces and asks
        // each time for what is still missing. If the pipe fails early, total stays short and the
        // checks after the loop report it.
        while (total < in.size() &&
               ReadFile(client, in.data() + total, static_cast<DWORD>(in.size() - total), &n, nullptr)) {
            total += n;
        }
        EXPECT_EQ(total, big.size());
        EXPECT_EQ(in, big);
    });
    // The limit of 5000 ms also keeps a stalled reader from blocking the test for good.
    EXPECT_EQ(connection.writeAll(big.data(), big.size(), 5000), Io::ok);
    reader.join();

    // With no data waiting the read ends after 50 ms and the connection stays open; only the
    // client's CloseHandle turns the result into closed.
    EXPECT_EQ(connection.readSome(got, sizeof got, received, 50), Io::timedOut);
    CloseHandle(client);
    EXPECT_EQ(connection.readSome(got, sizeof got, received, 5000), Io::closed);
}

TEST(PipeServerWindows, StopReleasesABlockedAcceptAndEveryConnection) {
    const std::string name = pipeName("stop");
    PipeServer server;
    DWORD error = 0;
    ASSERT_TRUE(server.listen(name, error)) << error;
    HANDLE client = openClient(name);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    PipeConnection connection;
    ASSERT_EQ(server.accept(connection, 5000), Io::ok);

    // Starting from ok means that only a result actually stored as cancelled can satisfy the
    // checks at the end.
    Io acceptResult = Io::ok;
    Io readResult = Io::ok;
    std::thread accepting([&] {
        PipeConnection next;
        acceptResult = server.accept(next, -1);
    });
    std::thread reading([&] {
        char buffer[8];
        std::size_t received = 0;
        readResult = connection.readSome(buffer, sizeof buffer, received, -1);
    });
    // Nothing signals that the threads are inside their calls, so the pause gives both time to
    // block before the stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.stop();
    accepting.join();
    reading.join();
    EXPECT_EQ(acceptResult, Io::cancelled);
    EXPECT_EQ(readResult, Io::cancelled);
    // A connection stays cancelled after the stop, so later calls on it fail too, not just the one
    // that was waiting.
    EXPECT_EQ(connection.writeAll("x", 1, 1000), Io::cancelled);
    CloseHandle(client);
}

// A frame written just before the connection is closed (as render does with the settings)
// still reaches the client, which then finds the pipe broken.
TEST(PipeServerWindows, WhatWasWrittenBeforeCloseIsStillRead) {
    const std::string name = pipeName("close");
    PipeServer server;
    DWORD error = 0;
    ASSERT_TRUE(server.listen(name, error)) << error;
    HANDLE client = openClient(name);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    PipeConnection connection;
    ASSERT_EQ(server.accept(connection, 5000), Io::ok);
    // Eight bytes is "settings" without its terminating zero, which is why the client compares by
    // the count it received.
    ASSERT_EQ(connection.writeAll("settings", 8, 5000), Io::ok);
    connection.close();
    char got[16] = {};
    DWORD moved = 0;
    ASSERT_TRUE(ReadFile(client, got, sizeof got, &moved, nullptr)) << GetLastError();
    EXPECT_EQ(std::string(got, moved), "settings");
    // After the buffered bytes are used up, the next read fails outright instead of succeeding
    // with no data.
    EXPECT_FALSE(ReadFile(client, got, sizeof got, &moved, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    CloseHandle(client);
}
