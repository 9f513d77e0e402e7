#include <windows.h>

#include <stdexcept>

#include "process/StopWatchdog.h"
#include "transport/LocalSocket.h"

namespace control {

StopWatchdog::StopWatchdog(int stopFd, std::chrono::milliseconds grace, int status)
    : disarmEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (disarmEvent == nullptr) throw std::runtime_error("cannot make the stop watchdog's event");
    if (eventOf(stopFd) == nullptr) {
        CloseHandle(disarmEvent);
        throw std::logic_error("the stop watchdog needs the stop signal's descriptor");
    }
    thread = std::thread([this, stopFd, grace, status] { watch(stopFd, grace, status); });
}

StopWatchdog::~StopWatchdog() {
    SetEvent(disarmEvent);
    thread.join();
    CloseHandle(disarmEvent);
}

void StopWatchdog::watch(int stopFd, std::chrono::milliseconds grace, int status) {
    const HANDLE both[2] = {disarmEvent, eventOf(stopFd)};
    if (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
    if (WaitForSingleObject(disarmEvent, static_cast<DWORD>(grace.count())) != WAIT_TIMEOUT) return;
    // Other threads may hold the C runtime's locks while they wait: only a plain write is safe.
    static constexpr char message[] = "velothrix: the close did not finish in time; leaving without it\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), message, sizeof message - 1, &written, nullptr);
    // Not ExitProcess: it would run every library's detach, which may wait on the thread that hangs.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
}

}  // namespace control
