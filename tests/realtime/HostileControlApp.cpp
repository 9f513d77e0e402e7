/*
 * Serves the two named pipes from two threads. The flood thread opens a listener on one pipe,
 * accepts a limited number of connections and sends each a random run of generated writes before
 * dropping it, then tears the listener down and begins again. The drain thread keeps one listener
 * on the other pipe and discards what it reads, counting the bytes. Both loops poll the shared
 * running flag, and stop() clears it before joining them. Only the flood thread draws from the
 * random generator, so it has no lock.
 */
#include "HostileControlApp.h"

#include <SettingsLayout.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace realtimetest {
namespace {

constexpr const char* readPipeName = "\\\\.\\pipe\\myvelothrixchatpipe_out";
constexpr const char* writePipeName = "\\\\.\\pipe\\myvelothrixchatpipe_in";
constexpr std::size_t linkReadBytes = 20480;
constexpr std::size_t storeBytes = 102400;

using Bytes = std::vector<std::uint8_t>;

// The length goes low byte first and counts the kind byte plus the payload, but not its own two
// bytes. A length of 9001 (0x2329) is written as 0x29, 0x23 and announces 9000 payload bytes after
// the kind.
void putFrameHeader(Bytes& out, std::size_t length, std::uint8_t kind) {
    out.push_back(static_cast<std::uint8_t>(length & 0xFF));
    out.push_back(static_cast<std::uint8_t>((length >> 8) & 0xFF));
    out.push_back(kind);
}

}  // namespace

HostileControlApp::HostileControlApp(std::uint32_t seed) : random(seed) {}

HostileControlApp::~HostileControlApp() { stop(); }

void HostileControlApp::start() {
    // The exchange tests and sets the flag in one step, so a second start() returns before it
    // could assign over a joinable thread, which would terminate the program.
    if (running.exchange(true)) return;
    floodThread = std::thread([this] { floodLoop(); });
    drainThread = std::thread([this] { drainLoop(); });
}

void HostileControlApp::stop() {
    // Only the call that flips the flag joins, so the destructor may follow an explicit stop().
    if (!running.exchange(false)) return;
    if (floodThread.joinable()) floodThread.join();
    if (drainThread.joinable()) drainThread.join();
}

// One write to the read pipe: mostly whole frames, sometimes deliberately broken ones.
Bytes HostileControlApp::nextWrite() {
    namespace s = wire::settings;
    Bytes out;
    const int frames = std::uniform_int_distribution<int>(1, 4)(random);
    auto byte = [this] { return static_cast<std::uint8_t>(random() & 0xFF); };
    for (int f = 0; f < frames; ++f) {
        // Out of 100 draws, 30 give plausible settings, 15 random settings, 30 audio, 10 cut
        // frames, 5 empty frames and 10 stray bytes. Adding or removing any draw in this function
        // shifts the random sequence, so an old seed no longer reproduces the same writes.
        const int what = std::uniform_int_distribution<int>(0, 99)(random);
        if (what < 30) {
            // A plausible settings message with random choices: processing mostly on.
            Bytes body(s::messageBytes, 0);
            const std::uint8_t ids[] = {0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 20, 20, 3, 19, 127};
            body[s::effectIdAt] = ids[random() % std::size(ids)];
            const float pitch = std::uniform_real_distribution<float>(-24.0f, 24.0f)(random);
            std::memcpy(&body[s::customPitchAt], &pitch, sizeof pitch);
            body[s::injectGainAt] = static_cast<std::uint8_t>(random() % 120);
            body[s::delayModeAt] = static_cast<std::uint8_t>(random() % 6);
            body[s::gateThresholdAt] = (random() % 4 == 0) ? byte() : 0;
            body[s::injectBeforeEffectAt] = static_cast<std::uint8_t>(random() % 2);
            for (std::size_t slot = 0; slot < s::slotCount; ++slot) {
                body[s::slotEffectIdsAt + slot] = ids[random() % std::size(ids)];
            }
            body[s::dryMixAt] = static_cast<std::uint8_t>(random() % 2);
            body[s::noiseSuppressionAt] = static_cast<std::uint8_t>(random() % 2);
            body[s::engineEnabledAt] = (random() % 8 != 0) ? 1 : 0;
            body[s::bassGainAt] = byte();
            body[s::trebleGainAt] = byte();
            body[s::audioExchangeAt] = static_cast<std::uint8_t>(random() % 3 == 0);
            // Lengths below the full message cut off its last fields, and longer ones add zero
            // bytes. The minimum is 1 because body[0] is read next as the kind.
            body.resize(std::uniform_int_distribution<std::size_t>(1, 25)(random));
            putFrameHeader(out, body.size(), body[0]);
            out.insert(out.end(), body.begin() + 1, body.end());
        } else if (what < 45) {
            // Settings of random bytes and random length: every byte value turns up.
            const std::size_t length = std::uniform_int_distribution<std::size_t>(1, 40)(random);
            std::uint8_t kind = byte();
            // Keeps this branch away from the two kinds that the audio branch sends.
            if (kind == 100 || kind == 102) kind = 20;
            putFrameHeader(out, length, kind);
            for (std::size_t i = 1; i < length; ++i) out.push_back(byte());
        } else if (what < 75) {
            // Audio at and around the limits: empty, odd sizes, a block's worth, a lot.
            const std::size_t sizes[] = {0, 1, 3, 4, 5, 1920, 1921, 1922, 4096, 10000, 20000};
            const std::size_t payload = sizes[random() % std::size(sizes)];
            const std::uint8_t kind = (random() % 2) ? 100 : 102;
            putFrameHeader(out, payload + 1, kind);
            const std::size_t at = out.size();
            out.resize(at + payload);
            // Samples of a quiet noise, cut anywhere by the payload length. The plug-in plays
            // replacement audio as given, so the samples stay finite.
            for (std::size_t i = 0; i + 4 <= payload; i += 4) {
                const float v = std::uniform_real_distribution<float>(-0.5f, 0.5f)(random);
                std::memcpy(&out[at + i], &v, 4);
            }
            // Fills the one to three bytes left after the last whole sample. With a payload of
            // 1922, samples end at 1920 and two random bytes follow.
            for (std::size_t i = payload / 4 * 4; i < payload; ++i) out[at + i] = byte();
        } else if (what < 85) {
            // A frame whose length field promises more than follows.
            const std::size_t length = std::uniform_int_distribution<std::size_t>(2, 65535)(random);
            putFrameHeader(out, length, static_cast<std::uint8_t>(random() % 2 ? 100 : 20));
            // The cap keeps the data from running past the promised length. Leaving the loop
            // afterwards ends the write here, so on this connection the next write lands where the
            // rest of the frame was due.
            const std::size_t actual = std::min<std::size_t>(length - 1, random() % 64);
            for (std::size_t i = 0; i < actual; ++i) out.push_back(byte());
            break;
        } else if (what < 90) {
            // A zero-length frame.
            out.push_back(0);
            out.push_back(0);
        } else {
            // One or two stray bytes: a one-byte read switches processing off.
            out.push_back(byte());
            if (random() % 2) out.push_back(byte());
            break;
        }
    }
    // The link reads at most this much at a time; bigger writes arrive split, which the
    // plug-in must survive as well.
    if (out.size() > linkReadBytes + 1024) out.resize(linkReadBytes + 1024);
    // The cut falls at 21504 bytes wherever that lies in a frame. Two frames with 20000-byte
    // payloads take 40006 bytes, so the second keeps only 1501 of its 20003.
    return out;
}

void HostileControlApp::floodConnection(win32::PipeConnection& connection) {
    const int writes = std::uniform_int_distribution<int>(1, 200)(random);
    for (int i = 0; i < writes && running.load(); ++i) {
        const Bytes bytes = nextWrite();
        if (connection.writeAll(bytes.data(), bytes.size(), 200) != win32::Io::ok) return;
        // Counts whole writes only; a write that fails ends the connection without being added.
        sent += bytes.size();
        // Sometimes fill a store to the brim in a burst.
        if (random() % 50 == 0) {
            Bytes burst;
            const std::uint8_t kind = (random() % 2) ? 100 : 102;
            // 102400 / 9000 + 2 is 13 frames, or 117000 payload bytes, which is more than
            // storeBytes. Each frame goes out in its own write.
            for (std::size_t n = 0; n < storeBytes / 9000 + 2; ++n) {
                putFrameHeader(burst, 9001, kind);
                burst.insert(burst.end(), 9000, 0);
                if (connection.writeAll(burst.data(), burst.size(), 200) != win32::Io::ok) return;
                sent += burst.size();
                burst.clear();
            }
        }
        if (random() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    }
}

void HostileControlApp::floodLoop() {
    while (running.load()) {
        readServer = std::make_unique<win32::PipeServer>();
        DWORD error = 0;
        if (!readServer->listen(readPipeName, error)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        // A listener lives for a number of connections, then the application "restarts".
        const int connections = std::uniform_int_distribution<int>(1, 12)(random);
        for (int c = 0; c < connections && running.load(); ++c) {
            win32::PipeConnection connection;
            // A failed accept still uses up one of the connections, so a listener nobody connects
            // to is replaced as well.
            if (readServer->accept(connection, 50) != win32::Io::ok) continue;
            ++readAccepts;
            floodConnection(connection);
            connection.close();
        }
        readServer->close();
        readServer.reset();
        if (random() % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(random() % 30));
    }
}

void HostileControlApp::drainLoop() {
    writeServer = std::make_unique<win32::PipeServer>();
    DWORD error = 0;
    while (running.load() && !writeServer->listen(writePipeName, error)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<std::uint8_t> buffer(65536);
    win32::PipeConnection current;
    while (running.load()) {
        win32::PipeConnection next;
        // While a connection is open the accept gets a wait of 0, so that looking for a newcomer
        // does not hold up reading. A newcomer replaces the current connection.
        if (writeServer->accept(next, current.isOpen() ? 0 : 20) == win32::Io::ok) {
            current = std::move(next);
        }
        if (!current.isOpen()) continue;
        std::size_t got = 0;
        const win32::Io io = current.readSome(buffer.data(), buffer.size(), got, 10);
        if (io == win32::Io::ok) {
            received += got;
        } else if (io != win32::Io::timedOut) {
            current.close();
        }
    }
    current.close();
    writeServer->close();
}

}  // namespace realtimetest
