// Sockets of the control application. On POSIX they are the platform's same-user local sockets
// in the protected runtime folder; on Windows an Fd names one of this process's named-pipe
// ends (LocalSocketWindows.cpp). Blocking calls take a time-out so a silent peer can never hang
// a command.
#pragma once

#include <cstddef>
#include <cstdint>
#ifdef _WIN32
#include <filesystem>
#endif
#include <string>
#include <string_view>
#include <vector>

namespace control {

class Fd {
public:
    Fd() = default;
    explicit Fd(int value) : fd(value) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd = other.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd; }
    bool valid() const { return fd >= 0; }
    int release() {
        const int v = fd;
        fd = -1;
        return v;
    }
    void reset();

private:
    int fd = -1;
};

// A listening socket in the runtime folder; removes its socket file when destroyed.
class Listener {
public:
    enum class Result { ok, alreadyServed, failed };

    // `name` is a socket name (a window class, the control socket) or "\\.\pipe\NAME".
    // `backlog`: connections that may wait to be accepted; a client finds the rest busy.
    Result listen(std::string_view name, std::string& error, int backlog = 16);
    // Waits at most timeoutMs for a connection of this user; an invalid Fd on time-out.
    Fd accept(int timeoutMs);
    // From now on, connections from other processes are closed unseen: a render's pipes are
    // for the plug-ins it hosts itself.
    void acceptOnlyThisProcess() { thisProcessOnly = true; }
    void close();
    ~Listener() { close(); }

    int fd() const { return socket.get(); }
    const std::string& path() const { return socketPath; }

private:
    Fd socket;
    std::string socketPath;
    bool thisProcessOnly = false;
};

// Why connectTo found no one to talk to: nobody listens; every connection stayed busy for
// connectBusyWaitMs; the runtime folder, or whoever listens there, is another user's (or the
// folder is open to others); the process ran out of descriptors.
enum class ConnectFailure { none, absent, busy, foreign, resources };

// How long a listener whose backlog is full is tried again: under load it is taking
// connections, only not as fast as they come.
inline constexpr int connectBusyWaitMs = 5000;

// Connects to a socket name in the runtime folder; an invalid Fd when it cannot, and why.
Fd connectTo(std::string_view name, ConnectFailure& failure);

// What is wrong with the runtime folder for this user, in words ("/tmp/velothrix-1000 belongs
// to 'mallory' (uid 1001)"), or empty when it is usable or missing.
std::string runtimeFolderProblem();

// A platform error code in words, for messages a user reads.
std::string errorInWords(unsigned long code);

// The runtime folder as the plug-in sees it (created 0700 when missing).
std::string runtimeFolder();

#ifndef _WIN32
// A user as messages name one: "'alice' (uid 1000)", or "uid 1000" when the system has no name.
std::string describeUser(unsigned long uid);
#else
// Makes `folder` (and its parents) with an access list that admits this user alone, inherited
// by what is made in it; an existing folder is kept as it is unless it is a link. Throws
// std::runtime_error.
void makePrivateFolder(const std::filesystem::path& folder);
// Gives `file` an access list that admits this user alone, whatever its folder passes on.
void makeFilePrivate(const std::filesystem::path& file);
#endif

// Puts `content` into the file `name` in the runtime folder (made and checked as for the
// sockets; on Windows %LOCALAPPDATA%\Velothrix), readable by this user alone, in one step:
// what was there before, a link included, is replaced and never followed. Returns its path;
// throws std::runtime_error.
std::string writePrivateFile(std::string_view name, std::string_view content);
// Removes the file `name` that writePrivateFile made, if it is there.
void removePrivateFile(std::string_view name);

enum class IoResult { ok, timedOut, closed, failed };

// One receive of up to `capacity` bytes, waiting at most timeoutMs (< 0: forever).
IoResult readSome(int fd, void* data, std::size_t capacity, std::size_t& received, int timeoutMs);
// Exactly `size` bytes, or the reason it could not.
inline IoResult readExactly(int fd, void* data, std::size_t size, int timeoutMs) {
    auto* p = static_cast<std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < size) {
        std::size_t got = 0;
        const IoResult r = readSome(fd, p + done, size - done, got, timeoutMs);
        if (r != IoResult::ok) return r;
        done += got;
    }
    return IoResult::ok;
}
// Every byte; waits at most timeoutMs each time the peer is slow. Never raises SIGPIPE.
IoResult writeAll(int fd, const void* data, std::size_t size, int timeoutMs);

// A write to a plug-in is padded to exactly one of its reads, which then takes it whole only if
// the write travels in one piece. A stream socket keeps a write in one piece while it fits in
// half its send buffer (a pipe on Windows always does): a system default below that is raised
// as far as the system allows. Every accepted connection gets it.
void keepWritesOfOneReadWhole(int fd);

// Bytes written on fd that the peer has not read yet (0 once it has read them all).
std::size_t unreadBytes(int fd);
// Waits until the peer has read everything written on fd; false on time-out.
bool waitUntilRead(int fd, int timeoutMs);

// Hands every byte to the connection without waiting for the peer to read them: the bytes are
// the connection's from then on. Use it only once unreadBytes(fd) is 0.
IoResult writeBehind(int fd, const void* data, std::size_t size, int timeoutMs);
// Without waiting: how many bytes of `data` the connection took (0: no room now), or -1 when the
// peer is gone.
long sendSome(int fd, const void* data, std::size_t size);
// Without waiting: true when the peer has closed. What it sent is dropped.
bool peerClosed(int fd);
// Ends a connection from another thread: its reads and writes fail from then on.
void hangUp(int fd);

// Waits until stopFd is signalled (true) or something on `fds` (connections and listeners) may
// be ready, at most timeoutMs (false). Throws std::runtime_error when the wait itself fails.
bool waitForActivity(int stopFd, const std::vector<int>& fds, int timeoutMs);

// A descriptor held back for the moment the process runs out of them (invalid where the
// platform has no such limit), and whether the last failed accept hit that limit.
Fd reserveDescriptor();
bool atDescriptorLimit();

#ifdef _WIN32
// A descriptor for a Windows event (which stays the caller's), for waitForActivity's stop.
int eventDescriptor(void* event);
// The event behind such a descriptor, null for any other.
void* eventOf(int fd);
#endif

}  // namespace control
