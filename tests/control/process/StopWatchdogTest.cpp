// The bound on a close after a stop signal: a close that hangs ends the process with the status
// given once the grace has passed, and only then. Each case runs in a process of its own, as
// the stop it requests is the process's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "process/StopSignal.h"
#include "process/StopWatchdog.h"

namespace control {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds grace{500};
constexpr int watchdogStatus = 7;
constexpr int ownStatus = 3;

// A close of `closeTakes` under a watchdog, stopped first or not; then more time than the
// grace, so that a watchdog firing late would still be seen; then the process's own end.
[[noreturn]] void closeUnderWatchdog(bool stop, milliseconds closeTakes) {
    {
        StopWatchdog watchdog(stopSignalFd(), grace, watchdogStatus);
        if (stop) requestStop();
        std::this_thread::sleep_for(closeTakes);
    }
    std::this_thread::sleep_for(2 * grace);
    std::_Exit(ownStatus);
}

TEST(StopWatchdog, EndsOnlyACloseThatOutlastsTheGraceAfterAStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* name;
        bool stop;
        milliseconds closeTakes;
        int status;
        const char* says;
    } cases[] = {
        // Bounded by the hang guard of the test itself, should the watchdog never fire.
        {"a close that hangs after a stop", true, milliseconds(60000), watchdogStatus, "did not finish in time"},
        {"a close within the grace", true, grace / 5, ownStatus, ""},
        {"a long run without a stop", false, 2 * grace, ownStatus, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(closeUnderWatchdog(c.stop, c.closeTakes), ::testing::ExitedWithCode(c.status), c.says);
    }
}

}  // namespace
}  // namespace control
