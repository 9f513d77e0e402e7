// The application's window on the real Windows API: a hidden top-level window (FindWindowW does
// not see message-only windows) made with RegisterClassW and CreateWindowExW on a thread of its
// own, whose message loop hands the posted messages to the handler.
#include "PresenceWindow.h"

#include <future>
#include <string>
#include <utility>

namespace win32 {
namespace {

// Admits 1 to 255 visible ASCII characters, no spaces. Each char then maps to one wide character,
// which the plain copy in open() relies on.
bool isValidClassName(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    for (char const c : name) {
        if (c < 0x21 || c > 0x7E) return false;
    }
    return true;
}

}  // namespace

// Runs on the window's thread, called from the message loop and during creation.
LRESULT CALLBACK PresenceWindow::windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto const* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        // The pointer is the this given to CreateWindowExW. Messages that arrive earlier find no
        // object and get default handling.
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* const self = reinterpret_cast<PresenceWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // The upper bound is exclusive, so 0xBFFF is the last message handed on.
    if (self != nullptr && message >= WM_USER && message < 0xC000) {
        PresenceRecord record;
        record.kind = PresenceRecord::postedMessage;
        record.message = message;
        record.wParam = static_cast<UINT64>(wParam);
        record.lParam = static_cast<INT64>(lParam);
        if (self->onRecord) self->onRecord(record);
        return 0;
    }
    if (message == WM_CLOSE || (message == WM_ENDSESSION && wParam != FALSE)) {
        // Once close() has set the flag, WM_CLOSE destroys the window; WM_DESTROY then posts the
        // quit message that ends the loop.
        if (self == nullptr || self->closing.load()) {
            DestroyWindow(window);
        } else if (self->onRecord) {
            // The program decides how it ends; close() destroys the window on the way out.
            PresenceRecord record;
            record.kind = PresenceRecord::closeRequested;
            record.message = message;
            self->onRecord(record);
        }
        return 0;
    }
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

PresenceWindow::~PresenceWindow() { close(); }

bool PresenceWindow::open(std::string_view className, Handler handler, DWORD& error) {
    if (isOpen() || !isValidClassName(className)) {
        error = ERROR_INVALID_PARAMETER;
        return false;
    }
    std::wstring const wide(className.begin(), className.end());
    // Registration below accepts an existing class, so this lookup is what refuses a second
    // window.
    if (FindWindowW(wide.c_str(), nullptr) != nullptr) {
        error = ERROR_ALREADY_EXISTS;
        return false;
    }
    onRecord = std::move(handler);
    std::promise<std::pair<HWND, DWORD>> made;
    auto madeFuture = made.get_future();
    // The name is captured by value because the thread still needs it to unregister the class,
    // long after open() has returned.
    thread = std::thread([this, wide, &made] {
        HINSTANCE const instance = GetModuleHandleW(nullptr);
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = &PresenceWindow::windowProcedure;
        windowClass.hInstance = instance;
        windowClass.lpszClassName = wide.c_str();
        if (RegisterClassW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            made.set_value({nullptr, GetLastError()});
            return;
        }
        HWND const created =
            CreateWindowExW(0, wide.c_str(), wide.c_str(), WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance, this);
        if (created == nullptr) {
            // Saved first, since UnregisterClassW may overwrite the last error.
            DWORD const why = GetLastError();
            UnregisterClassW(wide.c_str(), instance);
            // A zero error code is replaced, so a failed creation is not reported as success.
            made.set_value({nullptr, why != ERROR_SUCCESS ? why : ERROR_INVALID_WINDOW_HANDLE});
            return;
        }
        made.set_value({created, ERROR_SUCCESS});
        MSG message;
        // GetMessageW returns 0 for the quit message and -1 on error; both end the loop.
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        UnregisterClassW(wide.c_str(), instance);
    });
    // Waits until the thread has made its window or given up. After a failure it is joined, so
    // isOpen() is false again.
    auto const [created, why] = madeFuture.get();
    if (created == nullptr) {
        thread.join();
        onRecord = nullptr;
        error = why;
        return false;
    }
    window = created;
    error = ERROR_SUCCESS;
    return true;
}

// Must not run on the window's thread, as from the handler, because it joins that thread.
void PresenceWindow::close() {
    if (!thread.joinable()) return;
    // WM_CLOSE runs on the window's thread, which destroys the window and leaves its loop.
    closing.store(true);
    // Posted after the flag is set; otherwise the handler would get a close request, the window
    // would stay and the join would not return.
    PostMessageW(window, WM_CLOSE, 0, 0);
    thread.join();
    window = nullptr;
    onRecord = nullptr;
    // Cleared so that a window opened later passes its close requests to the handler again.
    closing.store(false);
}

void PresenceWindow::bringForward() {
    // A process without a console gets a null handle, and nothing happens.
    if (HWND const console = GetConsoleWindow()) SetForegroundWindow(console);
}

}  // namespace win32
