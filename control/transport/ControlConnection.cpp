/*
 * Connects a command to the serve's control socket and words a failed connect, write or read as an
 * exception for the user. A request is encoded and written whole by send; receive then feeds
 * arriving bytes to the message reader until it yields a message, and expectReply and request
 * build on that. The handler installed by catchInterrupts sets one process-wide flag, which
 * receive looks at between short reads.
 */
#include "transport/ControlConnection.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>

namespace control {

namespace {

// Nothing clears this, so after the first interrupt receive hands out the whole messages already
// buffered and then returns nullopt without reading more.
std::atomic<bool> interruptFlag{false};

#ifdef _WIN32
BOOL WINAPI onConsoleEvent(DWORD event) {
    interruptFlag.store(true);
    // The process ends once this returns from a close, log-off or shut-down: a recording keeps
    // what it has if the command gets the time the system allows; its exit ends this wait.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) Sleep(4000);
    // TRUE marks the event as handled; otherwise the system's default handler would run next and
    // end the process on Ctrl-C.
    return TRUE;
}

void catchInterruptsHere() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }
#else
extern "C" void onInterrupt(int) { interruptFlag.store(true); }

void catchInterruptsHere() {
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
}
#endif

}  // namespace

void catchInterrupts() { catchInterruptsHere(); }
bool interrupted() { return interruptFlag.load(); }

ControlConnection::ControlConnection() {
    ConnectFailure failure = ConnectFailure::none;
    fd = connectTo(protocol::socketName, failure);
    if (fd.valid()) return;
    const std::string folder = runtimeFolder();
    switch (failure) {
        case ConnectFailure::busy:
            throw std::runtime_error("`velothrix serve` is busy: its control socket in " + folder + " took no new " +
                                     "connection for " + std::to_string(connectBusyWaitMs / 1000) + " s");
        case ConnectFailure::foreign: {
            const std::string problem = runtimeFolderProblem();
            if (!problem.empty()) throw std::runtime_error("cannot reach `velothrix serve`: " + problem);
            throw std::runtime_error("the control socket in " + folder + " is served by another user's program");
        }
        case ConnectFailure::resources:
            throw std::runtime_error("cannot connect to `velothrix serve`: this process has run out of descriptors");
        default: throw std::runtime_error("no `velothrix serve` is running (nothing listens in " + folder + ")");
    }
}

void ControlConnection::send(std::uint8_t type, const void* data, std::size_t size) {
    const auto bytes = protocol::encode(type, data, size);
    if (writeAll(fd.get(), bytes.data(), bytes.size(), 10000) != IoResult::ok) {
        throw std::runtime_error("`velothrix serve` stopped answering");
    }
}

std::optional<protocol::Message> ControlConnection::receive(int timeoutMs) {
    for (;;) {
        // Buffered messages come first: one read may bring several, and those already here are
        // still delivered after an interrupt.
        if (auto m = reader.next()) return m;
        if (interruptFlag.load()) return std::nullopt;
        std::uint8_t buffer[65536];
        std::size_t got = 0;
        // Short waits so an interrupt is seen promptly.
        const int step = timeoutMs < 0 ? 200 : std::min(timeoutMs, 200);
        const IoResult r = readSome(fd.get(), buffer, sizeof buffer, got, step);
        if (r == IoResult::timedOut) {
            // Only waits that time out use up the limit: 500 ms runs down as 200, 200 and 100. A
            // limit of 0 makes one attempt to read.
            if (timeoutMs >= 0) {
                timeoutMs -= step;
                if (timeoutMs <= 0) return std::nullopt;
            }
            continue;
        }
        if (r != IoResult::ok) throw std::runtime_error("`velothrix serve` closed the connection");
        reader.feed(buffer, got);
    }
}

protocol::Message ControlConnection::expectReply(int timeoutMs) {
    // An interrupt gives nullopt just as a time-out does, so it too ends in the exception below.
    auto m = receive(timeoutMs);
    if (!m) throw std::runtime_error("`velothrix serve` did not answer");
    if (m->type == protocol::failure) throw std::runtime_error(m->text());
    return *m;
}

// The qualified name reaches the free function; a plain hangUp would find this member, which takes
// no argument.
void ControlConnection::hangUp() { control::hangUp(fd.get()); }

std::string ControlConnection::request(std::uint8_t type, const std::string& text) {
    send(type, text);
    return expectReply().text();
}

}  // namespace control
