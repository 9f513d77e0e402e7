#include "Support.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace {

using testsupport::msSince;
using testsupport::pipeName;
using testsupport::RuntimeDirTest;
using testsupport::Thread;

struct Outcome {
    BOOL result = TRUE;
    DWORD error = ERROR_SUCCESS;
};

// One blocking call on a connection that never makes progress by itself.
struct BlockingCall {
    const char* name;
    Outcome (*call)(HANDLE pipe);
};

Outcome readIdle(HANDLE pipe) {
    char buffer[20480];
    DWORD got = 0;
    BOOL const ok = ReadFile(pipe, buffer, sizeof buffer, &got, nullptr);
    return {ok, GetLastError()};
}

Outcome writeIntoFullPipe(HANDLE pipe) {
    // The server never reads: this fills every socket buffer and then has to wait.
    std::vector<char> lots(16 << 20);
    DWORD written = 0;
    BOOL const ok = WriteFile(pipe, lots.data(), static_cast<DWORD>(lots.size()), &written, nullptr);
    return {ok, GetLastError()};
}

void PrintTo(const BlockingCall& c, std::ostream* os) { *os << c.name; }

class CancelTest : public RuntimeDirTest, public ::testing::WithParamInterface<BlockingCall> {};

TEST_P(CancelTest, ReleasesBlockedCallPromptly) {
    BlockingCall const& c = GetParam();
    win32::PipeServer server;
    listen(server);
    HANDLE const pipe = open();
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    win32::PipeConnection serverEnd;
    ASSERT_EQ(server.accept(serverEnd, 20000), win32::Io::ok);

    Outcome outcome;
    std::promise<void> calling;
    Thread worker([&] {
        calling.set_value();
        outcome = c.call(pipe);
    });
    calling.get_future().wait();
    // The result must be the same if the call has not blocked yet; the pause only makes the
    // blocked case the one that is exercised.
    Sleep(50);
    auto const start = std::chrono::steady_clock::now();
    EXPECT_TRUE(CancelSynchronousIo(worker.get()));
    worker.join();
    double const elapsedMs = msSince(start);
    RecordProperty("cancel_ms", std::to_string(elapsedMs));
    std::printf("%s released %.2f ms after the cancel\n", c.name, elapsedMs);

    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.error, ERROR_OPERATION_ABORTED);
    EXPECT_LT(elapsedMs, 1000.0);
    CloseHandle(pipe);
}

const BlockingCall blockingCalls[] = {
    {"ReadFile", readIdle},
    {"WriteFile", writeIntoFullPipe},
};

INSTANTIATE_TEST_SUITE_P(Win32Cancel, CancelTest, ::testing::ValuesIn(blockingCalls),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

using Win32Cancel = RuntimeDirTest;

// A cancel is used up by the call it ends: the thread's next call works normally, even
// though the wake-up it caused may still be pending.
TEST_F(Win32Cancel, EndsOneCallOnly) {
    win32::PipeServer server;
    listen(server);
    HANDLE const pipe = open(GENERIC_READ);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    win32::PipeConnection serverEnd;
    ASSERT_EQ(server.accept(serverEnd, 20000), win32::Io::ok);

    std::promise<void> cancelled;
    std::promise<void> dataSent;
    Outcome first;
    Outcome second;
    char byte = 0;
    Thread worker([&] {
        cancelled.get_future().wait();
        first = readIdle(pipe);
        dataSent.get_future().wait();
        DWORD got = 0;
        second.result = ReadFile(pipe, &byte, 1, &got, nullptr);
        second.error = GetLastError();
    });
    // Twice, before the call: still one call ended.
    CancelSynchronousIo(worker.get());
    CancelSynchronousIo(worker.get());
    cancelled.set_value();
    ASSERT_EQ(serverEnd.writeAll("z", 1, 20000), win32::Io::ok);
    dataSent.set_value();
    worker.join();
    EXPECT_FALSE(first.result);
    EXPECT_EQ(first.error, ERROR_OPERATION_ABORTED);
    EXPECT_TRUE(second.result);
    EXPECT_EQ(byte, 'z');
    CloseHandle(pipe);
}

TEST_F(Win32Cancel, PendingCancelFailsTheNextOpen) {
    win32::PipeServer server;
    listen(server);
    std::promise<void> go;
    HANDLE first = nullptr;
    DWORD firstError = 0;
    HANDLE second = nullptr;
    Thread worker([&] {
        go.get_future().wait();
        first = open(GENERIC_READ);
        firstError = GetLastError();
        second = open(GENERIC_READ);
    });
    CancelSynchronousIo(worker.get());
    go.set_value();
    worker.join();
    EXPECT_EQ(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(firstError, ERROR_OPERATION_ABORTED);
    EXPECT_NE(second, INVALID_HANDLE_VALUE);
    CloseHandle(second);
}

// Whichever side of the call the cancel lands on, the read ends: a lost cancel hangs here
// (the hang guard aborts the program).
TEST_F(Win32Cancel, NoCancelIsLostAtAnyMoment) {
    win32::PipeServer server;
    listen(server);
    HANDLE const pipe = open(GENERIC_READ);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    win32::PipeConnection serverEnd;
    ASSERT_EQ(server.accept(serverEnd, 20000), win32::Io::ok);
    for (int round = 0; round < 200; ++round) {
        Outcome outcome;
        Thread worker([&] { outcome = readIdle(pipe); });
        if (round % 2 == 1) std::this_thread::yield();
        CancelSynchronousIo(worker.get());
        worker.join();
        ASSERT_EQ(outcome.error, ERROR_OPERATION_ABORTED) << "round " << round;
    }
    CloseHandle(pipe);
}

TEST_F(Win32Cancel, ClosingThePipeReleasesABlockedRead) {
    win32::PipeServer server;
    listen(server);
    HANDLE const pipe = open(GENERIC_READ);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    win32::PipeConnection serverEnd;
    ASSERT_EQ(server.accept(serverEnd, 20000), win32::Io::ok);
    Outcome outcome;
    std::promise<void> calling;
    Thread worker([&] {
        calling.set_value();
        outcome = readIdle(pipe);
    });
    calling.get_future().wait();
    Sleep(50);
    EXPECT_TRUE(CloseHandle(pipe));
    worker.join();
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.error, ERROR_BROKEN_PIPE);
    char byte;
    std::size_t got = 0;
    EXPECT_EQ(serverEnd.readSome(&byte, 1, got, 20000), win32::Io::closed);
}

}  // namespace
