/*
 * Checks the Win32 thread, last-error, critical-section and event calls that <windows.h> provides
 * here, including the requests it refuses. Thread routines get their state through the single
 * pointer parameter, and a Gate holds a routine at a known point until the test lets it go. Waits
 * expected to succeed mostly have a 20 s limit so that a defect shows as a failure, while short or
 * zero waits show that something has not happened yet. Both last-error and lock ownership belong
 * to a thread, so several tests run a second thread to look from outside.
 */
#include <windows.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Support.h"

namespace {

// Two one-way signals: the test fulfils open, and the routine fulfils finished. A promise can be
// fulfilled only once, so each Gate serves a single run.
struct Gate {
    std::promise<void> open;
    // Initialised from open, so open must stay declared before it.
    std::shared_future<void> opened{open.get_future().share()};
    DWORD seenId = 0;
    std::promise<void> finished;
};

DWORD WINAPI waitAtGate(LPVOID parameter) {
    auto* gate = static_cast<Gate*>(parameter);
    gate->seenId = GetCurrentThreadId();
    gate->opened.wait();
    // Set while the routine still has to return, so this signal does not prove that the thread has
    // ended or let go of its Gate.
    gate->finished.set_value();
    return 42;
}

TEST(Win32Thread, RunsRoutineAndReportsItsEnd) {
    Gate gate;
    DWORD id = 0;
    HANDLE const thread = CreateThread(nullptr, 0, waitAtGate, &gate, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, GetCurrentThreadId());
    // The routine is held at the gate, so this wait must run out, and the exit code then reads
    // STILL_ACTIVE.
    EXPECT_EQ(WaitForSingleObject(thread, 20), WAIT_TIMEOUT);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, STILL_ACTIVE);

    gate.open.set_value();
    ASSERT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0);
    // Waiting does not use up a thread's end; an ended thread stays signalled.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    // Reading seenId without a lock is in order because the wait above saw the thread end first.
    EXPECT_EQ(gate.seenId, id);
    EXPECT_TRUE(CloseHandle(thread));
}

// The routine shares its state with the test, which cannot wait for the thread's very end.
DWORD WINAPI waitAtSharedGate(LPVOID parameter) {
    // Takes its own reference, then frees the heap-allocated holder. The Gate thus lives until
    // this routine returns, even if the test has already dropped its reference.
    std::shared_ptr<Gate> const gate = *static_cast<std::shared_ptr<Gate>*>(parameter);
    delete static_cast<std::shared_ptr<Gate>*>(parameter);
    return waitAtGate(gate.get());
}

TEST(Win32Thread, HandleMayBeClosedWhileThreadRuns) {
    auto const gate = std::make_shared<Gate>();
    auto finished = gate->finished.get_future();
    // The routine takes ownership of the new shared_ptr and deletes it. The flag makes the 64 KiB
    // the reserved stack size instead of the initially committed one.
    HANDLE const thread = CreateThread(nullptr, 64 * 1024, waitAtSharedGate, new std::shared_ptr<Gate>(gate),
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(CloseHandle(thread));
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    gate->open.set_value();
    // The thread passes the gate after its handle was closed, so closing only gives up the handle
    // and does not stop the thread.
    EXPECT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

DWORD WINAPI throwOut(LPVOID) { throw std::runtime_error("escapes the routine"); }

TEST(Win32Thread, ExceptionEndsOnlyItsThread) {
    HANDLE const thread = CreateThread(nullptr, 0, throwOut, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    // The exception does not bring the process down; it shows up as this exit code, and the thread
    // still counts as ended.
    EXPECT_EQ(code, threadExitUncaught);
    CloseHandle(thread);
}

DWORD WINAPI returnZero(LPVOID) { return 0; }

TEST(Win32Thread, RefusesWhatItDoesNotProvide) {
    // A marker value: both refused calls must leave it untouched.
    DWORD id = 7;
    EXPECT_EQ(CreateThread(nullptr, 0, returnZero, nullptr, CREATE_SUSPENDED, &id), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, &id), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(id, 7u);
}

TEST(Win32Thread, BadHandlesAreRefused) {
    HANDLE const ended = CreateThread(nullptr, 0, returnZero, nullptr, 0, nullptr);
    ASSERT_NE(ended, nullptr);
    ASSERT_EQ(WaitForSingleObject(ended, 20000), WAIT_OBJECT_0);
    ASSERT_TRUE(CloseHandle(ended));
    DWORD code = 0;
    for (HANDLE bad : {HANDLE{nullptr}, INVALID_HANDLE_VALUE, ended}) {
        // Clears the code left by the previous pass, which would otherwise satisfy the check even
        // if the wait set nothing.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(WaitForSingleObject(bad, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(GetExitCodeThread(bad, &code));
        EXPECT_FALSE(CancelSynchronousIo(bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

DWORD WINAPI setOwnError(LPVOID parameter) {
    SetLastError(ERROR_INVALID_PARAMETER);
    // A failing call in this thread sets this thread's value only.
    WaitForSingleObject(nullptr, 0);
    *static_cast<DWORD*>(parameter) = GetLastError();
    return 0;
}

// Checks both directions: the new thread sees the code of its own failed wait, and the
// ERROR_ACCESS_DENIED set here survives that failure.
TEST(Win32LastError, IsPerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD seen = 0;
    HANDLE const thread = CreateThread(nullptr, 0, setOwnError, &seen, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(seen, ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(thread);
}

// Engine records live in zero-filled storage and initialise their locks there.
struct Record {
    // before and after stay 0 from the memset; a lock operation writing outside its
    // CRITICAL_SECTION would be likely to change one of them.
    int before;
    CRITICAL_SECTION lock;
    int after;
};

class Win32CriticalSection : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(static_cast<void*>(&record), 0, sizeof record);
        InitializeCriticalSection(&record.lock);
    }
    void TearDown() override { DeleteCriticalSection(&record.lock); }

    // Needs a real second thread, as the owner's own attempt would succeed by nesting. A lock it
    // does get is released at once, so the call leaves the state as it found it.
    BOOL tryFromOtherThread() {
        BOOL got = FALSE;
        std::thread other([&] {
            got = TryEnterCriticalSection(&record.lock);
            if (got) LeaveCriticalSection(&record.lock);
        });
        other.join();
        return got;
    }

    Record record;
};

TEST_F(Win32CriticalSection, TryFailsForOthersAndNestsForOwner) {
    EXPECT_TRUE(tryFromOtherThread());
    EnterCriticalSection(&record.lock);
    // The owner now holds the lock twice, so it takes two leaves before another thread can enter.
    EXPECT_TRUE(TryEnterCriticalSection(&record.lock));
    EXPECT_FALSE(tryFromOtherThread());
    LeaveCriticalSection(&record.lock);
    EXPECT_FALSE(tryFromOtherThread()) << "still held once";
    LeaveCriticalSection(&record.lock);
    EXPECT_TRUE(tryFromOtherThread());
    EXPECT_EQ(record.before, 0);
    EXPECT_EQ(record.after, 0);
}

TEST_F(Win32CriticalSection, ExcludesOtherThreads) {
    long counter = 0;  // deliberately plain: the lock alone must protect it
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                EnterCriticalSection(&record.lock);
                ++counter;
                LeaveCriticalSection(&record.lock);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // 4 threads times 20000 rounds; an increment lost to overlapping threads would leave less.
    EXPECT_EQ(counter, 80000);
}

}  // namespace

// The link thread pauses on an auto-reset event, so that a stop ends the pause at once.
TEST(Win32Event, AutoResetReleasesOneWaitPerSet) {
    HANDLE const event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(event, 20), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(SetEvent(event));
    ASSERT_TRUE(SetEvent(event));  // still one: an event is set or not
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the wait did not reset it";

    std::atomic<DWORD> result{WAIT_FAILED};
    std::thread waiter([&] { result = WaitForSingleObject(event, INFINITE); });
    // The result does not depend on this pause: if the event were set before the waiter arrived,
    // it would stay set and release that wait.
    Sleep(20);
    ASSERT_TRUE(SetEvent(event));
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(Win32Event, ManualResetStaysSetUntilReset) {
    // The two TRUE arguments ask for manual reset and a set start, so successive waits succeed
    // until ResetEvent.
    HANDLE const event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(event);
    // Only unnamed events are provided; a name is refused as an invalid parameter.
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "named"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(SetEvent(INVALID_HANDLE_VALUE));
}
