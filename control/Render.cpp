#include "Render.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "LinkFrames.h"
#include "LocalSocket.h"
#include "Plugin.h"
#include "Progress.h"
#include "Resample.h"
#include "SoundFile.h"

#ifndef VELOTHRIX_BUILD_PLUGIN
#define VELOTHRIX_BUILD_PLUGIN ""
#endif

namespace control {

namespace {

constexpr int connectTimeoutMs = 10000;
constexpr int frameTimeoutMs = 10000;
constexpr char pluginFileName[] = "VSTVelothrix.so";

// A fresh 0700 folder used as XDG_RUNTIME_DIR for the plug-ins this process hosts, so their
// pipes never meet a `serve` that runs for the user's live session.
class PrivateRuntime {
public:
    PrivateRuntime() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/velothrix-render-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()) == nullptr) {
            throw std::runtime_error("cannot make a private runtime folder: " + std::string(std::strerror(errno)));
        }
        folder = name.data();
        // Set before any plug-in thread exists, and never changed while they run.
        ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    }
    ~PrivateRuntime() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    PrivateRuntime(const PrivateRuntime&) = delete;
    PrivateRuntime& operator=(const PrivateRuntime&) = delete;

private:
    std::string folder;
};

struct Instance {
    std::unique_ptr<host::Plugin> plugin;
    Fd writeConn;  // plug-in to us: format and processed audio; stays for the whole render
    Fd readConn;   // us to the plug-in; replaced at every barrier
    IncomingFrames incoming;
    AnnouncedFormat format;
    std::size_t injectFillBytes = 0;   // our model of the plug-in's stores
    std::size_t replaceFillBytes = 0;
};

IncomingFrames::Frame awaitFrame(Instance& inst, IncomingFrames::Frame::Kind kind, const char* what) {
    IncomingFrames::Frame frame;
    for (;;) {
        while (inst.incoming.next(frame)) {
            if (frame.kind == kind) return frame;
        }
        std::uint8_t buffer[16384];
        std::size_t got = 0;
        const IoResult r = readSome(inst.writeConn.get(), buffer, sizeof buffer, got, frameTimeoutMs);
        if (r == IoResult::timedOut) throw std::runtime_error(std::string("the plug-in sent no ") + what + " within 10 s");
        if (r != IoResult::ok) throw std::runtime_error(std::string("the plug-in closed its pipe before its ") + what);
        inst.incoming.feed({buffer, got});
    }
}

// The processed block the plug-in has written since the last call, if it wrote one.
std::optional<IncomingFrames::Frame> takeStreamedBlock(Instance& inst) {
    for (;;) {
        std::uint8_t buffer[16384];
        std::size_t got = 0;
        if (readSome(inst.writeConn.get(), buffer, sizeof buffer, got, 0) != IoResult::ok) break;
        inst.incoming.feed({buffer, got});
    }
    std::optional<IncomingFrames::Frame> block;
    IncomingFrames::Frame frame;
    while (inst.incoming.next(frame)) {
        if (frame.kind == IncomingFrames::Frame::Kind::Audio) block = std::move(frame);
    }
    return block;
}

// Writes `frames` to the plug-in's current read connection, closes it, and waits for the
// plug-in to reconnect and announce its format again. The link thread handles one read fully
// before the next, and only a failed read (our close) makes it reconnect: so the second format
// frame proves every frame before the close has been applied. Each write waits until the
// previous one has been read, so no read of the plug-in ever cuts a frame.
void barrier(Instance& inst, Listener& readPipe, const std::vector<Bytes>& frames) {
    for (const Bytes& frame : frames) {
        if (!waitUntilRead(inst.readConn.get(), frameTimeoutMs)) {
            throw std::runtime_error("the plug-in stopped reading its control pipe");
        }
        if (writeAll(inst.readConn.get(), frame.data(), frame.size(), frameTimeoutMs) != IoResult::ok) {
            throw std::runtime_error("the plug-in closed its control pipe");
        }
    }
    inst.readConn.reset();
    inst.readConn = readPipe.accept(connectTimeoutMs);
    if (!inst.readConn.valid()) throw std::runtime_error("the plug-in did not reconnect to its control pipe within 10 s");
    const auto frame = awaitFrame(inst, IncomingFrames::Frame::Kind::Format, "format announcement");
    if (!(frame.format == inst.format)) throw std::runtime_error("the plug-in announced a different format on reconnecting");
    // The link thread holds the write pipe while it announces, and a block streamed in that
    // moment is skipped. An empty audio frame, which the plug-in ignores, shows by being read
    // that the link thread has gone back to reading and let go of the pipe.
    const Bytes empty{1, 0, wire::kindInjectAudio};
    if (writeAll(inst.readConn.get(), empty.data(), empty.size(), frameTimeoutMs) != IoResult::ok ||
        !waitUntilRead(inst.readConn.get(), frameTimeoutMs)) {
        throw std::runtime_error("the plug-in stopped reading its control pipe");
    }
}

// A mono stream fed to the plug-in's store ahead of the blocks that consume it. `total` is
// padded with silence to the end of the last block it touches, so every block finds a whole
// block of audio (the plug-in mixes nothing from a store holding less than one block).
struct Feed {
    std::vector<std::vector<float>> perInstance;  // one stream per instance
    std::size_t total = 0;
    std::size_t sent = 0;
};

Feed makeFeed(const Audio& audio, int rateHz, std::size_t instances, std::size_t inputFrames, std::size_t block,
              bool perChannel) {
    Feed feed;
    std::vector<float> resampled = resample(audio.samples, audio.channels, audio.sampleRateHz, rateHz);
    const std::size_t frames = resampled.size() / static_cast<std::size_t>(audio.channels);
    feed.total = std::min(inputFrames, (frames + block - 1) / block * block);
    if (perChannel && audio.channels > 1 && static_cast<std::size_t>(audio.channels) == instances) {
        for (std::size_t c = 0; c < instances; ++c) {
            std::vector<float> channel(feed.total, 0.0f);
            for (std::size_t i = 0; i < std::min(frames, feed.total); ++i) {
                channel[i] = resampled[i * instances + c];
            }
            feed.perInstance.push_back(std::move(channel));
        }
    } else {
        std::vector<float> mono = mixToMono(resampled, audio.channels);
        mono.resize(feed.total, 0.0f);
        feed.perInstance.assign(instances, mono);
    }
    return feed;
}

// Frames that top up one store: whole blocks only, and below the store's capacity.
std::vector<Bytes> topUp(const std::vector<float>& stream, std::size_t from, std::size_t count, std::uint8_t kind) {
    std::vector<Bytes> frames;
    for (std::size_t i = 0; i < count; i += audioFrameSamples) {
        const std::size_t n = std::min(audioFrameSamples, count - i);
        frames.push_back(audioFrame(kind, std::span<const float>(stream.data() + from + i, n)));
    }
    return frames;
}

std::size_t refillSamples(const Feed& feed, std::size_t fillBytes, std::size_t block) {
    const std::size_t room = (wire::audioStoreBytes - 1 - fillBytes) / 4;
    return std::min(feed.total - feed.sent, room / block * block);
}

}  // namespace

std::string findPlugin(const std::string& explicitPath) {
    auto loadable = [](const std::string& p) { return ::access(p.c_str(), R_OK) == 0; };
    if (!explicitPath.empty()) {
        if (!loadable(explicitPath)) {
            throw std::runtime_error("cannot read plug-in '" + explicitPath + "': " + std::strerror(errno));
        }
        return explicitPath;
    }
    std::vector<std::string> candidates;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        candidates.push_back((self.parent_path() / pluginFileName).string());
        candidates.push_back((self.parent_path().parent_path() / "lib" / "vst" / pluginFileName).string());
    }
    if (VELOTHRIX_BUILD_PLUGIN[0] != '\0') candidates.emplace_back(VELOTHRIX_BUILD_PLUGIN);
    if (const char* home = std::getenv("HOME")) candidates.push_back(std::string(home) + "/.vst/" + pluginFileName);
    candidates.push_back(std::string("/usr/local/lib/vst/") + pluginFileName);
    candidates.push_back(std::string("/usr/lib/vst/") + pluginFileName);
    for (const auto& c : candidates) {
        if (loadable(c)) return c;
    }
    std::string tried;
    for (const auto& c : candidates) tried += "\n  " + c;
    throw std::runtime_error("found no plug-in file; give one with --plugin PATH. Looked in:" + tried);
}

int runRender(const RenderOptions& opt) {
    if (opt.blockFrames < 1 || opt.blockFrames > maxBlockFrames) {
        throw UsageError("--block: the block must be between 1 and " + std::to_string(maxBlockFrames) + " frames");
    }
    Settings settings = applyPatch(opt.base, opt.settings);
    const bool exchange = !opt.recordExchange.empty() || !opt.replaceFile.empty();
    settings.audioExchange = exchange;

    // Everything that can be refused is checked before any work or any file is made.
    const std::string pluginPath = findPlugin(opt.pluginPath);
    const Audio input = readSoundFile(opt.input);
    std::optional<Audio> inject;
    if (!opt.injectFile.empty()) inject = readSoundFile(opt.injectFile);
    std::optional<Audio> replacement;
    if (!opt.replaceFile.empty()) replacement = readSoundFile(opt.replaceFile);

    const int format = chooseOutputFormat(opt.output, input.format, opt.sampleFormat, input.channels, input.sampleRateHz);
    SoundFileWriter writer(opt.output, format, input.channels, input.sampleRateHz);
    std::unique_ptr<SoundFileWriter> exchangeWriter;
    if (!opt.recordExchange.empty()) {
        exchangeWriter = std::make_unique<SoundFileWriter>(
            opt.recordExchange, chooseOutputFormat(opt.recordExchange, input.format, "float", input.channels, input.sampleRateHz),
            input.channels, input.sampleRateHz);
    }
    if (inject && (!settings.enabled || settings.injectGainPercent == 0)) {
        std::fprintf(stderr, "velothrix: note: --inject has no effect with %s\n",
                     settings.enabled ? "--inject-gain 0" : "--bypass");
        inject.reset();
    }

    PrivateRuntime runtime;
    Listener readPipe;
    Listener writePipe;
    std::string error;
    if (readPipe.listen(wire::readPipeName, error) != Listener::Result::ok ||
        writePipe.listen(wire::writePipeName, error) != Listener::Result::ok) {
        throw std::runtime_error(error);
    }

    host::Module module(pluginPath);
    const auto channels = static_cast<std::size_t>(input.channels);
    const auto block = static_cast<std::size_t>(opt.blockFrames);
    const std::size_t frames = input.frames();
    std::vector<Instance> instances(channels);

    Feed injectFeed;
    if (inject) injectFeed = makeFeed(*inject, input.sampleRateHz, channels, frames, block, false);
    Feed replaceFeed;
    if (replacement) replaceFeed = makeFeed(*replacement, input.sampleRateHz, channels, frames, block, true);

    // Instances are set up one after the other, so each new connection is the newest
    // instance's. A mono effect in a multi-channel track is hosted the same way.
    for (std::size_t c = 0; c < channels; ++c) {
        Instance& inst = instances[c];
        inst.plugin = std::make_unique<host::Plugin>(module);
        inst.plugin->open();
        inst.plugin->setSampleRate(static_cast<float>(input.sampleRateHz));
        inst.plugin->setBlockSize(opt.blockFrames);
        inst.plugin->resume();
        inst.readConn = readPipe.accept(connectTimeoutMs);
        if (inst.readConn.valid()) inst.writeConn = writePipe.accept(connectTimeoutMs);
        if (!inst.writeConn.valid()) {
            throw std::runtime_error(pluginPath + " did not connect to the control pipes within 10 s: "
                                     "is it the Velothrix plug-in?");
        }
        inst.format = awaitFrame(inst, IncomingFrames::Frame::Kind::Format, "format announcement").format;
        if (inst.format.channels != 1 || inst.format.bitsPerSample != 32 ||
            inst.format.sampleRateHz != static_cast<std::uint32_t>(input.sampleRateHz)) {
            throw std::runtime_error("the plug-in announced " + std::to_string(inst.format.channels) + " channel(s), " +
                                     std::to_string(inst.format.bitsPerSample) + " bits at " +
                                     std::to_string(inst.format.sampleRateHz) + " Hz; expected mono 32-bit at " +
                                     std::to_string(input.sampleRateHz) + " Hz");
        }
    }

    // Settings (and the first audio for the stores) in force before the first sample.
    auto refill = [&](std::size_t c, bool withSettings) {
        Instance& inst = instances[c];
        std::vector<Bytes> out;
        if (withSettings) out.push_back(settingsFrame(settings));
        std::size_t injectCount = 0;
        std::size_t replaceCount = 0;
        if (inject && inst.injectFillBytes == 0) {
            injectCount = refillSamples(injectFeed, inst.injectFillBytes, block);
            auto more = topUp(injectFeed.perInstance[c], injectFeed.sent, injectCount, wire::kindInjectAudio);
            out.insert(out.end(), more.begin(), more.end());
        }
        if (replacement && inst.replaceFillBytes == 0) {
            replaceCount = refillSamples(replaceFeed, inst.replaceFillBytes, block);
            auto more = topUp(replaceFeed.perInstance[c], replaceFeed.sent, replaceCount, wire::kindReplaceAudio);
            out.insert(out.end(), more.begin(), more.end());
        }
        barrier(inst, readPipe, out);
        inst.injectFillBytes += injectCount * 4;
        inst.replaceFillBytes += replaceCount * 4;
        return std::pair{injectCount, replaceCount};
    };
    auto refillAll = [&](bool withSettings) {
        std::pair<std::size_t, std::size_t> sent{};
        for (std::size_t c = 0; c < channels; ++c) sent = refill(c, withSettings);
        injectFeed.sent += sent.first;
        replaceFeed.sent += sent.second;
    };
    refillAll(true);

    std::vector<float> in(block);
    std::vector<float> out(block);
    std::vector<float> result(block * channels);
    std::vector<float> streamed(block * channels);
    std::size_t skippedBlocks = 0;
    Progress progress("rendering", frames);
    for (std::size_t pos = 0; pos < frames; pos += block) {
        const std::size_t n = std::min(block, frames - pos);
        const bool injectDue = inject && injectFeed.sent < injectFeed.total && instances[0].injectFillBytes < 4 * n;
        const bool replaceDue =
            replacement && replaceFeed.sent < replaceFeed.total && instances[0].replaceFillBytes < 4 * n;
        if (injectDue || replaceDue) refillAll(false);
        std::fill(streamed.begin(), streamed.end(), 0.0f);
        for (std::size_t c = 0; c < channels; ++c) {
            Instance& inst = instances[c];
            for (std::size_t i = 0; i < n; ++i) in[i] = input.samples[(pos + i) * channels + c];
            // Frames a pitch shifter has not produced yet stay silent instead of holding
            // whatever the buffer held, so two renders are identical.
            std::fill(out.begin(), out.end(), 0.0f);
            float* inputs[] = {in.data()};
            float* outputs[] = {out.data()};
            inst.plugin->processReplacing(inputs, outputs, static_cast<VstInt32>(n));
            for (std::size_t i = 0; i < n; ++i) result[i * channels + c] = out[i];
            // The stores are consumed a whole block at a time, exactly as the model assumes.
            if (inject && inst.injectFillBytes >= 4 * n) inst.injectFillBytes -= 4 * n;
            if (replacement && inst.replaceFillBytes >= 4 * n) inst.replaceFillBytes -= 4 * n;
            if (exchange && n > 0) {
                // The plug-in writes its block synchronously inside processReplacing, so what it
                // sent is already here; it skips a block when its link thread holds the pipe.
                if (const auto frame = takeStreamedBlock(inst)) {
                    for (std::size_t i = 0; i < std::min(n, frame->samples.size()); ++i) {
                        streamed[i * channels + c] = frame->samples[i];
                    }
                } else {
                    ++skippedBlocks;
                }
            }
        }
        writer.write(result.data(), n);
        if (exchangeWriter) exchangeWriter->write(streamed.data(), n);
        progress.update(pos + n);
    }
    progress.finish();
    if (skippedBlocks > 0 && exchangeWriter) {
        std::fprintf(stderr, "velothrix: note: the plug-in streamed no audio for %zu block(s); they are silent in %s\n",
                     skippedBlocks, opt.recordExchange.c_str());
    }

    for (Instance& inst : instances) inst.plugin->close();
    writer.commit();
    if (exchangeWriter) exchangeWriter->commit();
    return 0;
}

}  // namespace control
