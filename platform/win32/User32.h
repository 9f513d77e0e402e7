// The user32 subset the editor uses, on POSIX. A top-level window of class C is the presence
// socket DIR/C of the application that owns it (DIR as for the pipes, same user only);
// messages posted to it travel as one small record per connection (PresenceWindow.h holds the
// record and the receiving side). Window titles do not exist here.
// Every function may be called from any thread; none waits on the window's owner.
#pragma once

#include "windows.h"

struct HWND__;
using HWND = HWND__*;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;

constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_RBUTTONDOWN = 0x0204;

constexpr UINT MB_OK = 0x00000000;
constexpr int IDOK = 1;

// A handle for the window of that class while something of this user listens on its presence
// socket; NULL otherwise (no socket, a stale socket file, a foreign folder or peer). A title
// never matches, since windows here have none.
HWND WINAPI FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName);

// TRUE while the window's owner still listens.
BOOL WINAPI IsWindow(HWND hWnd);

// Sends (message, wParam, lParam) to the window without waiting for it to be read.
BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// Asks the window's owner to bring its user interface forward.
BOOL WINAPI SetForegroundWindow(HWND hWnd);

// In a desktop session (DISPLAY or WAYLAND_DISPLAY set) runs the first dialog tool found on
// PATH (zenity, kdialog, xmessage) without a shell, caption and text as their own arguments,
// attached to hWnd when the tool can be, and waits for it to close; otherwise, or when no tool
// runs, writes caption and text to standard error. Answers IDOK (only MB_OK boxes exist).
int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);
