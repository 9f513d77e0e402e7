// The receiving side of a window (User32.h): the presence socket an application listens on
// so that FindWindowW finds it, and the record PostMessageW and SetForegroundWindow send.
//
// A PresenceWindow owns one listening socket DIR/CLASS and one thread that accepts connections
// of this user, reads their records and hands each to the handler, in the order they were sent.
// The handler runs on that thread. open/close on one control thread.
//
// On Windows it is a real hidden top-level window of that class on a thread of its own with a
// message loop (PresenceWindowWindows.cpp); posted messages from WM_USER up reach the handler.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string_view>
#include <thread>

#include <windows.h>

#include "PipeServer.h"

namespace win32 {

struct PresenceRecord {
    // closeRequested: the window was asked to close (WM_CLOSE, as a polite end of the
    // program, or the session ending); only a real window hands it on, never a socket peer.
    enum Kind : UINT32 { postedMessage = 1, bringForward = 2, closeRequested = 3 };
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

    // Brings this application's own window forward: the console on Windows; nothing on POSIX,
    // where what the handler prints is the whole surface. (the handler's thread)
    void bringForward();

    // Connections that carried no record: window lookups and liveness checks. (any thread)
    unsigned long probeCount() const { return probes.load(std::memory_order_acquire); }

private:
#ifdef _WIN32
    static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    HWND window = nullptr;
    std::atomic<bool> closing{false};
#else
    void serve();

    PipeServer server;
    std::atomic<bool> stopping{false};
#endif
    Handler onRecord;
    std::thread thread;
    std::atomic<unsigned long> probes{0};
};

}  // namespace win32
