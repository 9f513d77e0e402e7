/*
 * Serves both control pipes from two threads of its own. The constructor builds every flood write
 * up front, so flooding only picks a ready buffer and sends it. serveReads then hands each
 * accepted connection the settings frame and holds it, while drainWrites cuts the returning stream
 * into frames and counts them. The threads and the caller share atomics; the mutex serves only the
 * condition variable behind waitUntilSettingsApplied. The servers must exist before the threads
 * start and may be freed only after both are joined.
 */
#include "BenchControlApp.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

namespace benchsupport {
namespace {

using Clock = std::chrono::steady_clock;
using win32::Io;

constexpr std::uint8_t kindInject = wire::kindInjectAudio;
constexpr std::uint8_t kindReplace = wire::kindReplaceAudio;
constexpr std::size_t headerBytes = wire::lengthFieldBytes + 1;

// The length goes low byte first and counts the kind byte and the payload, but not itself: 1920
// payload bytes give 1921, sent as 0x81 0x07.
void putHeader(Bytes& out, std::size_t length, std::uint8_t kind) {
    out.push_back(static_cast<std::uint8_t>(length & 0xFF));
    out.push_back(static_cast<std::uint8_t>((length >> 8) & 0xFF));
    out.push_back(kind);
}

// An audio frame of payloadBytes: quiet noise samples, the last one cut where the length says.
void putAudio(Bytes& out, std::uint8_t kind, std::size_t payloadBytes, std::mt19937& random) {
    putHeader(out, payloadBytes + 1, kind);
    std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
    for (std::size_t i = 0; i < payloadBytes; i += sizeof(float)) {
        const float sample = noise(random);
        std::uint8_t bytes[sizeof(float)];
        std::memcpy(bytes, &sample, sizeof sample);
        // A payload of 1921 bytes is 480 whole samples plus the first byte of one more.
        out.insert(out.end(), bytes, bytes + std::min(sizeof(float), payloadBytes - i));
    }
}

// Unsigned, so a buffer already longer than writeBytes would wrap to a huge count; callers must
// stay below it.
std::size_t room(const Bytes& out) { return BenchControlApp::writeBytes - out.size(); }

// The rest of the write as one audio frame; a kind-'f' rest that is no whole number of
// samples ends in up to three bytes that the parser drops as too short a frame.
void fillWithAudio(Bytes& out, std::uint8_t kind, std::mt19937& random) {
    std::size_t payload = room(out) - headerBytes;
    // A payload of 4099 bytes is cut to 4096, and the resize below fills the three bytes left
    // over.
    if (kind == kindReplace) payload -= payload % sizeof(float);
    putAudio(out, kind, payload, random);
    out.resize(BenchControlApp::writeBytes, 0xFF);
}

}  // namespace

// The generator is used here before any thread exists and afterwards only by the read thread, so
// it needs no lock.
BenchControlApp::BenchControlApp(Bytes settingsFrame, std::uint32_t seed)
    : settings(std::move(settingsFrame)), random(seed) {
    makeFloodWrites();
}

BenchControlApp::~BenchControlApp() { stop(); }

void BenchControlApp::makeFloodWrites() {
    Bytes w;
    // Settings, then audio of one block and around it, frames the stores take and refuse.
    w = settings;
    putAudio(w, kindInject, 1920, random);
    putAudio(w, kindReplace, 1920, random);
    putAudio(w, kindInject, 1921, random);
    putAudio(w, kindReplace, 1922, random);  // not whole samples: refused
    w.push_back(0);                          // a zero-length frame
    w.push_back(0);
    putAudio(w, kindInject, 4, random);
    putAudio(w, kindReplace, 4, random);
    putAudio(w, kindInject, 1, random);
    putAudio(w, kindReplace, 0, random);  // no audio: ignored
    fillWithAudio(w, kindInject, random);
    floodWrites.push_back(w);

    // The largest frames a read can hold.
    w.clear();
    fillWithAudio(w, kindInject, random);
    floodWrites.push_back(w);
    w = settings;
    fillWithAudio(w, kindReplace, random);
    floodWrites.push_back(w);

    // Ending in a frame that promises far more than the read holds.
    w = settings;
    putAudio(w, kindInject, 9000, random);
    putAudio(w, kindReplace, 8000, random);
    // The zeros that follow count as the beginning of this frame's payload, not as zero-length
    // frames.
    putHeader(w, 0xFFFF, kindInject);
    w.resize(writeBytes, 0);
    floodWrites.push_back(w);

    // Ending in a settings frame cut short: it must not be applied.
    w = settings;
    putAudio(w, kindReplace, 4096, random);
    const std::size_t cutSettingsBytes = settings.size() / 2;
    // Sized so that header, payload and the first half of the settings frame end exactly at
    // writeBytes.
    putAudio(w, kindInject, room(w) - headerBytes - cutSettingsBytes, random);
    w.insert(w.end(), settings.begin(), settings.begin() + static_cast<std::ptrdiff_t>(cutSettingsBytes));
    floodWrites.push_back(w);

    // Many small frames, then zero-length frames and one stray byte.
    w = settings;
    // One round adds 8 + 11 = 19 bytes, so a margin of 64 cannot be overshot.
    while (room(w) > 64) {
        putAudio(w, kindInject, 5, random);
        putAudio(w, kindReplace, 8, random);
    }
    while (room(w) > 1) {
        w.push_back(0);
        w.push_back(0);
    }
    // The pairs stop with 0 or 1 byte of room; this fills the odd one.
    w.resize(writeBytes, 0x55);
    floodWrites.push_back(w);

    // Reads begin on frame boundaries only while each write has exactly this size, so a wrong one
    // throws before any thread runs.
    for (const Bytes& write : floodWrites) {
        if (write.size() != writeBytes) throw std::logic_error("flood write of the wrong size");
    }
}

void BenchControlApp::start() {
    if (running.load()) return;
    // Held locally until both listen, so a failure throws with the members and running unchanged.
    auto reading = std::make_unique<win32::PipeServer>();
    auto writing = std::make_unique<win32::PipeServer>();
    DWORD error = 0;
    if (!reading->listen(wire::readPipeName, error) || !writing->listen(wire::writePipeName, error)) {
        throw std::runtime_error("cannot listen on the control pipes, error " + std::to_string(error));
    }
    readServer = std::move(reading);
    writeServer = std::move(writing);
    // Set before the threads start: their loops test it first and would otherwise end at once.
    running.store(true);
    readThread = std::thread([this] { serveReads(); });
    drainThread = std::thread([this] { drainWrites(); });
}

void BenchControlApp::stop() {
    // The exchange lets a second call, such as the destructor's after an explicit stop, return
    // without touching the freed servers.
    if (!running.exchange(false)) return;
    // The read thread may be waiting in accept with a timeout of -1, so the servers are stopped
    // before the joins and closed after them.
    readServer->stop();
    writeServer->stop();
    readThread.join();
    drainThread.join();
    readServer->close();
    writeServer->close();
    readServer.reset();
    writeServer.reset();
}

bool BenchControlApp::waitUntilSettingsApplied(int timeoutMs) {
    std::unique_lock<std::mutex> guard(lock);
    // The count is not reset by stop, so after a restart this is true at once if two format frames
    // came before.
    return formatArrived.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return formats.load() >= 2; });
}

void BenchControlApp::serveReads() {
    while (running.load()) {
        win32::PipeConnection connection;
        if (readServer->accept(connection, -1) != Io::ok) continue;
        const std::uint64_t accepted = ++readAccepts;
        if (connection.writeAll(settings.data(), settings.size(), 1000) != Io::ok) continue;
        sent += settings.size();
        // readAccepts also survives a restart, so only the first connection in the object's life
        // is closed this way.
        if (accepted == 1) continue;  // closed here: the plug-in applies, then reconnects
        holdConnection(connection);
    }
}

// Returns when the connection fails, its flood time is up or running is cleared; the caller then
// drops it and accepts the next.
void BenchControlApp::holdConnection(win32::PipeConnection& connection) {
    bool floodingNow = false;
    Clock::time_point floodUntil{};
    while (running.load()) {
        if (!flooding.load()) {
            floodingNow = false;
            std::uint8_t unexpected = 0;
            std::size_t got = 0;
            // The 10 ms timeout paces the quiet loop and also notices when the peer closes.
            const Io io = connection.readSome(&unexpected, 1, got, 10);
            if (io == Io::ok || io == Io::timedOut) continue;
            if (io == Io::closed) ++peerDrops;
            return;
        }
        if (!floodingNow) {
            // The end time is drawn once per flood, not per write; a quiet spell resets the flag,
            // so the next flood draws a new one.
            floodingNow = true;
            floodUntil =
                Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int>(400, 1500)(random));
        }
        if (Clock::now() >= floodUntil) {
            // End this connection, as an application restarting its link does; the link
            // thread pauses and connects again.
            if (random() % 3 == 0) dropWriteConnection.store(true);
            return;
        }
        const Bytes& write = floodWrites[random() % floodWrites.size()];
        const Io io = connection.writeAll(write.data(), write.size(), 1000);
        if (io != Io::ok) {
            if (io == Io::closed) ++peerDrops;
            return;
        }
        sent += write.size();
    }
}

void BenchControlApp::drainWrites() {
    Bytes buffer(65536);
    Bytes pending;
    win32::PipeConnection current;
    while (running.load()) {
        if (stalled.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // The read thread only raises this flag, because the connection itself belongs to this
        // thread.
        if (dropWriteConnection.exchange(false)) {
            current.close();
            pending.clear();
        }
        win32::PipeConnection next;
        // With a connection open this merely polls for a newer one, which replaces it; without one
        // it waits up to 20 ms.
        if (writeServer->accept(next, current.isOpen() ? 0 : 20) == Io::ok) {
            current = std::move(next);
            // A half-received frame from the old connection must not be joined to bytes of the new
            // one.
            pending.clear();
        }
        if (!current.isOpen()) continue;
        std::size_t got = 0;
        const Io io = current.readSome(buffer.data(), buffer.size(), got, 10);
        if (io == Io::timedOut) continue;
        if (io != Io::ok) {
            current.close();
            continue;
        }
        pending.insert(pending.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
        std::size_t at = 0;
        while (pending.size() - at >= wire::lengthFieldBytes) {
            const std::size_t length = pending[at] | static_cast<std::size_t>(pending[at + 1]) << 8;
            // An incomplete frame stays in pending until later reads bring the rest.
            if (pending.size() - at < wire::lengthFieldBytes + length) break;
            if (length > 0 && pending[at + wire::lengthFieldBytes] == wire::kindProcessedAudio) ++processed;
            if (length == wire::formatFrameLength) {
                // Counting under the lock keeps a waiter from missing the notification between its
                // test and its sleep.
                std::lock_guard<std::mutex> guard(lock);
                ++formats;
                formatArrived.notify_all();
            }
            // Even a zero-length frame moves on by its length field, so the loop ends.
            at += wire::lengthFieldBytes + length;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    }
    current.close();
}

}  // namespace benchsupport
