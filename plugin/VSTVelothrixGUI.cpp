/*
 * Stands in for a plug-in window by searching for the control application's window by class name,
 * then signalling and raising it, or showing a message box when the search fails.
 */
#include "VSTVelothrixGUI.h"

#include <windows.h>

#include <WindowContract.h>

namespace {

constexpr LPCWSTR applicationWindowClass = TEXT("VELOTHRIXVOICECHANGER");
static_assert(wire::window::isClassName(applicationWindowClass));
// Pins the message values agreed with the application, so changing them in the shared header stops
// the build here.
static_assert(wire::window::editorMessage == WM_USER + 500 && wire::window::editorLParam == WM_RBUTTONDOWN);

constexpr LPCWSTR startCaption = TEXT("VST Velothrix Voice Changer");
constexpr LPCWSTR startText = TEXT("You have to start Velothrix Voice Changer to control this VST.\n\n")
    TEXT("For best result is recommended to disable Velothrix audio system integration during VST session.");

}  // namespace

// host control thread
bool VSTVelothrixGUI::getRect(ERect** rect) {
    if (rect != nullptr) {
        rectangle = ERect{0, 0, 300, 400};
        *rect = &rectangle;
    }
    return false;
}

// host control thread
bool VSTVelothrixGUI::open(void* ptr) {
    systemWindow = ptr;
    // Looked up anew every time: the application may have started or quit since the last open.
    HWND window = FindWindowW(applicationWindowClass, nullptr);
    // A failed search gives a null handle, which IsWindow rejects.
    if (IsWindow(window)) {
        // Posting returns without waiting for the other process to handle the message.
        PostMessageW(window, wire::window::editorMessage, wire::window::editorWParam, wire::window::editorLParam);
        SetForegroundWindow(window);
    } else {
        MessageBoxW(static_cast<HWND>(systemWindow), startText, startCaption, MB_OK);
    }
    return false;
}
