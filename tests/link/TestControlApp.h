// A stand-in for the control application in the link tests: it serves both pipes with real
// sockets and its own threads, records every frame the plug-in writes and sends bytes to the
// plug-in on its current read connection. stop() and start() again behave as an application
// that quits and is started anew.
#pragma once

#include <PipeServer.h>
#include <RuntimeDir.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace linktest {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// A runtime folder of the test's own, so tests that run at the same time never share pipes.
// Create it before any engine or server.
using testsupport::ScopedRuntimeDir;

// Polls the condition every millisecond; a generous bound is a hang guard, not a timing claim.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 5000);

struct ReceivedFrame {
    Bytes bytes;             // the whole frame, length field included
    std::size_t connection;  // index of the write-pipe connection it came on, from 0
    Clock::time_point at;
};

class TestControlApp {
public:
    explicit TestControlApp(bool startNow = true);
    ~TestControlApp();
    TestControlApp(const TestControlApp&) = delete;
    TestControlApp& operator=(const TestControlApp&) = delete;

    // Listens on both pipes with fresh counts, as a newly started application.
    void start();
    // Closes every connection and both listeners, as a quitting application does.
    void stop();

    // The plug-in's read pipe (we write): connections accepted so far, and when the last was.
    std::size_t readConnections() const;
    Clock::time_point lastReadConnectionAt() const;
    bool waitForReadConnections(std::size_t count, int timeoutMs = 5000) const;

    // The plug-in's write pipe (we read).
    std::size_t writeConnections() const;
    std::vector<ReceivedFrame> frames() const;
    bool waitForFrames(std::size_t count, int timeoutMs = 5000) const;

    // Writes bytes on the current read connection in one go, waiting a while for one to be
    // there; false when none comes.
    bool send(const Bytes& bytes);
    // Ends the current read connection from our side.
    void closeReadConnection();

private:
    void serveRead();
    void serveWrite();
    void wait(const std::function<bool()>& condition, int timeoutMs, bool& met) const;

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::unique_ptr<win32::PipeServer> readServer;
    std::unique_ptr<win32::PipeServer> writeServer;
    std::thread readThread;
    std::thread writeThread;
    bool running = false;
    win32::PipeConnection current;
    std::size_t readCount = 0;
    Clock::time_point readAt{};
    std::size_t writeCount = 0;
    std::vector<ReceivedFrame> received;
};

// Frame builders for the tests: length field, kind byte, payload.
Bytes frame(std::uint8_t kind, const Bytes& payload);
Bytes audioFrame(std::uint8_t kind, std::size_t payloadBytes, std::uint8_t fill = 0x11);
Bytes concat(std::initializer_list<Bytes> parts);
// A settings message of `length` bytes: the given leading bytes, zeros after them.
Bytes settingsMessage(std::initializer_list<std::uint8_t> leading, std::size_t length);

}  // namespace linktest
