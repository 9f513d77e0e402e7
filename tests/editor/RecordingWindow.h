// A stand-in for the control application's window in tests: listens as a window class and
// records every record that arrives, in order.
#pragma once

#include <PresenceWindow.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <vector>

namespace editortest {

class RecordingWindow {
public:
    RecordingWindow() = default;
    // The listener's thread writes the records: it must end before they go.
    ~RecordingWindow() { window.close(); }
    RecordingWindow(const RecordingWindow&) = delete;
    RecordingWindow& operator=(const RecordingWindow&) = delete;

    bool open(std::string_view className) {
        DWORD error = 0;
        return window.open(
            className,
            [this](const win32::PresenceRecord& record) {
                std::lock_guard<std::mutex> guard(lock);
                received.push_back(record);
                arrived.notify_all();
            },
            error);
    }

    void close() { window.close(); }

    // The records so far once at least `count` have arrived, or after a generous wait.
    std::vector<win32::PresenceRecord> waitFor(std::size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        arrived.wait_for(guard, std::chrono::seconds(10), [&] { return received.size() >= count; });
        return received;
    }

    std::vector<win32::PresenceRecord> records() {
        std::lock_guard<std::mutex> guard(lock);
        return received;
    }

    unsigned long probes() const { return window.probeCount(); }

private:
    win32::PresenceWindow window;
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<win32::PresenceRecord> received;
};

}  // namespace editortest
