// The signals that end a command early (SIGINT, SIGTERM, SIGHUP and a file-size limit,
// SIGXFSZ): caught so that the command can leave nothing behind, then reported with the usual
// status of 128 + the signal number. On Windows the console's Ctrl-C, Ctrl-Break and close
// events stand for them (StopSignalWindows.cpp).
#pragma once

#include <stdexcept>
#include <string>

namespace control {

// Thrown where a command notices a stop signal; unwinding removes what it had made.
class Stopped : public std::runtime_error {
public:
    explicit Stopped(int signalNumber);
    int signalNumber;
};

// Installs the handlers (without SA_RESTART, so a blocked call returns).
void catchStopSignals();
// The signal caught so far, 0 when none.
int stopSignal();
// Throws Stopped once a signal has been caught.
void throwIfStopped();

// A descriptor that becomes readable on SIGINT or SIGTERM (installed once per process); on
// Windows, a stop event that Ctrl-C, Ctrl-Break and closing the console set.
int stopSignalFd();
// Makes stopSignalFd() readable, as a stop signal would (after stopSignalFd(); any thread).
void requestStop();

}  // namespace control
