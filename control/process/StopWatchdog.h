// A bound on how long a command takes to end after a stop signal: the orderly close gets a
// grace period, and a close that waits on a peer that never answers (an audio server that
// stopped serving its clients) is cut short by ending the process. StopWatchdog.cpp (POSIX) and
// StopWatchdogWindows.cpp.
#pragma once

#include <chrono>
#include <thread>

namespace control {

class StopWatchdog {
public:
    // Watches `stopFd` (stopSignalFd()); once it is readable, ends the process with `status`
    // when this watchdog has not been destroyed within `grace`.
    StopWatchdog(int stopFd, std::chrono::milliseconds grace, int status);
    // The orderly close is done.
    ~StopWatchdog();
    StopWatchdog(const StopWatchdog&) = delete;
    StopWatchdog& operator=(const StopWatchdog&) = delete;

private:
    void watch(int stopFd, std::chrono::milliseconds grace, int status);

#ifdef _WIN32
    void* disarmEvent = nullptr;
#else
    int disarmFd = -1;
#endif
    std::thread thread;
};

}  // namespace control
