// Server end of a pipe: what the control application and the tests use as a named pipe
// server. On POSIX it listens on DIR/NAME (creating DIR with mode 0700); on Windows it serves
// real named-pipe instances (PipeServerWindows.cpp). Either way it accepts connections of this
// user only, and gives each connection bounded reads and complete writes.
//
// Threads: one thread drives a server (listen, accept, its connections); stop() may be
// called from any thread and makes the blocked accept, and every read or write on the
// server's connections, return Io::cancelled from then on. Close or destroy the server only
// after the driving thread has left accept.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <windows.h>

namespace win32 {

enum class Io { ok, timedOut, closed, cancelled, failed };

class PipeConnection {
public:
    PipeConnection() = default;
#ifdef _WIN32
    PipeConnection(HANDLE pipe, HANDLE cancelEvent);
#else
    PipeConnection(int fd, int cancelFd);
#endif
    ~PipeConnection();
    PipeConnection(PipeConnection&& other) noexcept;
    PipeConnection& operator=(PipeConnection&& other) noexcept;
    PipeConnection(const PipeConnection&) = delete;
    PipeConnection& operator=(const PipeConnection&) = delete;

#ifdef _WIN32
    bool isOpen() const { return pipe != INVALID_HANDLE_VALUE; }
#else
    bool isOpen() const { return fd >= 0; }
#endif

    // What one receive gives, up to capacity bytes; waits at most timeoutMs (< 0: forever).
    // Io::closed when the peer has closed its end.
    Io readSome(void* data, std::size_t capacity, std::size_t& received, int timeoutMs);

    // Every byte, waiting at most timeoutMs for room each time the peer is slow (< 0: forever).
    // Io::closed when the peer is gone; never raises SIGPIPE.
    Io writeAll(const void* data, std::size_t size, int timeoutMs);

    void close();

private:
#ifdef _WIN32
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE ioEvent = nullptr;
    HANDLE cancelEvent = nullptr;
#else
    int fd = -1;
    int cancelFd = -1;
#endif
};

class PipeServer {
public:
    PipeServer();
    ~PipeServer();
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    // Listens on "\\.\pipe\NAME". False with a Windows error code: ERROR_INVALID_PARAMETER
    // for a bad name, ERROR_ACCESS_DENIED for a foreign folder or file in the way,
    // ERROR_ALREADY_EXISTS when another server listens there.
    bool listen(std::string_view pipeName, DWORD& error, int backlog = 8);

    // The same for a bare socket name in DIR (a presence socket such as a window class).
    bool listenSocket(std::string_view socketName, DWORD& error, int backlog = 8);

    // Waits at most timeoutMs (< 0: forever) for a connection of this user.
    Io accept(PipeConnection& connection, int timeoutMs);

    // any thread
    void stop();

    // Stops listening and removes the socket file.
    void close();

#ifdef _WIN32
    bool isListening() const { return !socketPath.empty(); }
#else
    bool isListening() const { return listenFd >= 0; }
#endif
    // The socket file on POSIX, the full pipe name on Windows.
    const std::string& path() const { return socketPath; }

private:
#ifdef _WIN32
    bool openInstance(bool first, DWORD& error);
    HANDLE pending = INVALID_HANDLE_VALUE;  // the instance the next client connects to
    HANDLE connectEvent = nullptr;
    HANDLE stopEvent = nullptr;
    DWORD instanceLimit = 0;
#else
    int listenFd = -1;
    int stopFd = -1;
#endif
    std::string socketPath;
};

}  // namespace win32
