// The editor as a Windows host meets it: editor opcodes sent to the built DLL, with a real
// application window of the control application's class, and the real message box when there
// is none (found on screen and dismissed as a user would).
#include "../plugin/PluginTestSupport.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const wchar_t* applicationClass = L"VELOTHRIXVOICECHANGER";
constexpr const wchar_t* messageCaption = L"VST Velothrix Voice Changer";
constexpr const wchar_t* messageTextStart = L"You have to start Velothrix Voice Changer to control this VST.";
constexpr UINT trayCallback = 0x5F4;

struct Posted {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

// A hidden top-level window of the application's class on a thread of its own, recording the
// messages posted to it.
class ApplicationWindow {
public:
    ApplicationWindow() {
        thread = std::thread([this] { run(); });
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [this] { return started; });
    }
    ~ApplicationWindow() { close(); }

    HWND handle() const { return window; }

    void close() {
        if (!thread.joinable()) return;
        if (window != nullptr) PostMessageW(window, WM_CLOSE, 0, 0);
        thread.join();
    }

    // What arrived once `count` messages are there, or after a hang guard's wait.
    std::vector<Posted> waitFor(std::size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, std::chrono::seconds(10), [&] { return received.size() >= count; });
        return received;
    }

private:
    static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<ApplicationWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (message == trayCallback && self != nullptr) {
            std::lock_guard<std::mutex> guard(self->lock);
            self->received.push_back({message, wParam, lParam});
            self->changed.notify_all();
            return 0;
        }
        if (message == WM_DESTROY) {
            PostQuitMessage(0);
            return 0;
        }
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }

    void run() {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = procedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = applicationClass;
        RegisterClassW(&windowClass);
        HWND created = CreateWindowExW(0, applicationClass, L"Velothrix", WS_OVERLAPPED, 0, 0, 100, 100, nullptr,
                                       nullptr, windowClass.hInstance, nullptr);
        if (created != nullptr) SetWindowLongPtrW(created, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        {
            std::lock_guard<std::mutex> guard(lock);
            window = created;
            started = true;
            changed.notify_all();
        }
        MSG message;
        while (created != nullptr && GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        UnregisterClassW(applicationClass, windowClass.hInstance);
    }

    std::thread thread;
    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    HWND window = nullptr;
    std::vector<Posted> received;
};

struct FoundBox {
    bool found = false;
    HWND owner = nullptr;
    std::wstring texts;  // every child's text, one after the other
};

BOOL CALLBACK collectText(HWND child, LPARAM into) {
    wchar_t text[512] = {};
    GetWindowTextW(child, text, 512);
    reinterpret_cast<std::wstring*>(into)->append(text).append(L"\n");
    return TRUE;
}

// Waits on its own thread for the message box with the plug-in's caption, reads it and presses
// its button, as a user would. Gives up after a hang guard's wait.
class MessageBoxWatcher {
public:
    MessageBoxWatcher() {
        thread = std::thread([this] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < deadline) {
                HWND box = FindWindowW(L"#32770", messageCaption);
                if (box != nullptr) {
                    box_.found = true;
                    box_.owner = GetWindow(box, GW_OWNER);
                    EnumChildWindows(box, collectText, reinterpret_cast<LPARAM>(&box_.texts));
                    PostMessageW(box, WM_COMMAND, IDOK, 0);
                    return;
                }
                Sleep(10);
            }
        });
    }
    ~MessageBoxWatcher() {
        if (thread.joinable()) thread.join();
    }
    const FoundBox& result() {
        if (thread.joinable()) thread.join();
        return box_;
    }

private:
    std::thread thread;
    FoundBox box_;
};

// A top-level window standing for the host's editor frame.
class HostWindow {
public:
    HostWindow() {
        handle = CreateWindowExW(0, L"STATIC", L"host", WS_OVERLAPPED, 0, 0, 300, 400, nullptr, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    }
    ~HostWindow() {
        if (handle != nullptr) DestroyWindow(handle);
    }
    HWND handle = nullptr;
};

class Editor : public plugintest::PluginTest {
protected:
    void SetUp() override {
        plugin = makePlugin();
        plugin->open();
    }
    VstIntPtr openEditor(HWND parent) { return plugin->dispatch(effEditOpen, 0, 0, parent); }

    std::unique_ptr<host::Plugin> plugin;
};

bool isTrayClick(const Posted& p) { return p.message == trayCallback && p.wParam == 128 && p.lParam == WM_RBUTTONDOWN; }

}  // namespace

TEST_F(Editor, WithTheApplicationPostsTheTrayClickToItsWindow) {
    ApplicationWindow application;
    ASSERT_NE(application.handle(), nullptr);
    HostWindow host;
    EXPECT_EQ(openEditor(host.handle), 0);
    const auto posted = application.waitFor(1);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_TRUE(isTrayClick(posted[0]));
    EXPECT_EQ(FindWindowW(L"#32770", messageCaption), nullptr) << "no message box while the application runs";
}

TEST_F(Editor, WithoutTheApplicationShowsTheMessageBoxOwnedByTheHostWindow) {
    ASSERT_EQ(FindWindowW(applicationClass, nullptr), nullptr);
    HostWindow host;
    ASSERT_NE(host.handle, nullptr);
    MessageBoxWatcher watcher;
    EXPECT_EQ(openEditor(host.handle), 0) << "answers once the box is dismissed";
    const FoundBox& box = watcher.result();
    ASSERT_TRUE(box.found);
    EXPECT_EQ(box.owner, host.handle);
    EXPECT_NE(box.texts.find(messageTextStart), std::wstring::npos);
}

TEST_F(Editor, EachOpenLooksTheWindowUpAgain) {
    HostWindow host;
    {
        ApplicationWindow application;
        EXPECT_EQ(openEditor(host.handle), 0);
        plugin->dispatch(effEditClose);
        EXPECT_EQ(openEditor(host.handle), 0);
        const auto posted = application.waitFor(2);
        ASSERT_EQ(posted.size(), 2u);
        EXPECT_TRUE(isTrayClick(posted[1]));
        plugin->dispatch(effEditClose);
    }
    // The application quits: the next open finds nothing and shows the box instead.
    MessageBoxWatcher watcher;
    EXPECT_EQ(openEditor(host.handle), 0);
    EXPECT_TRUE(watcher.result().found);
}
