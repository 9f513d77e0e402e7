// Local-socket helpers under the pipe and window stand-ins: where the runtime folder is, who
// may use it, and connect / listen / accept with the same-user checks. Results are Windows
// error codes (ERROR_SUCCESS on success) so callers can hand them to SetLastError.
//
// Platform code only (platform/win32, control/, host/, tests). Every function is safe from
// any thread and allocates nothing; descriptors are close-on-exec and non-blocking.
#pragma once

#include <cstddef>
#include <string_view>

#include "windows.h"

namespace win32::local {

// Fits sockaddr_un's path, terminator included.
constexpr std::size_t maxPathBytes = 108;

struct Path {
    char text[maxPathBytes] = {};
    std::size_t length = 0;
    std::string_view view() const { return {text, length}; }
};

// $XDG_RUNTIME_DIR/velothrix when XDG_RUNTIME_DIR is set to an absolute path, else
// /tmp/velothrix-UID. ERROR_INVALID_PARAMETER when it would not fit a socket address.
DWORD runtimeDir(Path& dir);

// ERROR_SUCCESS when dir is a real folder (not a symbolic link) owned by this process's
// user with no group or other permission bits; ERROR_FILE_NOT_FOUND when it is missing;
// ERROR_ACCESS_DENIED otherwise.
DWORD checkRuntimeDir(const Path& dir);

// Creates the runtime folder with mode 0700 when missing, then checks it as above.
DWORD ensureRuntimeDir(Path& dir);

// A socket name is 1..64 bytes of printable ASCII without '/' or '\\', not containing "..".
bool isValidSocketName(std::string_view name);

// NAME from "\\.\pipe\NAME" ("pipe" in any case); false for anything that is not a pipe
// name with a valid socket name.
bool pipeSocketName(std::string_view pipeName, std::string_view& name);

// DIR/NAME after checking the name and the folder (the folder's error is returned).
DWORD socketPath(std::string_view name, Path& path);

// True when the peer of a connected socket runs as this process's user.
bool peerIsSameUser(int fd);

// Connects to DIR/NAME without waiting. No listener or a stale socket file:
// ERROR_FILE_NOT_FOUND; backlog full: ERROR_PIPE_BUSY; foreign folder or peer:
// ERROR_ACCESS_DENIED; on success fd holds the connected socket.
DWORD connectSocket(std::string_view name, int& fd);

// Binds and listens on DIR/NAME, creating the folder if needed. An existing socket file is
// replaced only when nobody listens on it (else ERROR_ALREADY_EXISTS); any other kind of
// file there is left alone (ERROR_ACCESS_DENIED). path receives the socket's path.
DWORD listenSocket(std::string_view name, int backlog, int& fd, Path& path);

enum class Wait { ready, timedOut, cancelled, failed };

// Polls fd for events, or cancelFd (if >= 0) for readability; timeoutMs < 0 waits forever.
// EINTR restarts the wait with the time that is left.
Wait waitFd(int fd, short events, int cancelFd, int timeoutMs);

// Accepts the next connection of this process's user; peers of other users are closed and
// the wait goes on. On success fd holds the connection.
Wait acceptPeer(int listenFd, int cancelFd, int timeoutMs, int& fd);

}  // namespace win32::local
