// The pause of a pipe client that found no server: while the pipe's socket is missing it lasts
// until something appears in the runtime folder, a set event ends it at once, and with the
// socket there (or a folder it may not use) it is the plain pause asked for. The folder watch
// behind it runs only while somebody waits.
#include "Support.h"

#include "PipeWait.h"

#include <ThreadCount.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using testsupport::boundSocket;
using testsupport::pipeName;
using testsupport::RuntimeDirTest;
using Clock = std::chrono::steady_clock;

// The pause a caller asks for (the link thread's after a failed open).
constexpr DWORD askedPauseMs = 101;

// A hang guard for anything that should happen at once.
constexpr int promptMs = 5000;

bool waitUntil(const std::function<bool()>& condition, int timeoutMs = promptMs) {
    auto const deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// One thread in waitForPipeServer, on a CreateThread thread as the link's.
class Waiting {
public:
    Waiting()
        : event(CreateEventA(nullptr, FALSE, FALSE, nullptr)), thread([this] {
              result = win32::waitForPipeServer(pipeName, event, askedPauseMs);
              endedAt = Clock::now();
              ended = true;
          }) {}
    ~Waiting() {
        SetEvent(event);
        thread.join();
        CloseHandle(event);
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

    bool waitForEnd() {
        if (!waitUntil([this] { return ended.load(); })) return false;
        thread.join();
        return true;
    }

    HANDLE event;
    std::atomic<bool> ended{false};
    DWORD result = WAIT_FAILED;
    Clock::time_point endedAt{};

private:
    testsupport::Thread thread;
};

double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

using Win32PipeWait = RuntimeDirTest;

TEST_F(Win32PipeWait, LastsUntilTheServerAppears) {
    enum class Before { noFolder, emptyFolder, otherSocket };
    struct Case {
        const char* what;
        Before before;
    };
    const Case cases[] = {
        {"no runtime folder yet", Before::noFolder},
        {"an empty runtime folder", Before::emptyFolder},
        {"another socket in the folder", Before::otherSocket},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir);
        if (c.before != Before::noFolder) makeDir(0700);
        if (c.before == Before::otherSocket) ::close(boundSocket(dir + "/velothrixother"));

        Waiting waiting;
        // Long past the pause it was asked for: with no server to find it keeps waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(4 * askedPauseMs));
        EXPECT_FALSE(waiting.ended) << "looked again with no server anywhere";

        win32::PipeServer server;
        auto const started = Clock::now();
        listen(server);
        ASSERT_TRUE(waiting.waitForEnd());
        EXPECT_EQ(waiting.result, WAIT_TIMEOUT);
        EXPECT_LT(msBetween(started, waiting.endedAt), 150.0) << "the server was not noticed when it appeared";
    }
}

TEST_F(Win32PipeWait, ASetEventEndsItAtOnce) {
    makeDir(0700);
    Waiting waiting;
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * askedPauseMs));
    ASSERT_FALSE(waiting.ended);
    auto const set = Clock::now();
    SetEvent(waiting.event);
    ASSERT_TRUE(waiting.waitForEnd());
    EXPECT_EQ(waiting.result, WAIT_OBJECT_0);
    EXPECT_LT(msBetween(set, waiting.endedAt), 100.0);
    EXPECT_EQ(WaitForSingleObject(waiting.event, 0), WAIT_TIMEOUT) << "the auto-reset event was left set";
}

// Where a server may be there unseen, or the folder is not one the client uses, nothing is
// watched: the pause is the one asked for, a set event still ends it.
TEST_F(Win32PipeWait, IsThePlainPauseWhereThereIsNothingToWatchFor) {
    enum class Folder { deadSocket, openToOthers };
    struct Case {
        const char* what;
        Folder folder;
    };
    const Case cases[] = {
        {"the pipe's socket is there, nobody listening", Folder::deadSocket},
        {"a folder others may enter", Folder::openToOthers},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir);
        makeDir(c.folder == Folder::openToOthers ? 0755 : 0700);
        if (c.folder == Folder::deadSocket) ::close(boundSocket(dir + "/velothrixtest"));
        auto const start = Clock::now();
        Waiting waiting;
        ASSERT_TRUE(waiting.waitForEnd());
        EXPECT_EQ(waiting.result, WAIT_TIMEOUT);
        const double ms = msBetween(start, waiting.endedAt);
        EXPECT_GE(ms, askedPauseMs - 1.0);
        EXPECT_LT(ms, 1500.0) << "waited for a server where it cannot be told apart";
    }
    EXPECT_EQ(win32::waitForPipeServer(pipeName, nullptr, 1), WAIT_FAILED);
}

TEST_F(Win32PipeWait, TheWatchRunsOnlyWhileSomebodyWaits) {
    constexpr std::size_t waiters = 8;
    makeDir(0700);
    std::size_t const before = testsupport::baselineThreadCount();
    ASSERT_GT(before, 0u);
    {
        std::vector<std::unique_ptr<Waiting>> waiting;
        for (std::size_t i = 0; i < waiters; ++i) waiting.push_back(std::make_unique<Waiting>());
        // The waiters and the one watcher they share.
        EXPECT_TRUE(waitUntil([&] { return testsupport::processThreadCount() == before + waiters + 1; }))
            << testsupport::processThreadCount() - before << " threads more";
        for (auto& w : waiting) SetEvent(w->event);
        for (auto& w : waiting) ASSERT_TRUE(w->waitForEnd());
    }
    EXPECT_TRUE(waitUntil([&] { return testsupport::processThreadCount() == before; }))
        << testsupport::processThreadCount() - before << " threads left";
}

}  // namespace
