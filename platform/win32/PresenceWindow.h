// The receiving side of a window (User32.h): the presence socket an application listens on
// so that FindWindowW finds it, and the record PostMessageW and SetForegroundWindow send.
//
// A PresenceWindow owns one listening socket DIR/CLASS and one thread that accepts connections
// of this user, reads their records and hands each to the handler, in the order they were sent.
// The handler runs on that thread. open/close on one control thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string_view>
#include <thread>

#include "PipeServer.h"
#include "windows.h"

namespace win32 {

struct PresenceRecord {
    enum Kind : UINT32 { postedMessage = 1, bringForward = 2 };
    UINT32 kind = postedMessage;
    UINT32 message = 0;
    UINT64 wParam = 0;
    INT64 lParam = 0;
};

// The same 24 little-endian bytes from 32- and 64-bit senders.
constexpr std::size_t presenceRecordBytes = 24;
void encodePresenceRecord(const PresenceRecord& record, BYTE (&bytes)[presenceRecordBytes]);
// False for an unknown kind.
bool decodePresenceRecord(const BYTE (&bytes)[presenceRecordBytes], PresenceRecord& record);

class PresenceWindow {
public:
    using Handler = std::function<void(const PresenceRecord&)>;

    PresenceWindow() = default;
    ~PresenceWindow();
    PresenceWindow(const PresenceWindow&) = delete;
    PresenceWindow& operator=(const PresenceWindow&) = delete;

    // Listens as the window of that class and starts the thread. False with a Windows error:
    // ERROR_ALREADY_EXISTS when another live window has the class, ERROR_ACCESS_DENIED for a
    // foreign folder, ERROR_INVALID_PARAMETER for a bad class name or when already open.
    bool open(std::string_view className, Handler handler, DWORD& error);

    // Stops the thread and removes the socket; the window is gone for FindWindowW.
    void close();

    bool isOpen() const { return thread.joinable(); }

    // Connections that carried no record: window lookups and liveness checks. (any thread)
    unsigned long probeCount() const { return probes.load(std::memory_order_acquire); }

private:
    void serve();

    PipeServer server;
    Handler onRecord;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<unsigned long> probes{0};
};

}  // namespace win32
