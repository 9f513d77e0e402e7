/*
 * Local sockets and private files in the user's runtime folder, for both the listening and the
 * connecting side. The win32::local helpers find the paths and open the sockets; their Win32 error
 * codes become results, failure kinds or words here. A connected descriptor is then read and
 * written through calls that retry after EINTR and either wait on an empty or full queue or report
 * it. Several functions read errno, so they depend on being called before anything else changes
 * it.
 */
#include "transport/LocalSocket.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "FrameKinds.h"
#include "UnixSocket.h"

namespace control {

namespace local = win32::local;

void Fd::reset() {
    if (fd >= 0) ::close(fd);
    // Makes a second reset harmless: the old number may by then belong to another open descriptor.
    fd = -1;
}

namespace {

// A name that pipeSocketName accepts is replaced by the one it yields; others pass unchanged, so
// callers may use either form.
std::string_view socketNameOf(std::string_view name) {
    std::string_view pipe;
    if (local::pipeSocketName(name, pipe)) return pipe;
    return name;
}

// Rounds down to whole milliseconds and stops at 0, because a negative wait would mean no
// time-out.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

Listener::Result Listener::listen(std::string_view name, std::string& error, int backlog) {
    // Listening again first gives up the socket held so far and removes its file, even if the new
    // attempt then fails.
    close();
    int fd = -1;
    local::Path path;
    const DWORD rc = local::listenSocket(socketNameOf(name), backlog, fd, path);
    if (rc == ERROR_ALREADY_EXISTS) {
        error = "another control application serves " + std::string(path.view());
        return Result::alreadyServed;
    }
    if (rc != ERROR_SUCCESS) {
        // A refusal is first blamed on the runtime folder; if nothing is wrong there, the file at
        // the socket's path is left as the cause.
        std::string why = rc == ERROR_ACCESS_DENIED ? runtimeFolderProblem() : errorInWords(rc);
        if (why.empty()) why = "the file there belongs to someone else or is no socket";
        error = "cannot listen on " + std::string(socketNameOf(name)) + " in " + runtimeFolder() + ": " + why;
        return Result::failed;
    }
    socket = Fd(fd);
    socketPath = std::string(path.view());
    return Result::ok;
}

Fd Listener::accept(int timeoutMs) {
    // One deadline covers the whole call, so peers turned away below do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int fd = -1;
        const int wait = timeoutMs < 0 ? -1 : remainingMs(deadline);
        // A time-out and a failure both come back as an invalid Fd.
        if (local::acceptPeer(socket.get(), -1, wait, fd) != local::Wait::ready) return Fd();
        // Owned from here on, so a peer that is turned away is closed at the end of its round.
        Fd peer(fd);
        keepWritesOfOneReadWhole(peer.get());
        if (!thisProcessOnly) return peer;
        // The kernel supplies these credentials, so the peer cannot choose the process id compared
        // here. If they cannot be had, the peer is turned away.
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
            credentials.pid == ::getpid()) {
            return peer;
        }
    }
}

void Listener::close() {
    // The file is removed only while this listener holds a socket; a second close cannot delete
    // one that another process has since put there.
    if (socket.valid() && !socketPath.empty()) ::unlink(socketPath.c_str());
    socket.reset();
    socketPath.clear();
}

std::string errorInWords(unsigned long code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND: return "no such file or folder";
        case ERROR_ACCESS_DENIED: return "permission denied";
        case ERROR_NOT_ENOUGH_MEMORY: return "out of memory";
        case ERROR_INVALID_PARAMETER: return "the name is too long or not valid";
        case ERROR_ALREADY_EXISTS: return "it is already in use";
        case ERROR_PIPE_BUSY: return "every connection is busy";
        case ERROR_NO_SYSTEM_RESOURCES: return "out of system resources (too many open files?)";
        // The code itself says too little here, so the text comes from errno, which must still be
        // that of the failed call.
        default: return std::string("system error (") + std::strerror(errno) + ")";
    }
}

Fd connectTo(std::string_view name, ConnectFailure& failure) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(connectBusyWaitMs);
    // No event tells when a backlog has room again: short pauses first, as it usually has at once.
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        int fd = -1;
        const DWORD rc = local::connectSocket(socketNameOf(name), fd);
        if (rc == ERROR_SUCCESS) {
            failure = ConnectFailure::none;
            return Fd(fd);
        }
        // Only a full backlog is worth another try; other errors end the loop at once, and one
        // without a case of its own counts as absent.
        if (rc != ERROR_PIPE_BUSY || std::chrono::steady_clock::now() >= deadline) {
            failure = rc == ERROR_PIPE_BUSY             ? ConnectFailure::busy
                      : rc == ERROR_ACCESS_DENIED       ? ConnectFailure::foreign
                      : rc == ERROR_NO_SYSTEM_RESOURCES ? ConnectFailure::resources
                                                        : ConnectFailure::absent;
            return Fd();
        }
        // Pauses run 1, 2, 4, 8, 16, 32 and then 50 ms. The extra millisecond makes up for
        // remainingMs rounding down: near the deadline the sleep would otherwise be 0 and the loop
        // would spin.
        std::this_thread::sleep_for(std::min(pause, std::chrono::milliseconds(remainingMs(deadline) + 1)));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

std::string runtimeFolder() {
    local::Path dir;
    local::runtimeDir(dir);
    return std::string(dir.view());
}

std::string describeUser(unsigned long uid) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    const std::string number = "uid " + std::to_string(uid);
    // The name found points into the local buffer, so it is copied into the result. A failed
    // lookup, also for an entry too long for the buffer, falls back to the number.
    if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
        return number;
    }
    return "'" + std::string(found->pw_name) + "' (" + number + ")";
}

// An empty result means no problem was found, and a folder that does not exist yet counts as none.
std::string runtimeFolderProblem() {
    const std::string folder = runtimeFolder();
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link is reported as one instead of being
    // judged by its target.
    if (::lstat(folder.c_str(), &st) != 0)
        return errno == ENOENT ? std::string() : folder + ": " + std::strerror(errno);
    const std::string remedy =
        ": it must be a folder of yours alone. Have it removed (its owner or root can), or set XDG_RUNTIME_DIR to a "
        "folder of yours";
    if (S_ISLNK(st.st_mode)) return folder + " is a symbolic link of " + describeUser(st.st_uid) + remedy;
    if (!S_ISDIR(st.st_mode)) return folder + " is not a folder but a file of " + describeUser(st.st_uid) + remedy;
    if (st.st_uid != ::geteuid()) return folder + " belongs to " + describeUser(st.st_uid) + ", not to you" + remedy;
    // Any permission for group or others counts: 0750 leaves 050 and is reported, 0700 leaves 0
    // and passes.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return folder + " is open to others (mode " + mode + "): it must be yours alone (chmod 700 " + folder + ")";
    }
    return {};
}

// The content goes to a temporary file in the same folder and is renamed over the name at the end,
// so a reader opening it finds the old content or the new, not a part.
std::string writePrivateFile(std::string_view name, std::string_view content) {
    local::Path dir;
    if (local::ensureRuntimeDir(dir) != ERROR_SUCCESS) {
        throw std::runtime_error(std::string(dir.view()) +
                                 ": the runtime folder is missing, belongs to someone else or is open to others");
    }
    if (!local::isValidSocketName(name)) throw std::logic_error("not a file name: " + std::string(name));
    const std::string path = std::string(dir.view()) + "/" + std::string(name);
    // mkostemp overwrites the six X's in place, so this string then holds the real name for the
    // unlink and the rename.
    std::string temporary = path + ".XXXXXX";
    // Made anew (O_EXCL), so never through a link, and 0600 whatever the umask.
    Fd file(::mkostemp(temporary.data(), O_CLOEXEC));
    auto fail = [&](const char* what) {
        // Saved before the unlink, which may change errno. Every call of fail throws, so the steps
        // after it rely on the earlier ones having worked.
        const std::string why = std::strerror(errno);
        if (file.valid()) ::unlink(temporary.c_str());
        throw std::runtime_error(std::string(what) + " " + path + ": " + why);
    };
    if (!file.valid()) fail("cannot make");
    if (::fchmod(file.get(), S_IRUSR | S_IWUSR) != 0) fail("cannot protect");
    // A write may take only part of the data; the loop goes on from where it stopped.
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t n = ::write(file.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("cannot write");
        done += static_cast<std::size_t>(n);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) fail("cannot replace");
    return path;
}

void removePrivateFile(std::string_view name) { ::unlink((runtimeFolder() + "/" + std::string(name)).c_str()); }

// Reads before it waits, so queued data is returned even with a time-out of 0. The descriptor must
// be non-blocking for the time-out to hold, and the capacity above 0, since a read of 0 bytes
// would look like a closed peer.
IoResult readSome(int fd, void* data, std::size_t capacity, std::size_t& received, int timeoutMs) {
    received = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        const ssize_t n = ::recv(fd, data, capacity, 0);
        if (n > 0) {
            received = static_cast<std::size_t>(n);
            return IoResult::ok;
        }
        if (n == 0) return IoResult::closed;
        if (errno == EINTR) continue;
        if (errno == ECONNRESET) return IoResult::closed;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return IoResult::failed;
        const local::Wait w = local::waitFd(fd, POLLIN, -1, timeoutMs < 0 ? -1 : remainingMs(deadline));
        if (w == local::Wait::timedOut) return IoResult::timedOut;
        if (w != local::Wait::ready) return IoResult::failed;
    }
}

void keepWritesOfOneReadWhole(int fd) {
    // Half the buffer, less what the kernel keeps of it for itself, must hold one read.
    constexpr int kernelShareBytes = 1024;
    constexpr int neededBytes = 2 * (static_cast<int>(wire::readBufferBytes) + kernelShareBytes);
    int size = 0;
    socklen_t length = sizeof size;
    // A buffer that is already large enough is left alone, as setting the size would shrink a
    // bigger one.
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length) == 0 && size >= neededBytes) return;
    // The kernel doubles what it is given and reports the doubled size.
    constexpr int asked = neededBytes / 2 + 1;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &asked, sizeof asked);
}

// The time-out applies to each wait, not to the whole write: a slow peer that keeps taking bytes
// can stretch it. After any result but ok, part of the data may already be sent, so the stream can
// end inside a message.
IoResult writeAll(int fd, const void* data, std::size_t size, int timeoutMs) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < size) {
        // Without MSG_NOSIGNAL a peer that has gone would raise SIGPIPE, which ends the process by
        // default.
        const ssize_t n = ::send(fd, p + done, size - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return IoResult::closed;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return IoResult::failed;
        const local::Wait w = local::waitFd(fd, POLLOUT, -1, timeoutMs);
        if (w == local::Wait::timedOut) return IoResult::timedOut;
        if (w != local::Wait::ready) return IoResult::failed;
    }
    return IoResult::ok;
}

std::size_t unreadBytes(int fd) {
    int queued = 0;
    // A failed query counts as nothing unread, which makes waitUntilRead return true.
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return 0;
    return queued > 0 ? static_cast<std::size_t>(queued) : 0;
}

bool waitUntilRead(int fd, int timeoutMs) {
    // No readiness event tells when the peer has drained a socket, so this looks at the send
    // queue every millisecond; the plug-in reads within microseconds of a write.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The queue is checked before the clock, so a drained socket gives true even with a time-out
    // of 0.
    while (unreadBytes(fd) > 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A plain writeAll is enough here: send returns once the kernel has queued the bytes, whether or
// not the peer has read them.
IoResult writeBehind(int fd, const void* data, std::size_t size, int timeoutMs) {
    return writeAll(fd, data, size, timeoutMs);
}

// Answers the bytes taken, 0 when the queue is full, or -1 on an error. MSG_DONTWAIT keeps it from
// blocking on any descriptor. The size must be above 0, as sending nothing ends in -1.
long sendSome(int fd, const void* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) return static_cast<long>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        return -1;
    }
}

// The probe takes up to 256 bytes off the queue and drops them, so it suits only sockets whose
// input is not wanted. While data is queued the answer is false; the close shows once that is
// drained.
bool peerClosed(int fd) {
    char probe[256];
    const ssize_t n = ::recv(fd, probe, sizeof probe, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Shutting down wakes a thread waiting on the socket but keeps the descriptor open, so its number
// cannot be reused under that thread.
void hangUp(int fd) { ::shutdown(fd, SHUT_RDWR); }

bool waitForActivity(int stopFd, const std::vector<int>& fds, int timeoutMs) {
    std::vector<pollfd> polled;
    polled.reserve(fds.size() + 1);
    polled.push_back({stopFd, POLLIN, 0});
    for (const int fd : fds) polled.push_back({fd, POLLIN, 0});
    const int rc = ::poll(polled.data(), polled.size(), timeoutMs);
    if (rc < 0 && errno != EINTR) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    // True only means stop. Activity on the other descriptors, a time-out and a signal all give
    // false, so the caller has to try its sockets itself.
    return rc > 0 && (polled[0].revents & POLLIN) != 0;
}

// Keeps one descriptor occupied, so that closing it later frees a place when the limit is reached.
Fd reserveDescriptor() { return Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

// EMFILE is the process's own limit, ENFILE the whole system's; call it straight after the
// failure.
bool atDescriptorLimit() { return errno == EMFILE || errno == ENFILE; }

}  // namespace control
