/*
 * Acts as the client of serve: each run function opens one connection, sends its requests, waits
 * for the answers and turns the outcome into printed text and an exit code. Failures travel to the
 * caller as exceptions, while a wait that times out or is interrupted ends quietly with nullopt.
 * The injection, recording and calibration helpers take a connection from outside, so code with
 * threads of its own can drive them too. One process-wide interrupt flag, set by the signal or
 * console handler, cuts long waits short; it is never cleared again.
 */
#include "ControlClient.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <sndfile.h>

#include "Calibration.h"
#include "ControlProtocol.h"
#include "LocalSocket.h"
#include "Resample.h"
#include "SoundFile.h"

namespace control {

namespace {

// Set in a signal handler or on the console's handler thread and polled by receive(), hence
// atomic.
std::atomic<bool> interrupted{false};

#ifdef _WIN32
BOOL WINAPI onConsoleEvent(DWORD event) {
    interrupted.store(true);
    // The process ends once this returns from a close, log-off or shut-down: a recording keeps
    // what it has if the command gets the time the system allows; its exit ends this wait.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) Sleep(4000);
    // TRUE reports the event as dealt with, so Ctrl-C does not end the process at once and the
    // command can still finish its file.
    return TRUE;
}

void catchInterrupts() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }
#else
extern "C" void onInterrupt(int) { interrupted.store(true); }

void catchInterrupts() {
    // The zeroed struct leaves SA_RESTART out of sa_flags, so a blocking system call that the
    // signal lands on may return early with EINTR.
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
}
#endif

}  // namespace

ControlConnection::ControlConnection() : fd(connectTo(protocol::socketName)) {
    if (!fd.valid()) {
        throw std::runtime_error("no `velothrix serve` is running (nothing listens in " + runtimeFolder() + ")");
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
        // Buffered messages go first, even after an interrupt: one read can bring several, and
        // waiting on the socket while one is already here could block for nothing.
        if (auto m = reader.next()) return m;
        if (interrupted.load()) return std::nullopt;
        std::uint8_t buffer[65536];
        std::size_t got = 0;
        // Short waits so an interrupt is seen promptly.
        const int step = timeoutMs < 0 ? 200 : std::min(timeoutMs, 200);
        const IoResult r = readSome(fd.get(), buffer, sizeof buffer, got, step);
        if (r == IoResult::timedOut) {
            if (timeoutMs >= 0) {
                // Only silent waits use up the time-out: 500 ms goes as 200, 200 and 100, while
                // arriving bytes leave it untouched. With 0 the socket is looked at once.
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
    auto m = receive(timeoutMs);
    if (!m) throw std::runtime_error("`velothrix serve` did not answer");
    // Only a failure becomes an exception; any other type is handed back, and a caller that needs
    // a certain one, as beginRecording() does, checks for it.
    if (m->type == protocol::failure) throw std::runtime_error(m->text());
    return *m;
}

// The qualified name is needed: a bare hangUp would find this member, not the free function.
void ControlConnection::hangUp() { control::hangUp(fd.get()); }

std::string ControlConnection::request(std::uint8_t type, const std::string& text) {
    send(type, text);
    return expectReply().text();
}

std::string calibrate(ControlConnection& c, int milliseconds) {
    std::vector<std::uint8_t> ask;
    protocol::putU32(ask, static_cast<std::uint32_t>(milliseconds));
    c.send(protocol::calibrate, ask.data(), ask.size());
    // The answer comes after the measurement, so its length is added to the usual ten seconds:
    // 3000 ms of listening waits up to 13000 ms.
    return c.expectReply(milliseconds + 10000).text();
}

int runCalibrate(double seconds) {
    const long ms = std::lround(seconds * 1000.0);
    // The limits apply to the rounded figure, 2500 for 2.5 s. isfinite turns away NaN and
    // infinity, whose rounded value means nothing.
    if (!std::isfinite(seconds) || ms < calibrationMinMs || ms > calibrationMaxMs) {
        throw UsageError("--seconds: measure for 1 to 10 seconds");
    }
    ControlConnection c;
    std::fprintf(stderr, "velothrix: measuring the room's noise for %.1f s: stay quiet\n", seconds);
    std::printf("%s\n", calibrate(c, static_cast<int>(ms)).c_str());
    return 0;
}

int runSet(const SettingsPatch& patch) {
    ControlConnection c;
    c.send(protocol::setSettings, serializePatch(patch));
    std::fputs(c.expectReply().text().c_str(), stdout);
    return 0;
}

int runStatus(bool json) {
    ControlConnection c;
    c.send(json ? protocol::queryState : protocol::queryStatus, std::string());
    std::fputs(c.expectReply().text().c_str(), stdout);
    return 0;
}

std::string sendInjection(ControlConnection& c, const std::vector<float>& mono, int sampleRateHz,
                          std::optional<std::uint8_t> gainPercent) {
    // Six bytes: the rate, a flag and the percentage. The flag keeps "no gain given" apart from a
    // gain of 0; 48000 Hz at 50 percent is 80 BB 00 00 01 32 in hex.
    std::vector<std::uint8_t> begin;
    protocol::putU32(begin, static_cast<std::uint32_t>(sampleRateHz));
    begin.push_back(gainPercent ? 1 : 0);
    begin.push_back(gainPercent.value_or(0));
    c.send(protocol::injectBegin, begin.data(), begin.size());
    // Waiting here lets a refusal end the injection before any audio is sent.
    c.expectReply();
    // A full payload holds 262144 floats of four bytes, so 600000 samples go out as 262144, 262144
    // and 75712.
    const std::size_t chunk = protocol::maxPayloadBytes / 4;
    for (std::size_t i = 0; i < mono.size(); i += chunk) {
        const std::size_t n = std::min(chunk, mono.size() - i);
        c.send(protocol::injectAudio, mono.data() + i, n * 4);
    }
    c.send(protocol::injectEnd, std::string());
    return c.expectReply().text();
}

int runInject(const InjectOptions& options) {
    // Read and mixed before connecting, so an unreadable file fails without involving serve.
    const Audio audio = readSoundFile(options.file);
    const std::vector<float> mono = mixToMono(audio.samples, audio.channels);
    catchInterrupts();
    ControlConnection c;
    std::printf("%s\n", sendInjection(c, mono, audio.sampleRateHz, options.gainPercent).c_str());
    std::fflush(stdout);
    // Played out at real time; leaving early (Ctrl-C) stops the injection.
    const auto m = c.receive(-1);
    // With no time-out, nullopt can only mean an interrupt; 130 is the shell's 128 plus 2, the
    // number of SIGINT.
    if (!m) return 130;
    if (m->type == protocol::failure) throw std::runtime_error(m->text());
    std::printf("%s\n", m->text().c_str());
    return 0;
}

RecordFormat beginRecording(ControlConnection& c, int instance) {
    std::vector<std::uint8_t> ask;
    protocol::putU32(ask, static_cast<std::uint32_t>(instance));
    // Until the client leaves: the caller counts frames itself, as only the answer gives the rate.
    protocol::putU32(ask, 0);
    c.send(protocol::recordBegin, ask.data(), ask.size());
    const protocol::Message format = c.expectReply();
    // The size is checked before the fields are read: channels at byte 0, the rate in bytes 2 to
    // 5. Byte 1 is not used here.
    if (format.type != protocol::recordFormat || format.payload.size() != 6) {
        throw std::runtime_error("`velothrix serve` answered an unexpected message");
    }
    RecordFormat f;
    f.channels = format.payload[0];
    f.sampleRateHz = static_cast<int>(protocol::getU32(format.payload.data() + 2));
    if (f.channels < 1 || f.sampleRateHz < 1)
        throw std::runtime_error("the plug-in instance announced no usable format");
    return f;
}

int runRecord(const RecordOptions& options) {
    catchInterrupts();
    ControlConnection c;
    c.send(protocol::queryStatus, std::string());
    c.expectReply();
    // The format comes first: the file is made only once there is something to record.
    std::uint64_t frames = 0;
    const RecordFormat format = beginRecording(c, options.instance);
    const int channels = format.channels;
    const int rate = format.sampleRateHz;
    if (options.seconds > 0) {
        // 2.5 s at 48000 Hz is 120000 frames. Zero already means "until interrupted", so a length
        // that rounds to no frame is refused and not left to record without end.
        frames = static_cast<std::uint64_t>(std::llround(options.seconds * rate));
        if (frames == 0) {
            throw UsageError("--seconds " + std::to_string(options.seconds) + " is less than one frame at " +
                             std::to_string(rate) + " Hz");
        }
    }
    SoundFileWriter writer(options.file,
                           chooseOutputFormat(options.file, SF_FORMAT_WAV | SF_FORMAT_FLOAT, "float", channels, rate),
                           channels, rate);
    std::uint64_t written = 0;
    std::fprintf(stderr, "velothrix: recording instance %d (%d Hz, %d channel(s))%s\n", options.instance, rate,
                 channels, frames ? "" : "; Ctrl-C stops");
    bool serveLeft = false;
    while (frames == 0 || written < frames) {
        std::optional<protocol::Message> m;
        try {
            // An open-ended recording may wait for ever; one with a set length gives up after 10 s
            // of silence on the socket.
            m = c.receive(frames == 0 ? -1 : 10000);
        } catch (const std::runtime_error&) {
            // serve went away: what came so far is a recording, and it is kept.
            serveLeft = true;
            break;
        }
        if (!m) {
            if (interrupted.load()) break;
            throw std::runtime_error("the plug-in instance sent no audio for 10 s (is its host running?)");
        }
        if (m->type == protocol::done) break;
        if (m->type == protocol::failure) throw std::runtime_error(m->text());
        if (m->type != protocol::injectAudio) continue;
        std::vector<float> samples(m->payload.size() / 4);
        // Copied because the payload is a plain byte array, which need not be aligned for floats.
        std::memcpy(samples.data(), m->payload.data(), samples.size() * 4);
        std::uint64_t n = samples.size() / static_cast<std::size_t>(channels);
        // The last message may hold more than is wanted: with 100 frames still to go, a block of
        // 480 gives only its first 100.
        if (frames != 0) n = std::min<std::uint64_t>(n, frames - written);
        writer.write(samples.data(), static_cast<std::size_t>(n));
        written += n;
    }
    writer.commit();
    if (serveLeft) {
        std::fprintf(stderr, "velothrix: `velothrix serve` went away; kept the %.2f s recorded so far in %s\n",
                     static_cast<double>(written) / rate, options.file.c_str());
        // A recording cut off before its set length counts as failed; one without a set length has
        // lost nothing it promised.
        return frames != 0 ? 1 : 0;
    }
    std::fprintf(stderr, "velothrix: wrote %.2f s to %s\n", static_cast<double>(written) / rate, options.file.c_str());
    return 0;
}

}  // namespace control
