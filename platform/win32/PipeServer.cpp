/*
 * Moves bytes over local stream sockets with non-blocking calls: each transfer polls for readiness
 * together with a stop descriptor, so a blocked wait ends on data, time-out or stop. The server
 * listens first and then hands out one connection per accept, giving it the accepted socket and a
 * duplicate of the stop eventfd. One write to that eventfd is therefore seen by accept and by each
 * connection made from it. A descriptor of -1 means closed or not owned throughout.
 */
#include "PipeServer.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "UnixSocket.h"

namespace win32 {
namespace {

// A failed wait leaves the switch and shares the final return, which also covers a value outside
// the enumeration.
Io fromWait(local::Wait w) {
    switch (w) {
        case local::Wait::ready: return Io::ok;
        case local::Wait::timedOut: return Io::timedOut;
        case local::Wait::cancelled: return Io::cancelled;
        case local::Wait::failed: break;
    }
    return Io::failed;
}

}  // namespace

// Takes ownership of both descriptors; close() releases them. A negative stop descriptor means
// there is none to close.
PipeConnection::PipeConnection(int connectionFd, int stopFd) : fd(connectionFd), cancelFd(stopFd) {}

PipeConnection::~PipeConnection() { close(); }

// The source is left with -1 in both fields, so its destructor closes nothing that now belongs to
// this object.
PipeConnection::PipeConnection(PipeConnection&& other) noexcept
    : fd(std::exchange(other.fd, -1)), cancelFd(std::exchange(other.cancelFd, -1)) {}

PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept {
    if (this != &other) {
        // The old descriptors would leak if they were overwritten; the self check above keeps an
        // object from closing what it is about to take.
        close();
        fd = std::exchange(other.fd, -1);
        cancelFd = std::exchange(other.cancelFd, -1);
    }
    return *this;
}

void PipeConnection::close() {
    if (fd >= 0) ::close(fd);
    if (cancelFd >= 0) ::close(cancelFd);
    fd = -1;
    cancelFd = -1;
}

Io PipeConnection::readSome(void* data, std::size_t capacity, std::size_t& received, int timeoutMs) {
    received = 0;
    if (fd < 0) return Io::failed;
    // A zero-length recv returns 0, which the code below would take for a closed peer.
    if (capacity == 0) return Io::ok;
    for (;;) {
        Io const waited = fromWait(local::waitFd(fd, POLLIN, cancelFd, timeoutMs));
        if (waited != Io::ok) return waited;
        // Readiness can be gone by the time of this call. MSG_DONTWAIT then gives EAGAIN and the
        // loop polls again, where a blocking recv would ignore both time-out and stop.
        ssize_t const got = ::recv(fd, data, capacity, MSG_DONTWAIT);
        if (got > 0) {
            received = static_cast<std::size_t>(got);
            return Io::ok;
        }
        if (got == 0) return Io::closed;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return errno == ECONNRESET ? Io::closed : Io::failed;
    }
}

// Sends first and polls for room only when the socket is full. If send takes 60 of 100 bytes, the
// next round starts at offset 60 with 40 left. On any result but ok, part of the data may already
// be sent, and the caller is not told how much.
Io PipeConnection::writeAll(const void* data, std::size_t size, int timeoutMs) {
    if (fd < 0) return Io::failed;
    auto const* bytes = static_cast<const unsigned char*>(data);
    std::size_t sent = 0;
    while (sent < size) {
        // A stopped server writes nothing more, even where the socket has room.
        if (cancelFd >= 0 && local::waitFd(cancelFd, POLLIN, -1, 0) == local::Wait::ready) return Io::cancelled;
        ssize_t const put = ::send(fd, bytes + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put > 0) {
            sent += static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            Io const waited = fromWait(local::waitFd(fd, POLLOUT, cancelFd, timeoutMs));
            if (waited != Io::ok) return waited;
            continue;
        }
        return put < 0 && (errno == EPIPE || errno == ECONNRESET) ? Io::closed : Io::failed;
    }
    return Io::ok;
}

// The counter starts at zero, so nothing is signalled yet. A failed eventfd leaves -1, which
// listenSocket reports.
PipeServer::PipeServer() : stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PipeServer::~PipeServer() {
    close();
    if (stopFd >= 0) ::close(stopFd);
}

// A bad name returns before listenSocket closes anything, so a socket already listening stays up.
bool PipeServer::listen(std::string_view pipeName, DWORD& error, int backlog) {
    std::string_view name;
    if (!local::pipeSocketName(pipeName, name)) {
        error = ERROR_INVALID_PARAMETER;
        return false;
    }
    return listenSocket(name, error, backlog);
}

bool PipeServer::listenSocket(std::string_view socketName, DWORD& error, int backlog) {
    close();
    if (stopFd < 0) {
        error = ERROR_NO_SYSTEM_RESOURCES;
        return false;
    }
    local::Path path;
    int fd;
    error = local::listenSocket(socketName, backlog, fd, path);
    if (error != ERROR_SUCCESS) return false;
    // Descriptor and path are set together and only on success, since close() unlinks the path
    // whenever the descriptor is valid.
    listenFd = fd;
    socketPath.assign(path.text, path.length);
    return true;
}

Io PipeServer::accept(PipeConnection& connection, int timeoutMs) {
    // Whatever the caller still held is closed first, so each result but ok leaves the connection
    // empty.
    connection.close();
    if (listenFd < 0) return Io::failed;
    int fd;
    Io const result = fromWait(local::acceptPeer(listenFd, stopFd, timeoutMs, fd));
    if (result != Io::ok) return result;
    // Each connection watches the server's stop signal through its own descriptor, so it
    // may outlive the server object.
    int const cancel = ::fcntl(stopFd, F_DUPFD_CLOEXEC, 0);
    // No PipeConnection owns the accepted socket yet, so it has to be closed by hand here.
    if (cancel < 0) {
        ::close(fd);
        return Io::failed;
    }
    connection = PipeConnection(fd, cancel);
    return Io::ok;
}

void PipeServer::stop() {
    // An eventfd write takes exactly eight bytes; a non-zero counter makes the descriptor, and its
    // duplicates, readable.
    std::uint64_t const one = 1;
    // Never read back: the stop stays signalled for every later wait.
    [[maybe_unused]] ssize_t const written = ::write(stopFd, &one, sizeof one);
}

void PipeServer::close() {
    if (listenFd >= 0) {
        ::close(listenFd);
        ::unlink(socketPath.c_str());
    }
    listenFd = -1;
    socketPath.clear();
}

}  // namespace win32
