// The console's Ctrl-C, Ctrl-Break and close events in place of the POSIX stop signals. The
// handler runs on a thread the system starts; it only records the event and sets the stop.
#include <windows.h>

#include <atomic>
#include <csignal>

#include "transport/LocalSocket.h"
#include "process/StopSignal.h"

namespace control {

namespace {

std::atomic<int> caught{0};
HANDLE stopEvent = nullptr;  // manual reset, made once and kept for the life of the process
std::atomic<bool> handlerInstalled{false};

int signalFor(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT: return SIGINT;
        case CTRL_BREAK_EVENT: return SIGBREAK;
        default: return SIGTERM;
    }
}

BOOL WINAPI onConsoleEvent(DWORD event) {
    int none = 0;
    caught.compare_exchange_strong(none, signalFor(event));
    if (stopEvent != nullptr) SetEvent(stopEvent);
    // The process ends once this returns from a close, log-off or shut-down: give the command
    // the time the system allows to leave nothing behind; its exit ends this wait.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) Sleep(4000);
    return TRUE;
}

void install() {
    if (handlerInstalled.exchange(true)) return;
    stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

std::string describe(int signalNumber) {
    switch (signalNumber) {
        case SIGINT: return "Ctrl-C";
        case SIGBREAK: return "Ctrl-Break";
        default: return "the console closing";
    }
}

}  // namespace

Stopped::Stopped(int number) : std::runtime_error("stopped by " + describe(number)), signalNumber(number) {}

void catchStopSignals() { install(); }

int stopSignal() { return caught.load(); }

void throwIfStopped() {
    if (const int s = caught.load()) throw Stopped(s);
}

void requestStop() {
    if (stopEvent != nullptr) SetEvent(stopEvent);
}

int stopSignalFd() {
    static int fd = -1;
    if (fd >= 0) return fd;
    install();
    if (stopEvent == nullptr) throw std::runtime_error("cannot make a stop event");
    fd = eventDescriptor(stopEvent);
    return fd;
}

}  // namespace control
