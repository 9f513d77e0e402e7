// A control application for the benchmarks of the built plug-in. It serves both pipes, puts
// one settings message in force and then either keeps quiet or floods the plug-in's read pipe
// while keeping that message in force.
//
// The flood writes as fast as the link thread reads: settings frames carrying the same
// message, 'd' and 'f' frames from one byte to the largest that fits a read, frames the stores
// refuse or that overflow them, zero-length, truncated and over-long frames. It ends each read
// connection after a while (and now and then the write connection too), so the link thread
// reconnects throughout. Every write is exactly one link read long and holds only whole frames
// or a deliberately broken tail: a stream socket hands each such write to one read whole, so
// no read starts inside a frame and no audio byte is ever taken for a settings message.
//
// Threads: start, stop, setFlooding and the queries from any one thread; the server runs two
// threads of its own.
#pragma once

#include <FrameKinds.h>
#include <PipeServer.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace benchsupport {

using Bytes = std::vector<std::uint8_t>;

class BenchControlApp {
public:
    // settingsFrame: a whole frame (length field included) holding the message to keep in force.
    BenchControlApp(Bytes settingsFrame, std::uint32_t seed);
    ~BenchControlApp();
    BenchControlApp(const BenchControlApp&) = delete;
    BenchControlApp& operator=(const BenchControlApp&) = delete;

    // Listens on both pipes; throws std::runtime_error when it cannot.
    void start();
    void stop();

    // The plug-in's first read connection gets the settings and is closed at once; the format
    // frame of its next connection proves the settings were applied. True once it has come.
    bool waitUntilSettingsApplied(int timeoutMs);

    void setFlooding(bool on) { flooding.store(on); }
    // Stalled, it neither accepts nor reads the plug-in's write pipe, as a stopped application.
    void setStalled(bool on) { stalled.store(on); }
    // Processed-audio frames read from the plug-in so far.
    std::uint64_t processedFrames() const { return processed.load(); }

    std::uint64_t bytesSent() const { return sent.load(); }
    std::uint64_t readConnections() const { return readAccepts.load(); }
    std::uint64_t formatFrames() const { return formats.load(); }
    // Read connections the plug-in ended itself (a failed or too short read): none is expected.
    std::uint64_t droppedByPlugin() const { return peerDrops.load(); }

    // Bytes of every flood write: the link thread's read size.
    static constexpr std::size_t writeBytes = wire::readBufferBytes;

private:
    void serveReads();
    void drainWrites();
    void holdConnection(win32::PipeConnection& connection);
    void makeFloodWrites();

    Bytes settings;
    std::mt19937 random;
    std::vector<Bytes> floodWrites;
    std::unique_ptr<win32::PipeServer> readServer;   // the plug-in reads what we write here
    std::unique_ptr<win32::PipeServer> writeServer;  // the plug-in writes here; we drain it
    std::thread readThread;
    std::thread drainThread;
    std::atomic<bool> running{false};
    std::atomic<bool> flooding{false};
    std::atomic<bool> stalled{false};
    std::atomic<std::uint64_t> processed{0};
    std::atomic<bool> dropWriteConnection{false};
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> readAccepts{0};
    std::atomic<std::uint64_t> formats{0};
    std::atomic<std::uint64_t> peerDrops{0};
    std::mutex lock;
    std::condition_variable formatArrived;
};

}  // namespace benchsupport
