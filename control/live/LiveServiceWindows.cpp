/*
 * Makes live start at login through a value under the user's Run key, and takes that value away
 * again. Installing reads the options file, or writes an example when it cannot open one, and
 * builds a single command line from the program's path and those options. The value holds a copy
 * of the options, so an edit of the file counts only after another install. Removing deletes the
 * value alone: the options file and a live that is running stay as they are.
 */
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "live/LiveService.h"
#include "settings/LastSettings.h"

namespace control {

namespace fs = std::filesystem;

namespace {

fs::path thisProgram() {
    std::wstring path(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // The call returns 0 on failure and the full buffer size when the path was cut, so a shortened
    // path is never registered.
    if (n == 0 || n >= path.size()) throw std::runtime_error("cannot tell where this program is");
    path.resize(n);
    return path;
}

// UTF-8 to UTF-16: the first call only counts, the second fills. With the length given, no
// terminator is counted: the two bytes of "é" make n = 1. Empty text returns early because the
// call fails on a length of 0.
std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// The way back, for the message on the console; the registry gets the wide text itself.
std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The registry functions return their error code directly, so it is passed in and not fetched with
// GetLastError.
std::string systemMessage(LSTATUS code) { return std::system_category().message(static_cast<int>(code)); }

// Each line begins with #, so the file read back unchanged yields no options.
constexpr char optionsExample[] =
    "# Options for `velothrix live` as it starts at login, on one line; the settings in force when\n"
    "# live last ran are its start. Run `velothrix live --install-service` again after a change.\n"
    "# For example: --output \"CABLE Input\" --monitor --preset NAME\n";

// The options of the file: its lines without comments, joined; written with the example when
// there is none.
std::string loginOptions() {
    const fs::path file = loginOptionsFile();
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::error_code ec;
        // Failing to make the folder or the file does not stop the install: only the message is
        // left out, and live starts without options.
        fs::create_directories(file.parent_path(), ec);
        std::ofstream out(file, std::ios::binary);
        out << optionsExample;
        if (out) std::printf("velothrix: wrote %s for the options live starts with at login\n", file.string().c_str());
        return {};
    }
    std::string options;
    std::string line;
    while (std::getline(in, line)) {
        // Binary mode keeps the \r of Windows line ends, so it is trimmed here with the blanks. In
        // "  --monitor \r" first is 2 and last is 10, which leaves the 9 characters of --monitor.
        // A # further along a line stays part of the options.
        const std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        const std::size_t last = line.find_last_not_of(" \t\r");
        options += (options.empty() ? "" : " ") + line.substr(first, last - first + 1);
    }
    return options;
}

}  // namespace

fs::path loginOptionsFile() { return lastSettingsFile().parent_path() / "live-options.txt"; }

std::wstring loginCommandLine(const fs::path& program, const std::string& options) {
    const std::wstring path = program.wstring();
    // The program's own name is taken up to the next quote, with no escapes: a Windows path has
    // no quote and never ends in a backslash.
    if (path.find(L'"') != std::wstring::npos) throw std::runtime_error("a program path with a quote in it");
    std::wstring line = L"\"" + path + L"\" live --resume";
    // Appended as written, so quotes around a name with spaces must already be in the options
    // file.
    if (!options.empty()) line += L" " + wide(options);
    return line;
}

int installService() {
    // Built before the registry is touched: an unusable program path throws and leaves an earlier
    // entry as it was.
    const std::wstring line = loginCommandLine(thisProgram(), loginOptions());
    HKEY key = nullptr;
    LSTATUS r = RegCreateKeyExW(HKEY_CURRENT_USER, loginRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (r == ERROR_SUCCESS) {
        // The size is in bytes and includes the terminator: a line of 30 characters gives (30 + 1)
        // * 2 = 62. An existing value is replaced.
        r = RegSetValueExW(key, loginValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(line.c_str()),
                           static_cast<DWORD>((line.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
    }
    if (r != ERROR_SUCCESS) throw std::runtime_error("cannot write the login entry: " + systemMessage(r));
    std::printf("velothrix: live starts at your next login: %s\n", narrow(line).c_str());
    return 0;
}

int removeService() {
    HKEY key = nullptr;
    LSTATUS r = RegOpenKeyExW(HKEY_CURRENT_USER, loginRunKey, 0, KEY_SET_VALUE, &key);
    if (r == ERROR_SUCCESS) {
        r = RegDeleteValueW(key, loginValueName);
        RegCloseKey(key);
    }
    // Either the key or the value may be missing; both mean there is nothing to undo, which counts
    // as success.
    if (r == ERROR_FILE_NOT_FOUND) {
        std::printf("velothrix: live was not started at login\n");
        return 0;
    }
    if (r != ERROR_SUCCESS) throw std::runtime_error("cannot remove the login entry: " + systemMessage(r));
    std::printf("velothrix: live no longer starts at login\n");
    return 0;
}

}  // namespace control
