// The pipe server on real named pipes: byte-mode instances, overlapped so that every wait has a
// time-out and a stop, an explicit security descriptor that admits only this user, and no
// clients from other machines.
#include "PipeServer.h"

#include "PipeSecurity.h"

#include <utility>
#include <vector>

namespace win32 {
namespace {

constexpr DWORD pipeBufferBytes = 64 * 1024;

DWORD waitTime(int timeoutMs) { return timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs); }

bool isSignalled(HANDLE event) { return event != nullptr && WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

enum class Overlapped { done, timedOut, cancelled, failed };

// Waits for an overlapped operation, or the cancel event, or the time-out. A cancelled or
// timed-out operation is taken back before this returns; what it moved by then is kept.
Overlapped finish(HANDLE file, OVERLAPPED& overlapped, HANDLE cancelEvent, int timeoutMs, DWORD& moved, DWORD& error) {
    HANDLE waits[2] = {overlapped.hEvent, cancelEvent};
    DWORD const count = cancelEvent != nullptr ? 2 : 1;
    DWORD const woke = WaitForMultipleObjects(count, waits, FALSE, waitTime(timeoutMs));
    if (woke == WAIT_OBJECT_0) {
        if (GetOverlappedResult(file, &overlapped, &moved, FALSE)) return Overlapped::done;
        error = GetLastError();
        return Overlapped::failed;
    }
    CancelIoEx(file, &overlapped);
    if (GetOverlappedResult(file, &overlapped, &moved, TRUE)) return Overlapped::done;
    error = GetLastError();
    if (error != ERROR_OPERATION_ABORTED) return Overlapped::failed;
    if (woke == WAIT_TIMEOUT) return Overlapped::timedOut;
    return woke == WAIT_OBJECT_0 + 1 ? Overlapped::cancelled : Overlapped::failed;
}

bool peerGone(DWORD error) {
    return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED;
}

}  // namespace

PipeConnection::PipeConnection(HANDLE connectedPipe, HANDLE stopEvent)
    : pipe(connectedPipe), ioEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)), cancelEvent(stopEvent) {}

PipeConnection::~PipeConnection() { close(); }

PipeConnection::PipeConnection(PipeConnection&& other) noexcept
    : pipe(std::exchange(other.pipe, INVALID_HANDLE_VALUE)),
      ioEvent(std::exchange(other.ioEvent, nullptr)),
      cancelEvent(std::exchange(other.cancelEvent, nullptr)) {}

PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept {
    if (this != &other) {
        close();
        pipe = std::exchange(other.pipe, INVALID_HANDLE_VALUE);
        ioEvent = std::exchange(other.ioEvent, nullptr);
        cancelEvent = std::exchange(other.cancelEvent, nullptr);
    }
    return *this;
}

void PipeConnection::close() {
    // Closed, not disconnected: the client still reads what was written and then finds the
    // pipe broken, and a client that stopped reading cannot hold us here.
    if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
    if (ioEvent != nullptr) CloseHandle(ioEvent);
    if (cancelEvent != nullptr) CloseHandle(cancelEvent);
    pipe = INVALID_HANDLE_VALUE;
    ioEvent = nullptr;
    cancelEvent = nullptr;
}

Io PipeConnection::readSome(void* data, std::size_t capacity, std::size_t& received, int timeoutMs) {
    received = 0;
    if (pipe == INVALID_HANDLE_VALUE || ioEvent == nullptr) return Io::failed;
    if (capacity == 0) return Io::ok;
    if (isSignalled(cancelEvent)) return Io::cancelled;
    OVERLAPPED overlapped{};
    overlapped.hEvent = ioEvent;
    ResetEvent(ioEvent);
    DWORD const ask = capacity > pipeBufferBytes ? pipeBufferBytes : static_cast<DWORD>(capacity);
    DWORD got = 0;
    DWORD error = ERROR_SUCCESS;
    if (!ReadFile(pipe, data, ask, nullptr, &overlapped)) {
        error = GetLastError();
        if (error != ERROR_IO_PENDING) return peerGone(error) ? Io::closed : Io::failed;
    }
    switch (finish(pipe, overlapped, cancelEvent, timeoutMs, got, error)) {
        case Overlapped::done: received = got; return got > 0 ? Io::ok : Io::closed;
        case Overlapped::timedOut: return Io::timedOut;
        case Overlapped::cancelled: return Io::cancelled;
        case Overlapped::failed: break;
    }
    return peerGone(error) ? Io::closed : Io::failed;
}

Io PipeConnection::writeAll(const void* data, std::size_t size, int timeoutMs) {
    if (pipe == INVALID_HANDLE_VALUE || ioEvent == nullptr) return Io::failed;
    auto const* bytes = static_cast<const unsigned char*>(data);
    std::size_t sent = 0;
    while (sent < size) {
        // A stopped server writes nothing more, even where the pipe has room.
        if (isSignalled(cancelEvent)) return Io::cancelled;
        OVERLAPPED overlapped{};
        overlapped.hEvent = ioEvent;
        ResetEvent(ioEvent);
        std::size_t const left = size - sent;
        DWORD const chunk = left > pipeBufferBytes ? pipeBufferBytes : static_cast<DWORD>(left);
        DWORD put = 0;
        DWORD error = ERROR_SUCCESS;
        if (!WriteFile(pipe, bytes + sent, chunk, nullptr, &overlapped)) {
            error = GetLastError();
            if (error != ERROR_IO_PENDING) return peerGone(error) ? Io::closed : Io::failed;
        }
        Overlapped const outcome = finish(pipe, overlapped, cancelEvent, timeoutMs, put, error);
        sent += put;
        if (outcome == Overlapped::done) continue;
        if (outcome == Overlapped::timedOut) return Io::timedOut;
        if (outcome == Overlapped::cancelled) return Io::cancelled;
        return peerGone(error) ? Io::closed : Io::failed;
    }
    return Io::ok;
}

PipeServer::PipeServer()
    : connectEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      stopEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

PipeServer::~PipeServer() {
    close();
    if (connectEvent != nullptr) CloseHandle(connectEvent);
    if (stopEvent != nullptr) CloseHandle(stopEvent);
}

bool PipeServer::listen(std::string_view pipeName, DWORD& error, int backlog) {
    close();
    if (!isValidPipeName(pipeName)) {
        error = ERROR_INVALID_PARAMETER;
        return false;
    }
    if (connectEvent == nullptr || stopEvent == nullptr) {
        error = ERROR_NO_SYSTEM_RESOURCES;
        return false;
    }
    // Another server's instance, even a busy one, is found by name; this catches it where the
    // first-instance flag below is not enforced (Wine), and the flag closes the race on Windows.
    if (WaitNamedPipeA(std::string(pipeName).c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND) {
        error = ERROR_ALREADY_EXISTS;
        return false;
    }
    socketPath.assign(pipeName);
    // The backlog bounds the instances: connected ones plus the one waiting for a client.
    instanceLimit = backlog <= 0 || backlog >= static_cast<int>(PIPE_UNLIMITED_INSTANCES) - 1
                        ? PIPE_UNLIMITED_INSTANCES
                        : static_cast<DWORD>(backlog) + 1;
    if (!openInstance(true, error)) {
        socketPath.clear();
        return false;
    }
    error = ERROR_SUCCESS;
    return true;
}

bool PipeServer::listenSocket(std::string_view socketName, DWORD& error, int backlog) {
    std::string name = R"(\\.\pipe\)";
    name.append(socketName);
    return listen(name, error, backlog);
}

bool PipeServer::openInstance(bool first, DWORD& error) {
    OwnerOnlyDescriptor descriptor;
    if (!descriptor.build()) {
        error = GetLastError();
        return false;
    }
    SECURITY_ATTRIBUTES attributes = descriptor.attributes();
    DWORD const openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    DWORD const pipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    HANDLE const instance = CreateNamedPipeA(socketPath.c_str(), openMode, pipeMode, instanceLimit, pipeBufferBytes,
                                             pipeBufferBytes, 0, &attributes);
    if (instance == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        // Another server owns the name: its first instance is there already.
        if (first && error == ERROR_ACCESS_DENIED) error = ERROR_ALREADY_EXISTS;
        return false;
    }
    pending = instance;
    return true;
}

Io PipeServer::accept(PipeConnection& connection, int timeoutMs) {
    connection.close();
    if (socketPath.empty()) return Io::failed;
    DWORD error = ERROR_SUCCESS;
    if (pending == INVALID_HANDLE_VALUE && !openInstance(false, error)) {
        return error == ERROR_PIPE_BUSY ? Io::timedOut : Io::failed;
    }
    if (isSignalled(stopEvent)) return Io::cancelled;
    for (;;) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = connectEvent;
        ResetEvent(connectEvent);
        bool connected = ConnectNamedPipe(pending, &overlapped) != FALSE;
        if (!connected) {
            error = GetLastError();
            if (error == ERROR_PIPE_CONNECTED) {
                connected = true;
            } else if (error == ERROR_NO_DATA) {
                // The client came and went before we looked: take the instance back and wait again.
                DisconnectNamedPipe(pending);
                continue;
            } else if (error == ERROR_IO_PENDING) {
                DWORD ignored = 0;
                switch (finish(pending, overlapped, stopEvent, timeoutMs, ignored, error)) {
                    case Overlapped::done: connected = true; break;
                    case Overlapped::timedOut: return Io::timedOut;
                    case Overlapped::cancelled: return Io::cancelled;
                    case Overlapped::failed: return Io::failed;
                }
            } else {
                return Io::failed;
            }
        }
        // Each connection watches the server's stop through its own handle, so it may outlive
        // the server object.
        HANDLE cancel = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), stopEvent, GetCurrentProcess(), &cancel, 0, FALSE,
                             DUPLICATE_SAME_ACCESS)) {
            DisconnectNamedPipe(pending);
            return Io::failed;
        }
        connection = PipeConnection(std::exchange(pending, INVALID_HANDLE_VALUE), cancel);
        // The next client finds an instance waiting; when none can be made now, accept tries again.
        openInstance(false, error);
        return Io::ok;
    }
}

void PipeServer::stop() {
    if (stopEvent != nullptr) SetEvent(stopEvent);
}

void PipeServer::close() {
    if (pending != INVALID_HANDLE_VALUE) CloseHandle(pending);
    pending = INVALID_HANDLE_VALUE;
    socketPath.clear();
}

}  // namespace win32
