/*
 * Runs the commands that act on a running serve: each opens its own ControlConnection, makes its
 * requests, prints the result and returns the process's exit status. Mistakes and failures leave
 * as exceptions instead of a status. Set and status are done after a short exchange, while inject
 * and record stay connected for as long as audio plays or arrives. Those two call catchInterrupts
 * before connecting, so that Ctrl-C ends a wait in receive and the command can still finish in
 * order.
 */
#include "cli/ClientCommands.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "serve/Calibration.h"
#include "serve/ServeClient.h"
#include "sound/Resample.h"
#include "sound/SoundFile.h"

namespace control {

int runCalibrate(double seconds) {
    const long ms = std::lround(seconds * 1000.0);
    // lround has no defined result for NaN or infinity, so isfinite is asked first and ms then
    // goes unused. The limits apply to the rounded value: 2.5 s is tested and sent as 2500.
    if (!std::isfinite(seconds) || ms < calibrationMinMs || ms > calibrationMaxMs) {
        throw UsageError("--seconds: measure for 1 to 10 seconds");
    }
    ControlConnection c;
    std::fprintf(stderr, "velothrix: measuring the room's noise for %.1f s: stay quiet\n", seconds);
    std::printf("%s\n", calibrate(c, static_cast<int>(ms)).c_str());
    return 0;
}

int runSet(const SettingsPatch& patch, bool toggleBypass) {
    ControlConnection c;
    std::string answer;
    if (!patch.empty()) answer = c.request(protocol::setSettings, serializePatch(patch));
    // A second request on the same connection, sent once the patch is answered; only this answer
    // gets a newline added.
    if (toggleBypass) answer = c.request(protocol::toggleBypass) + '\n';
    std::fputs(answer.c_str(), stdout);
    return 0;
}

int runStatus(bool json) {
    ControlConnection c;
    c.send(json ? protocol::queryState : protocol::queryStatus, std::string());
    std::fputs(c.expectReply().text().c_str(), stdout);
    return 0;
}

int runInject(const InjectOptions& options) {
    const Audio audio = readSoundFile(options.file);
    const std::vector<float> mono = mixToMono(audio.samples, audio.channels);
    catchInterrupts();
    ControlConnection c;
    std::printf("%s\n", sendInjection(c, mono, audio.sampleRateHz, options.gainPercent).c_str());
    // A piped stdout is held back in a buffer, and the wait below lasts as long as the sound
    // plays.
    std::fflush(stdout);
    // Played out at real time; leaving early (Ctrl-C) stops the injection.
    const auto m = c.receive(-1);
    // No message means the wait was interrupted; 130 is the shell's status for Ctrl-C (128 +
    // SIGINT 2).
    if (!m) return 130;
    if (m->type == protocol::failure) throw std::runtime_error(m->text());
    std::printf("%s\n", m->text().c_str());
    return 0;
}

int runRecord(const RecordOptions& options) {
    // The file's type is checked before serve is asked for anything.
    recordingFormat(options.file, 1, 48000);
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
        frames = static_cast<std::uint64_t>(std::llround(options.seconds * rate));
        // 0 frames means no limit in the loop below, so a length that rounds to 0 must be refused:
        // 0.00001 s at 48000 Hz is 0.48 frames.
        if (frames == 0) {
            throw UsageError("--seconds " + std::to_string(options.seconds) + " is less than one frame at " +
                             std::to_string(rate) + " Hz");
        }
    }
    SoundFileWriter writer(options.file, recordingFormat(options.file, channels, rate), channels, rate);
    std::uint64_t written = 0;
    std::fprintf(stderr, "velothrix: recording instance %d (%d Hz, %d channel(s))%s\n", options.instance, rate,
                 channels, frames ? "" : "; Ctrl-C stops");
    bool serveLeft = false;
    std::string ended;  // why the audio stopped before it was asked to
    while (frames == 0 || written < frames) {
        std::optional<protocol::Message> m;
        try {
            m = c.receive(frames == 0 ? -1 : 10000);
        } catch (const std::runtime_error&) {
            // serve went away: what came so far is a recording, and it is kept.
            serveLeft = true;
            break;
        }
        if (!m) {
            if (interrupted()) break;
            throw std::runtime_error("the plug-in instance sent no audio for 10 s (is its host running?)");
        }
        if (m->type == protocol::done) {
            ended = m->text();
            break;
        }
        if (m->type == protocol::failure) throw std::runtime_error(m->text());
        if (m->type != protocol::injectAudio) continue;
        // The payload is interleaved 32-bit floats: 3840 bytes are 960 samples, or 480 stereo
        // frames.
        std::vector<float> samples(m->payload.size() / 4);
        std::memcpy(samples.data(), m->payload.data(), samples.size() * 4);
        std::uint64_t n = samples.size() / static_cast<std::size_t>(channels);
        // Cuts the last block to the length asked: with 100 frames left, a block of 480 writes
        // 100.
        if (frames != 0) n = std::min<std::uint64_t>(n, frames - written);
        writer.write(samples.data(), static_cast<std::size_t>(n));
        written += n;
    }
    writer.commit();
    if (serveLeft) {
        std::fprintf(stderr, "velothrix: `velothrix serve` went away; kept the %.2f s recorded so far in %s\n",
                     static_cast<double>(written) / rate, options.file.c_str());
        // Only a timed recording can fall short, so an open-ended one still succeeds.
        return frames != 0 ? 1 : 0;
    }
    // Ctrl-C leaves `ended` empty, so a timed recording stopped by hand goes on to the plain
    // report and 0.
    if (frames != 0 && written < frames && !ended.empty()) {
        std::fprintf(stderr, "velothrix: %s after %.2f s of the %.2f s asked; kept them in %s\n", ended.c_str(),
                     static_cast<double>(written) / rate, options.seconds, options.file.c_str());
        return 1;
    }
    std::fprintf(stderr, "velothrix: wrote %.2f s to %s\n", static_cast<double>(written) / rate, options.file.c_str());
    return 0;
}

}  // namespace control
