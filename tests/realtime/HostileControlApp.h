// A control application that misbehaves on purpose: it serves both pipes and floods the
// plug-in's read pipe with every kind of frame, well-formed and not (random settings bytes,
// audio frames at and beyond the store limits, truncated and over-long frames, one-byte writes),
// drops and restarts connections and whole listeners, and drains whatever the plug-in writes.
// Everything it does follows from its seed.
#pragma once

#include <PipeServer.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace realtimetest {

class HostileControlApp {
public:
    explicit HostileControlApp(std::uint32_t seed);
    ~HostileControlApp();
    HostileControlApp(const HostileControlApp&) = delete;
    HostileControlApp& operator=(const HostileControlApp&) = delete;

    void start();
    void stop();

    std::uint64_t bytesSent() const { return sent.load(); }
    std::uint64_t bytesReceived() const { return received.load(); }
    std::uint64_t readConnections() const { return readAccepts.load(); }

private:
    void floodLoop();
    void drainLoop();
    void floodConnection(win32::PipeConnection& connection);
    std::vector<std::uint8_t> nextWrite();

    std::mt19937 random;
    std::atomic<bool> running{false};
    std::unique_ptr<win32::PipeServer> readServer;   // the plug-in reads what we write here
    std::unique_ptr<win32::PipeServer> writeServer;  // the plug-in writes here; we drain it
    std::thread floodThread;
    std::thread drainThread;
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> readAccepts{0};
};

}  // namespace realtimetest
