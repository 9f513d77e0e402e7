// The control application's main window as the plug-in's editor finds it, and the one message
// the editor posts to it. Header-only: the editor and `velothrix serve` read the same values.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wire::window {

// The window class; the editor looks it up by its wide form.
inline constexpr char className[] = "VELOTHRIXVOICECHANGER";

// The application's notification-area icon callback (WM_USER + 500) for icon 128 with a
// right-button press (WM_RBUTTONDOWN): what opening the editor asks of the application.
inline constexpr std::uint32_t editorMessage = 0x0400 + 500;
inline constexpr std::uint64_t editorWParam = 128;
inline constexpr std::int64_t editorLParam = 0x0204;

// True when a wide spelling of the class name says the same as className.
template <typename Char>
constexpr bool isClassName(const Char* name) {
    for (std::size_t i = 0;; ++i) {
        if (static_cast<char32_t>(name[i]) != static_cast<char32_t>(className[i])) return false;
        if (className[i] == '\0') return true;
    }
}

}  // namespace wire::window
