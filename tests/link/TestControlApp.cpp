#include "TestControlApp.h"

#include <FrameKinds.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace linktest {

// The condition runs in the caller's thread with no lock held, so it must synchronize its own
// reads. It is tested before the deadline, so one that already holds succeeds even with a timeout
// of 0, and it gets a last test after the final sleep.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TestControlApp::TestControlApp(bool startNow) {
    if (startNow) start();
}

// Destroying a std::thread that is still joinable terminates the process, so the threads must be
// joined first.
TestControlApp::~TestControlApp() { stop(); }

void TestControlApp::start() {
    stop();
    auto reading = std::make_unique<win32::PipeServer>();
    auto writing = std::make_unique<win32::PipeServer>();
    DWORD error = 0;
    // As serve does: the pipe the plug-in announces itself on is there before the one it waits for.
    if (!writing->listen(wire::writePipeName, error) || !reading->listen(wire::readPipeName, error)) {
        throw std::runtime_error("cannot listen on the pipes, error " + std::to_string(error));
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        readServer = std::move(reading);
        writeServer = std::move(writing);
        running = true;
        // A new instance knows nothing of the previous one's connections.
        readCount = 0;
        readAt = {};
        writeCount = 0;
        received.clear();
    }
    readThread = std::thread([this] { serveRead(); });
    writeThread = std::thread([this] { serveWrite(); });
}

void TestControlApp::stop() {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!running) return;
        running = false;
        // Both loops leave only when a pipe call reports cancelled, and the joins below depend on
        // these two calls to bring that about.
        readServer->stop();
        writeServer->stop();
    }
    // Joined without the mutex: a thread that is just recording a connection or frame needs it to
    // finish, and holding it here would deadlock.
    readThread.join();
    writeThread.join();
    std::lock_guard<std::mutex> guard(lock);
    current.close();
    readServer->close();
    writeServer->close();
    readServer.reset();
    writeServer.reset();
}

void TestControlApp::serveRead() {
    for (;;) {
        win32::PipeConnection connection;
        // Waits outside the lock, so the getters, send() and stop() stay usable while no
        // connection comes.
        const win32::Io result = readServer->accept(connection, -1);
        if (result == win32::Io::cancelled) return;
        if (result != win32::Io::ok) continue;
        std::lock_guard<std::mutex> guard(lock);
        // A newer connection replaces the previous one, and send() always writes to the latest.
        current = std::move(connection);
        ++readCount;
        readAt = Clock::now();
        changed.notify_all();
    }
}

// Serves one connection at a time: the next is accepted only after a read on the present one
// fails.
void TestControlApp::serveWrite() {
    for (;;) {
        win32::PipeConnection connection;
        const win32::Io accepted = writeServer->accept(connection, -1);
        if (accepted == win32::Io::cancelled) return;
        if (accepted != win32::Io::ok) continue;
        std::size_t index = 0;
        {
            std::lock_guard<std::mutex> guard(lock);
            index = writeCount++;
            changed.notify_all();
        }
        // Belongs to one connection, so an unfinished frame is dropped when the connection ends
        // and cannot run into the next one's bytes.
        Bytes stream;
        std::uint8_t chunk[4096];
        for (;;) {
            std::size_t got = 0;
            const win32::Io result = connection.readSome(chunk, sizeof chunk, got, -1);
            if (result == win32::Io::cancelled) return;
            if (result != win32::Io::ok) break;
            stream.insert(stream.end(), chunk, chunk + got);
            std::size_t used = 0;
            while (stream.size() - used >= 2) {
                // Low byte first: 0x81 0x07 is 0x0781 = 1921, and the whole frame then takes 1923
                // bytes.
                const std::size_t length = stream[used] | (std::size_t{stream[used + 1]} << 8);
                // The frame is incomplete; its start stays in the stream until further reads bring
                // the rest.
                if (stream.size() - used < 2 + length) break;
                ReceivedFrame frame{Bytes(stream.begin() + static_cast<std::ptrdiff_t>(used),
                                          stream.begin() + static_cast<std::ptrdiff_t>(used + 2 + length)),
                                    index, Clock::now()};
                used += 2 + length;
                std::lock_guard<std::mutex> guard(lock);
                received.push_back(std::move(frame));
                changed.notify_all();
            }
            // Removes the finished frames in one go and moves a partial one to the front, where
            // the next pass expects a length field.
            stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(used));
        }
    }
}

std::size_t TestControlApp::readConnections() const {
    std::lock_guard<std::mutex> guard(lock);
    return readCount;
}

Clock::time_point TestControlApp::lastReadConnectionAt() const {
    std::lock_guard<std::mutex> guard(lock);
    return readAt;
}

std::size_t TestControlApp::writeConnections() const {
    std::lock_guard<std::mutex> guard(lock);
    return writeCount;
}

std::vector<ReceivedFrame> TestControlApp::frames() const {
    std::lock_guard<std::mutex> guard(lock);
    return received;
}

// The condition is evaluated with the mutex held, so it must read the members directly. Calling a
// getter such as frames() from it would lock the same non-recursive mutex again.
void TestControlApp::wait(const std::function<bool()>& condition, int timeoutMs, bool& met) const {
    std::unique_lock<std::mutex> guard(lock);
    met = changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), condition);
}

bool TestControlApp::waitForReadConnections(std::size_t count, int timeoutMs) const {
    bool met = false;
    wait([&] { return readCount >= count; }, timeoutMs, met);
    return met;
}

bool TestControlApp::waitForFrames(std::size_t count, int timeoutMs) const {
    bool met = false;
    wait([&] { return received.size() >= count; }, timeoutMs, met);
    return met;
}

bool TestControlApp::send(const Bytes& bytes) {
    std::unique_lock<std::mutex> guard(lock);
    // The plug-in may be announcing before our accept has taken its read connection.
    if (!changed.wait_for(guard, std::chrono::seconds(5), [&] { return current.isOpen(); })) return false;
    // The mutex stays held during the write, so the connection cannot be replaced halfway;
    // recording by both threads waits for that time.
    return current.writeAll(bytes.data(), bytes.size(), 5000) == win32::Io::ok;
}

void TestControlApp::closeReadConnection() {
    std::lock_guard<std::mutex> guard(lock);
    current.close();
}

Bytes frame(std::uint8_t kind, const Bytes& payload) {
    // The length counts the kind byte but not its own two bytes: a payload of 1920 gives 1921,
    // sent as 0x81 0x07. A payload above 65534 bytes would not fit the field.
    const std::size_t length = payload.size() + 1;
    Bytes out(2 + length);
    out[0] = static_cast<std::uint8_t>(length & 0xFF);
    out[1] = static_cast<std::uint8_t>(length >> 8);
    out[2] = kind;
    std::copy(payload.begin(), payload.end(), out.begin() + 3);
    return out;
}

Bytes audioFrame(std::uint8_t kind, std::size_t payloadBytes, std::uint8_t fill) {
    return frame(kind, Bytes(payloadBytes, fill));
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Has no separate kind byte: the first leading byte follows the length directly, so {9} at length
// 1 becomes 01 00 09.
Bytes settingsMessage(std::initializer_list<std::uint8_t> leading, std::size_t length) {
    Bytes out(2 + length, 0);
    out[0] = static_cast<std::uint8_t>(length & 0xFF);
    out[1] = static_cast<std::uint8_t>(length >> 8);
    std::size_t i = 0;
    for (std::uint8_t b : leading) {
        if (i < length) out[2 + i] = b;
        ++i;
    }
    return out;
}

}  // namespace linktest
