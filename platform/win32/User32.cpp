/*
 * Emulates a few window calls by mapping each window class to a local socket of the same name. A
 * process-wide table, guarded by a mutex, gives each class a small number that serves as its
 * handle. Finding or testing a window means trying to connect to its socket, and posting means
 * opening a new connection, writing one record and closing it. No connection is kept between
 * calls, so the answer reflects the owner's state at that moment. Message boxes take a separate
 * path: they start an external dialog program and fall back to standard error.
 */
#include "User32.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "PresenceWindow.h"
#include "UnixSocket.h"

// Handed to the dialog program so that it inherits the display and session variables.
extern char** environ;

namespace {

// Windows handles stay valid while their owner lives; here a handle names a window class, so
// the same class always gives the same handle and a lookup never allocates a new one.
constexpr std::size_t maxWindowClasses = 32;

// Entries are only ever added, never moved or removed, which is what keeps a handle's number valid
// for the life of the process. The lock covers both the names and the count.
struct WindowTable {
    std::mutex lock;
    std::string classNames[maxWindowClasses];
    std::size_t used = 0;
};

WindowTable& windowTable() {
    static WindowTable table;
    return table;
}

HWND handleFor(const std::string& className) {
    WindowTable& table = windowTable();
    std::lock_guard<std::mutex> guard(table.lock);
    for (std::size_t i = 0; i < table.used; ++i) {
        if (table.classNames[i] == className) {
            // The slot number plus one, so that slot 0 gives handle 1 and null keeps meaning no
            // window.
            return reinterpret_cast<HWND>(i + 1);
        }
    }
    // Once 32 different classes are recorded, a new one gets null, while those already known still
    // resolve.
    if (table.used == maxWindowClasses) {
        return nullptr;
    }
    table.classNames[table.used] = className;
    ++table.used;
    return reinterpret_cast<HWND>(table.used);
}

// Reverses handleFor: handle 3 reads slot 2. The name is copied out under the lock, so callers can
// connect without holding it.
bool classOf(HWND hWnd, std::string& className) {
    const auto index = reinterpret_cast<std::uintptr_t>(hWnd);
    WindowTable& table = windowTable();
    std::lock_guard<std::mutex> guard(table.lock);
    if (index == 0 || index > table.used) {
        return false;
    }
    className = table.classNames[index - 1];
    return true;
}

// The first byte carries the length mark and the top bits, and each later byte carries six more.
// U+20AC takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string toUtf8(LPCWSTR text) {
    std::string out;
    if (text == nullptr) {
        return out;
    }
    for (std::size_t i = 0; text[i] != 0; ++i) {
        char32_t c = text[i];
        // Reading text[i + 1] stays in bounds because text[i] is not zero, so the next unit is at
        // worst the terminator, which fails the range test.
        if (c >= 0xD800 && c <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Each half carries ten bits. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        appendUtf8(out, c);
    }
    return out;
}

// The presence socket of a class, connected; -1 when nobody of this user listens there.
int connectWindow(const std::string& className, DWORD& error) {
    int fd = -1;
    error = win32::local::connectSocket(className, fd);
    return error == ERROR_SUCCESS ? fd : -1;
}

// Returns FALSE with the last error set for an unknown handle, a failed connection or an
// incomplete send. TRUE means the record was handed to the socket, not that the owner has read it.
BOOL sendRecord(HWND hWnd, const win32::PresenceRecord& record) {
    std::string className;
    if (!classOf(hWnd, className)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    DWORD error = ERROR_SUCCESS;
    const int fd = connectWindow(className, error);
    if (fd < 0) {
        // A class whose socket no longer answers is a window that is gone, so the caller sees an
        // invalid handle instead of a missing file.
        SetLastError(error == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_HANDLE : error);
        return FALSE;
    }
    BYTE bytes[win32::presenceRecordBytes];
    win32::encodePresenceRecord(record, bytes);
    // A fresh connection's buffer holds one small record, so this never waits for the reader.
    const ssize_t sent = ::send(fd, bytes, sizeof bytes, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
    // A partial send counts as a failure just like -1, since the receiver could not rebuild the
    // record from it.
    if (sent != static_cast<ssize_t>(sizeof bytes)) {
        SetLastError(ERROR_NO_DATA);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

bool desktopSession() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        // A variable that is set but empty counts as unset.
        if (value != nullptr && value[0] != '\0') {
            return true;
        }
    }
    return false;
}

// The tool's file in the first absolute PATH folder that has it, or empty.
std::string findOnPath(const std::string& tool) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return {};
    }
    std::string folders = path;
    std::size_t start = 0;
    // For "/usr/bin:/bin" (13 bytes) the starts are 0 and 9; the last entry ends at 13, so start
    // becomes 14 and the loop stops.
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos) {
            end = folders.size();
        }
        // An empty entry would mean the current folder; a host's working folder is not trusted.
        if (end > start && folders[start] == '/') {
            const std::string candidate = folders.substr(start, end - start) + "/" + tool;
            struct stat info;
            // stat follows links, so a linked tool is accepted. The regular-file test is needed
            // because folders usually pass X_OK too.
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        start = end + 1;
    }
    return {};
}

// Builds the whole argument list, program name first. Each string is an argument of its own, so
// spaces and quotes in caption or text need no escaping.
std::vector<std::string> dialogCommand(const std::string& tool, HWND owner, const std::string& caption,
                                       const std::string& text) {
    const std::string ownerId = std::to_string(reinterpret_cast<std::uintptr_t>(owner));
    if (tool == "zenity") {
        // Without --no-markup, characters such as < and & in the text would be read as markup.
        std::vector<std::string> args{"zenity", "--info", "--no-markup", "--title", caption, "--text", text};
        if (owner != nullptr) {
            args.push_back("--attach=" + ownerId);
        }
        return args;
    }
    if (tool == "kdialog") {
        std::vector<std::string> args{"kdialog", "--title", caption};
        if (owner != nullptr) {
            args.insert(args.end(), {"--attach", ownerId});
        }
        args.insert(args.end(), {"--msgbox", text});
        return args;
    }
    // Used for any other tool name; here owner has no effect.
    return {"xmessage", "-center", "-buttons", "OK:0", "-title", caption, text};
}

// Runs the tool and waits for it; false when it could not be started.
bool runDialog(const std::string& file, const std::vector<std::string>& command) {
    // Holds pointers into command's strings, so command must stay unchanged until the spawn. The
    // list has to end with a null pointer.
    std::vector<char*> argv;
    for (const std::string& arg : command) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, file.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        return false;
    }
    int status = 0;
    // The exit status is ignored: a tool that started counts as having shown the box, however it
    // ended, and no other tool is tried.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // ECHILD (a host that reaps its children itself) still means the box has closed.
    return true;
}

void writeToStandardError(const std::string& caption, const std::string& text) {
    const std::string message = caption + "\n" + text + "\n";
    std::size_t done = 0;
    while (done < message.size()) {
        // write may take only part of the message, so the loop continues from what is done. It
        // gives up silently on other errors, as there is nowhere left to report them.
        const ssize_t wrote = ::write(STDERR_FILENO, message.data() + done, message.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return;
        }
        done += static_cast<std::size_t>(wrote);
    }
}

}  // namespace

// any thread
HWND WINAPI FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
    if (lpClassName == nullptr || (lpWindowName != nullptr && lpWindowName[0] != 0)) {
        return nullptr;
    }
    // The class name becomes a file name, so it has to pass the socket name rules; a class with
    // non-ASCII characters is never found.
    const std::string className = toUtf8(lpClassName);
    if (!win32::local::isValidSocketName(className)) {
        return nullptr;
    }
    DWORD error = ERROR_SUCCESS;
    const int fd = connectWindow(className, error);
    // A full backlog still means the application is there.
    if (fd < 0 && error != ERROR_PIPE_BUSY) {
        return nullptr;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    // Reached only when a listener exists, so names that nobody serves use up no table slots.
    return handleFor(className);
}

// any thread
BOOL WINAPI IsWindow(HWND hWnd) {
    std::string className;
    if (!classOf(hWnd, className)) {
        return FALSE;
    }
    DWORD error = ERROR_SUCCESS;
    const int fd = connectWindow(className, error);
    if (fd >= 0) {
        ::close(fd);
        return TRUE;
    }
    // Other errors, including denied access or a lack of resources, answer FALSE although they do
    // not prove that the owner has gone.
    return error == ERROR_PIPE_BUSY ? TRUE : FALSE;
}

// any thread
BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    win32::PresenceRecord record;
    record.kind = win32::PresenceRecord::postedMessage;
    record.message = Msg;
    // Widened to 64 bits so the record has the same fields whatever the pointer size. lParam goes
    // through a signed type, so -1 stays -1.
    record.wParam = static_cast<UINT64>(wParam);
    record.lParam = static_cast<INT64>(lParam);
    return sendRecord(hWnd, record);
}

// any thread
BOOL WINAPI SetForegroundWindow(HWND hWnd) {
    win32::PresenceRecord record;
    record.kind = win32::PresenceRecord::bringForward;
    return sendRecord(hWnd, record);
}

// any thread; blocks until the box is dismissed, as a modal box does.
int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT /*uType*/) {
    // A null caption or text becomes an empty string.
    const std::string caption = toUtf8(lpCaption);
    const std::string text = toUtf8(lpText);
    if (desktopSession()) {
        for (const char* tool : {"zenity", "kdialog", "xmessage"}) {
            const std::string file = findOnPath(tool);
            // If a tool is missing or cannot be started, the next one is tried; the first that
            // starts ends the search.
            if (!file.empty() && runDialog(file, dialogCommand(tool, hWnd, caption, text))) {
                return IDOK;
            }
        }
    }
    // Reached without a desktop session or when no tool could be started. This path does not wait
    // for the user.
    writeToStandardError(caption, text);
    return IDOK;
}
