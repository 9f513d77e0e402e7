/*
 * Ends the process when an orderly close outlasts its grace period. The constructor starts a
 * thread that waits in watch() for the stop descriptor or the disarm event. The destructor signals
 * that event, joins the thread and only then closes the descriptor, so the thread cannot poll a
 * closed one.
 */
#include "process/StopWatchdog.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace control {

namespace {

using Clock = std::chrono::steady_clock;

// poll() through interruptions, until `deadline` (none: for ever); false when it fails for
// another reason.
bool pollFor(pollfd* fds, nfds_t count, std::optional<Clock::time_point> deadline, int& ready) {
    for (;;) {
        int timeoutMs = -1;
        if (deadline) {
            // Worked out anew after each interruption, so signals do not lengthen the wait.
            // Rounding up makes 0.4 ms left a 1 ms wait instead of an early end; the clamp to 0
            // matters because poll takes a negative timeout as no limit.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            timeoutMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        ready = ::poll(fds, count, timeoutMs);
        if (ready >= 0) return true;
        if (errno != EINTR) return false;
    }
}

}  // namespace

StopWatchdog::StopWatchdog(int stopFd, std::chrono::milliseconds grace, int status)
    : disarmFd(::eventfd(0, EFD_CLOEXEC)) {
    if (disarmFd < 0) throw std::runtime_error("cannot make the stop watchdog's event");
    thread = std::thread([this, stopFd, grace, status] { watch(stopFd, grace, status); });
}

StopWatchdog::~StopWatchdog() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(disarmFd, &one, sizeof one);
    thread.join();
    ::close(disarmFd);
}

void StopWatchdog::watch(int stopFd, std::chrono::milliseconds grace, int status) {
    pollfd both[2] = {{disarmFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int ready = 0;
    // Disarming wins when both descriptors are ready.
    if (!pollFor(both, 2, std::nullopt, ready) || (both[0].revents & POLLIN) != 0) return;
    // The stop descriptor is left out from here on: nothing in this thread reads it, so it could
    // still be readable and end the wait at once.
    pollfd disarm{disarmFd, POLLIN, 0};
    if (!pollFor(&disarm, 1, Clock::now() + grace, ready) || ready > 0) return;
    // Other threads may hold stdio's locks while they wait: only a plain write is safe here.
    static constexpr char message[] = "velothrix: the close did not finish in time; leaving without it\n";
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, message, sizeof message - 1);
    ::_exit(status);
}

}  // namespace control
