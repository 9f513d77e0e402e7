// Sockets of the control application, on the platform's same-user local-socket helpers: the
// two pipe servers, the presence socket and the control socket all live in the protected
// runtime folder. Blocking calls take a time-out so a silent peer can never hang a command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
    void close();
    ~Listener() { close(); }

    int fd() const { return socket.get(); }
    const std::string& path() const { return socketPath; }

private:
    Fd socket;
    std::string socketPath;
};

// Connects to a socket name in the runtime folder; invalid Fd when nobody listens there.
Fd connectTo(std::string_view name);

// A platform error code in words, for messages a user reads.
std::string errorInWords(unsigned long code);

// The runtime folder as the plug-in sees it (created 0700 when missing).
std::string runtimeFolder();

enum class IoResult { ok, timedOut, closed, failed };

// One receive of up to `capacity` bytes, waiting at most timeoutMs (< 0: forever).
IoResult readSome(int fd, void* data, std::size_t capacity, std::size_t& received, int timeoutMs);
// Exactly `size` bytes, or the reason it could not.
IoResult readExactly(int fd, void* data, std::size_t size, int timeoutMs);
// Every byte; waits at most timeoutMs each time the peer is slow. Never raises SIGPIPE.
IoResult writeAll(int fd, const void* data, std::size_t size, int timeoutMs);

// Bytes written on fd that the peer has not read yet (0 once it has read them all).
std::size_t unreadBytes(int fd);
// Waits until the peer has read everything written on fd; false on time-out.
bool waitUntilRead(int fd, int timeoutMs);

}  // namespace control
