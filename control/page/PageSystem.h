// What the control page needs of the system, on POSIX (PageSystemPosix.cpp) and on Windows
// (PageSystemWindows.cpp).
#pragma once

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <string>

namespace control::pagesystem {

// Bytes from the system's random source; throws std::runtime_error.
void randomBytes(unsigned char* bytes, std::size_t size);

std::tm localTime(std::time_t when);

// The page's folder `leaf` (sounds, recordings) of this user: $XDG_DATA_HOME/velothrix/LEAF
// (~/.local/share when unset); on Windows %LOCALAPPDATA%\Velothrix\LEAF.
std::filesystem::path dataFolder(const char* leaf);
// Where --sounds and --recordings say their defaults are.
inline constexpr char dataFolderHelp[] =
#ifdef _WIN32
    "%LOCALAPPDATA%\\Velothrix\\";
#else
    "$XDG_DATA_HOME/velothrix/";
#endif

// Makes `folder` (its parents as needed) as this user's alone: 0700, on Windows an access list
// of this user alone. Throws std::runtime_error.
void makePrivateFolder(const std::filesystem::path& folder);

// After `file` is written in such a folder: keeps it this user's alone whatever the folder
// passes on (on POSIX its writer made it 0600). Throws std::runtime_error.
void keepFilePrivate(const std::filesystem::path& file);

// What writePrivateFile put under `name`, when this user alone can read it; empty otherwise.
std::string readPrivateFile(const char* name, std::size_t maxBytes);

// Hands the page opener (a file) to the user's browser without waiting for the browser:
// xdg-open run directly, never through a shell; on Windows the file's own program
// (ShellExecuteEx). Says on standard error when it cannot.
void showInBrowser(const std::string& opener);

}  // namespace control::pagesystem
