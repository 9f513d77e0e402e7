#include "VSTVelothrixGUI.h"

#include <windows.h>

namespace {

constexpr LPCWSTR applicationWindowClass = u"VELOTHRIXVOICECHANGER";
// The application's notification-area icon callback: a right-button press on icon 128.
constexpr UINT trayCallbackMessage = WM_USER + 500;
constexpr WPARAM trayIconId = 128;
constexpr LPARAM trayMouseMessage = WM_RBUTTONDOWN;

constexpr LPCWSTR startCaption = u"VST Velothrix Voice Changer";
constexpr LPCWSTR startText =
    u"You have to start Velothrix Voice Changer to control this VST.\n\n"
    u"For best result is recommended to disable Velothrix audio system integration during VST session.";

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
  if (IsWindow(window)) {
    PostMessageW(window, trayCallbackMessage, trayIconId, trayMouseMessage);
    SetForegroundWindow(window);
  } else {
    MessageBoxW(static_cast<HWND>(systemWindow), startText, startCaption, MB_OK);
  }
  return false;
}
