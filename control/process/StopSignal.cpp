/*
 * Turns stop signals into something ordinary code can look at, in two ways: catchStopSignals has
 * the signal's number recorded in `caught`, which stopSignal and throwIfStopped read, while
 * stopSignalFd routes SIGINT and SIGTERM into a pipe for code that polls. Each installs its own
 * handler, so for those two signals the later installation wins, and the pipe's handler leaves
 * `caught` alone.
 */
#include "process/StopSignal.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace control {

namespace {

std::atomic<int> caught{0};
int signalPipe[2] = {-1, -1};

extern "C" void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
}

extern "C" void onStopSignal(int signalNumber) {
    int none = 0;
    // The first signal is kept: once SIGINT is stored, a later SIGTERM finds a non-zero value and
    // changes nothing.
    caught.compare_exchange_strong(none, signalNumber);
}

std::string describe(int signalNumber) {
    const char* abbrev = sigabbrev_np(signalNumber);
    const char* text = sigdescr_np(signalNumber);
    std::string s = abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(signalNumber);
    if (text != nullptr) s += std::string(" (") + text + ")";
    return s;
}

}  // namespace

Stopped::Stopped(int number) : std::runtime_error("stopped by " + describe(number)), signalNumber(number) {}

void catchStopSignals() {
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    ::sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) ::sigaction(s, &sa, nullptr);
    // A reader that goes away (standard output into a closed pipe) fails the write instead of
    // killing the command before it has removed its temporary files.
    ::signal(SIGPIPE, SIG_IGN);
}

int stopSignal() { return caught.load(); }

void throwIfStopped() {
    if (const int s = caught.load()) throw Stopped(s);
}

void requestStop() { onSignal(SIGTERM); }

int stopSignalFd() {
    if (signalPipe[0] >= 0) return signalPipe[0];
    // Non-blocking, so a handler that meets a full pipe returns at once; the read end is readable
    // by then anyway.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot make a signal pipe");
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return signalPipe[0];
}

}  // namespace control
