/*
 * Turns a validated socket name into a path inside a private per-user folder, then connects to it
 * or listens on it, and accepts clients. The path is built in a caller-supplied fixed buffer, and
 * errno values become Windows error codes on the way out. Both ends go through the same checks:
 * name first, then folder, then the user id of the process at the other end. Clients only look the
 * folder up, while the listening side creates it and clears a dead socket file before binding.
 * Waiting is built on poll with a fixed deadline, so retries do not stretch the caller's timeout.
 */
#include "UnixSocket.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace win32::local {
namespace {

constexpr std::size_t maxNameBytes = 64;

// All or nothing: a part that does not fit leaves path unchanged. One byte stays reserved for the
// terminator, so a path of 100 bytes accepts 7 more but refuses 8.
bool append(Path& path, std::string_view part) {
    if (path.length + part.size() >= maxPathBytes) return false;
    std::memcpy(path.text + path.length, part.data(), part.size());
    path.length += part.size();
    path.text[path.length] = '\0';
    return true;
}

bool toAddress(const Path& path, sockaddr_un& address) {
    // The zeroed structure also supplies the terminator, since only the path's own bytes are
    // copied below.
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.length == 0 || path.length >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.text, path.length);
    return true;
}

int newSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

// Connect outcome before any peer check: the connected fd, or the Windows error.
DWORD rawConnect(const Path& path, int& fd) {
    fd = -1;
    sockaddr_un address;
    if (!toAddress(path, address)) return ERROR_INVALID_PARAMETER;
    int s = newSocket();
    if (s < 0) return ERROR_NO_SYSTEM_RESOURCES;
    int rc;
    do {
        rc = ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        fd = s;
        return ERROR_SUCCESS;
    }
    // Saved before close, which may overwrite errno.
    int const failure = errno;
    ::close(s);
    // listenSocket takes ERROR_FILE_NOT_FOUND as proof that nobody listens and then deletes the
    // file, so whatever maps to that code here also makes a socket file replaceable. EAGAIN is how
    // a non-blocking connect reports a full backlog, which means a live server.
    switch (failure) {
        case ENOENT:
        case ECONNREFUSED:
        case ENOTDIR: return ERROR_FILE_NOT_FOUND;
        case EAGAIN: return ERROR_PIPE_BUSY;
        case EACCES:
        case EPERM: return ERROR_ACCESS_DENIED;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: return ERROR_NO_SYSTEM_RESOURCES;
        default: return ERROR_FILE_NOT_FOUND;
    }
}

}  // namespace

// Only composes the path; nothing is created or looked up. A relative XDG_RUNTIME_DIR is ignored
// as if unset.
DWORD runtimeDir(Path& dir) {
    dir = Path{};
    char const* base = std::getenv("XDG_RUNTIME_DIR");
    if (base != nullptr && base[0] == '/') {
        if (!append(dir, base) || !append(dir, "/velothrix")) return ERROR_INVALID_PARAMETER;
        return ERROR_SUCCESS;
    }
    // The prefix takes 15 bytes and a 32-bit id at most 10 digits, so with the terminator 26 bytes
    // are enough and the append below cannot fail.
    char fallback[48];
    std::snprintf(fallback, sizeof fallback, "/tmp/velothrix-%u", static_cast<unsigned>(::geteuid()));
    append(dir, fallback);
    return ERROR_SUCCESS;
}

DWORD checkRuntimeDir(const Path& dir) {
    struct stat info;
    // lstat examines a symbolic link itself rather than its target, so a link fails the S_ISDIR
    // test.
    if (::lstat(dir.text, &info) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    }
    // The mask 077 covers the group and other bits: mode 0700 gives 0 and passes, 0750 leaves 050
    // and is refused.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

DWORD ensureRuntimeDir(Path& dir) {
    if (DWORD const error = runtimeDir(dir); error != ERROR_SUCCESS) return error;
    if (::mkdir(dir.text, 0700) == 0) {
        // The umask may have taken bits away; the owner needs all three.
        ::chmod(dir.text, 0700);
    } else if (errno != EEXIST) {
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    }
    // Runs for a folder that already existed too, because EEXIST tells nothing about its owner,
    // mode or type.
    return checkRuntimeDir(dir);
}

bool isValidSocketName(std::string_view name) {
    if (name.empty() || name.size() > maxNameBytes) return false;
    if (name.find("..") != std::string_view::npos) return false;
    for (char const c : name) {
        // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it
        // is unsigned, they fail the second.
        if (c <= ' ' || c > '~' || c == '/' || c == '\\') return false;
    }
    return true;
}

bool pipeSocketName(std::string_view pipeName, std::string_view& name) {
    constexpr std::string_view head = "\\\\.\\";
    constexpr std::string_view word = "pipe";
    // The fixed part is 4 + 4 + 1 = 9 bytes, so at least 10 are needed. This also keeps the
    // indexing below in range.
    if (pipeName.size() <= head.size() + word.size() + 1) return false;
    if (pipeName.substr(0, head.size()) != head) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = pipeName[head.size() + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    if (pipeName[head.size() + word.size()] != '\\') return false;
    std::string_view const rest = pipeName.substr(head.size() + word.size() + 1);
    if (!isValidSocketName(rest)) return false;
    // Set only on success, and it points into pipeName's storage, which must outlive it.
    name = rest;
    return true;
}

DWORD socketPath(std::string_view name, Path& path) {
    if (!isValidSocketName(name)) return ERROR_INVALID_PARAMETER;
    if (DWORD const error = runtimeDir(path); error != ERROR_SUCCESS) return error;
    if (DWORD const error = checkRuntimeDir(path); error != ERROR_SUCCESS) return error;
    if (!append(path, "/") || !append(path, name)) return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

bool peerIsSameUser(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // The kernel supplies these credentials, not the peer. If they cannot be read, the peer counts
    // as another user.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
    return size == sizeof credentials && credentials.uid == ::geteuid();
}

DWORD connectSocket(std::string_view name, int& fd) {
    fd = -1;
    Path path;
    if (DWORD const error = socketPath(name, path); error != ERROR_SUCCESS) return error;
    int s;
    if (DWORD const error = rawConnect(path, s); error != ERROR_SUCCESS) return error;
    // The folder check covers the path only; this one covers the process that actually answered.
    if (!peerIsSameUser(s)) {
        ::close(s);
        return ERROR_ACCESS_DENIED;
    }
    fd = s;
    return ERROR_SUCCESS;
}

DWORD listenSocket(std::string_view name, int backlog, int& fd, Path& path) {
    fd = -1;
    path = Path{};
    if (!isValidSocketName(name)) return ERROR_INVALID_PARAMETER;
    if (DWORD const error = ensureRuntimeDir(path); error != ERROR_SUCCESS) return error;
    if (!append(path, "/") || !append(path, name)) return ERROR_INVALID_PARAMETER;
    sockaddr_un address;
    if (!toAddress(path, address)) return ERROR_INVALID_PARAMETER;

    // bind refuses a path that already exists, so an old file has to be judged and removed first.
    struct stat info;
    if (::lstat(path.text, &info) == 0) {
        if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) return ERROR_ACCESS_DENIED;
        int probe;
        DWORD const probed = rawConnect(path, probe);
        // Either result proves a live server. With a full backlog probe stays -1, so there is
        // nothing to close.
        if (probed == ERROR_SUCCESS || probed == ERROR_PIPE_BUSY) {
            if (probe >= 0) ::close(probe);
            return ERROR_ALREADY_EXISTS;
        }
        // Denied access or a lack of resources does not show whether a server is alive, so the
        // file stays.
        if (probed != ERROR_FILE_NOT_FOUND) return probed;
        // Nobody listens: the file is left over from a server that ended without cleaning up.
        if (::unlink(path.text) != 0 && errno != ENOENT) return ERROR_ACCESS_DENIED;
    }

    int s = newSocket();
    if (s < 0) return ERROR_NO_SYSTEM_RESOURCES;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        int const failure = errno;
        ::close(s);
        // A file that appeared after the check above belongs to another server that started
        // meanwhile.
        return failure == EADDRINUSE ? ERROR_ALREADY_EXISTS : ERROR_ACCESS_DENIED;
    }
    // Only the owner may connect, whatever the folder's state later.
    ::chmod(path.text, 0600);
    // Connections are refused until this call, so the mode is already set when the first client
    // can get in. On failure the file that bind created is removed again.
    if (::listen(s, backlog < 0 ? 0 : backlog) != 0) {
        ::close(s);
        ::unlink(path.text);
        return ERROR_NO_SYSTEM_RESOURCES;
    }
    fd = s;
    return ERROR_SUCCESS;
}

Wait waitFd(int fd, short events, int cancelFd, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    auto const deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
    nfds_t const count = cancelFd >= 0 ? 2 : 1;
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            // Rounded up so that the last fraction of a millisecond becomes a wait of 1 rather
            // than a busy loop of zero waits.
            auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        fds[0].revents = 0;
        fds[1].revents = 0;
        int const rc = ::poll(fds, count, wait);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return Wait::failed;
        }
        // Tested first, so cancellation wins when both descriptors are ready.
        if (count == 2 && fds[1].revents != 0) return Wait::cancelled;
        if (fds[0].revents & POLLNVAL) return Wait::failed;
        // A hang-up or error also counts as ready, even if not in events; the caller meets it on
        // its next call on fd.
        if (fds[0].revents != 0) return Wait::ready;
        if (rc == 0 && timeoutMs >= 0 && Clock::now() >= deadline) return Wait::timedOut;
    }
}

Wait acceptPeer(int listenFd, int cancelFd, int timeoutMs, int& fd) {
    using Clock = std::chrono::steady_clock;
    // One deadline covers all rounds, so refused peers cannot extend the wait.
    auto const deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    fd = -1;
    for (;;) {
        int left = -1;
        if (timeoutMs >= 0) {
            auto const ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            left = ms > 0 ? static_cast<int>(ms) : 0;
        }
        Wait const waited = waitFd(listenFd, POLLIN, cancelFd, left);
        if (waited != Wait::ready) return waited;
        int const s = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (s < 0) {
            // The client may be gone between poll and accept; as the listener is non-blocking this
            // shows up as an error instead of a hang.
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
            return Wait::failed;
        }
        if (!peerIsSameUser(s)) {
            ::close(s);
            continue;
        }
        fd = s;
        return Wait::ready;
    }
}

}  // namespace win32::local
