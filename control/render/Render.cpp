#include "render/Render.h"

#ifdef _WIN32
#include <windows.h>
#endif
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "transport/LinkFrames.h"
#include "transport/LocalSocket.h"
#include "Plugin.h"
#include "render/Progress.h"
#include "sound/Resample.h"
#include "sound/SoundFile.h"
#include "EffectTable.h"
#include "FrameKinds.h"
#include "HostQuery.h"
#include "process/DescriptorLimit.h"
#include "process/PluginLookup.h"
#include "process/StopSignal.h"

namespace control {

namespace {

constexpr int connectTimeoutMs = 10000;
constexpr int frameTimeoutMs = 10000;
constexpr std::size_t maxFlushSeconds = 10;
// The noise suppressor's frame, and its own delay: two frames, at every rate.
constexpr std::size_t denoiserFrameFrames = 480;
constexpr std::size_t denoiserDelayFrames = 2 * denoiserFrameFrames;
// Threads that make, open and close the instances: the cost per instance is spread over them.
constexpr std::size_t setUpThreads = 4;
constexpr int pluginMinRateHz = static_cast<int>(wire::minSampleRateHz);
constexpr int pluginMaxRateHz = static_cast<int>(wire::maxSampleRateHz);
#ifdef _WIN32
// Pipe names are global on Windows: the render serves the plug-in's own names, and its
// listeners take only the plug-ins this process hosts.
class PrivateRuntime {};

#else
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
#endif

// Each instance holds two connections on each side of its pipes and the plug-in's two event
// descriptors (measured).
constexpr std::size_t descriptorsPerInstance = 6;

struct Instance {
    std::unique_ptr<host::Plugin> plugin;
    Fd writeConn;  // plug-in to us: format and processed audio
    Fd readConn;   // us to the plug-in: settings and audio for its stores
    IncomingFrames incoming;
    AnnouncedFormat format;
    std::size_t injectFillBytes = 0;  // our model of the plug-in's stores
    std::size_t replaceFillBytes = 0;
    std::vector<float> aligned;    // what the plug-in produced, holes taken out
    std::size_t alignedStart = 0;  // frames of `aligned` already written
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
        if (r == IoResult::timedOut)
            throw std::runtime_error(std::string("the plug-in sent no ") + what + " within 10 s");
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

// Every instance allocates its share as it is made, on several threads. In the allocator's
// smallest steps each growth and shrink of the heap is a change to the process's memory map,
// which all of its threads wait for (a 64-channel render made about a thousand); in large
// steps they are few. The engines' zeroed lines then come from heap the allocator clears
// itself, which touches them at once: at 64 channels about 35 MB more for a process that lives
// for one file, and still about 6 ms faster.
void growTheHeapInLargeSteps() {
#ifdef __GLIBC__
    constexpr int heapStepBytes = 32 << 20;
    ::mallopt(M_TOP_PAD, heapStepBytes);
#endif
}

// Runs work(i) for every i below `count`, the first alone and the rest on a few threads (this
// one among them), and rethrows the failure of the lowest index once all have finished. The
// first goes alone so that a file that is no plug-in of ours fails once, and whatever the
// plug-in sets up once per process is set up on one thread.
void forEachConcurrently(std::size_t count, const std::function<void(std::size_t)>& work) {
    if (count == 0) return;
    work(0);
    std::vector<std::exception_ptr> failures(count);
    std::atomic<std::size_t> next{1};
    auto drain = [&] {
        for (std::size_t i = next++; i < count; i = next++) {
            try {
                work(i);
            } catch (...) {
                failures[i] = std::current_exception();
            }
        }
    };
    const std::size_t threads = std::min<std::size_t>({setUpThreads, count - 1, std::thread::hardware_concurrency()});
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(drain);
    drain();
    for (std::thread& t : helpers) t.join();
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

// Waits until every instance's link thread has read all that was written to it.
void awaitRead(std::vector<Instance>& instances) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(frameTimeoutMs);
    for (Instance& inst : instances) {
        while (unreadBytes(inst.readConn.get()) > 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                throw std::runtime_error("the plug-in stopped reading its control pipe");
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
}

// Hands each instance its frames and returns once the plug-in has applied every one of them.
// Each frame goes in a write of exactly one plug-in read, so however many wait in the socket,
// each arrives in a read of its own. The link thread handles all it read before it reads
// again: once a final empty audio frame (which the plug-in ignores) has been taken (the
// socket's count of unread bytes shows that), everything before it has been applied. No timing
// guess, and no reconnection (which would cost the link's half-second pause). Every frame is
// written before the one wait, so the cost grows neither with the channel count nor with the
// number of frames.
void deliver(std::vector<Instance>& instances, std::vector<std::vector<Bytes>> frames) {
    const Bytes empty{1, 0, wire::kindInjectAudio};
    for (std::size_t c = 0; c < instances.size(); ++c) {
        frames[c].push_back(empty);
        for (Bytes& write : frames[c]) {
            padToOneRead(write);
            if (writeAll(instances[c].readConn.get(), write.data(), write.size(), frameTimeoutMs) != IoResult::ok) {
                throw std::runtime_error("the plug-in closed its control pipe");
            }
        }
    }
    awaitRead(instances);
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

// Whether a pitch shifter or the formant stage runs under these settings: each holds frames
// back while it fills (how many it gives per block depends on the block and the pitch, never on
// the sound), and each instance then says how many of a block's frames came out of its effect
// stage.
bool effectStageHoldsBack(const Settings& s) {
    auto shifts = [](std::uint8_t id) {
        const auto* e = wire::findEffect(id);
        return e != nullptr && e->usesPitchShifter;
    };
    if (!s.enabled) return false;
    const bool shifter = s.effectId == wire::toByte(wire::EffectId::EffectChain)
                             ? std::any_of(s.slots.begin(), s.slots.end(), shifts)
                             : shifts(s.effectId);
    return shifter || s.formantShiftHalfSt != 0;
}

// The frames of the block just processed that came out of the instance's effect stage.
std::size_t effectFrames(host::Plugin& plugin, std::size_t n) {
    const VstIntPtr frames = plugin.dispatch(effVendorSpecific, wire::query::effectFrames);
    return std::min(static_cast<std::size_t>(std::max<VstIntPtr>(frames, 0)), n);
}

// The noise suppressor works on frames of its own size: until its queue holds a whole host
// block, a block passes through untouched, and every such block delays what follows by a
// block. Those blocks are counted exactly on a probe instance with only noise suppression on,
// fed a constant level that no denoised block reproduces bit for bit. The suppressor's own
// delay comes on top: it returns each of its frames two frames later.
std::size_t measureDenoiseDelay(host::Plugin& probe, std::size_t block) {
    constexpr float level = 0.25f;
    const std::size_t blocks = (8 * denoiserFrameFrames + block - 1) / block + 8;
    std::vector<float> in(block), out(block);
    std::size_t passedThrough = 0;
    for (std::size_t k = 0; k < blocks; ++k) {
        std::fill(in.begin(), in.end(), level);
        float* inputs[] = {in.data()};
        float* outputs[] = {out.data()};
        probe.processReplacing(inputs, outputs, static_cast<VstInt32>(block));
        if (std::all_of(out.begin(), out.end(), [](float v) { return v == level; })) ++passedThrough;
    }
    return denoiserDelayFrames + passedThrough * block;
}

void note(const RenderOptions& opt, const std::string& text) {
    if (!opt.quiet) std::fprintf(stderr, "velothrix: note: %s\n", text.c_str());
}

std::string shownName(const std::string& path, const char* stream) {
    return path == standardStream ? std::string(stream) : path;
}

// Everything that names the same file twice would replace an input while it is read, or
// write two results into one file.
void refuseClashes(const RenderOptions& opt) {
    struct Named {
        const std::string* path;
        const char* what;
    };
    const Named inputs[] = {{&opt.input, "the input"}, {&opt.injectFile, "--inject"}, {&opt.replaceFile, "--replace"}};
    const Named outputs[] = {{&opt.output, "the output"}, {&opt.recordExchange, "--record-exchange"}};
    for (const Named& o : outputs) {
        if (o.path->empty()) continue;
        for (const Named& i : inputs) {
            if (i.path->empty()) continue;
            if (*o.path == standardStream && *i.path == standardStream) continue;
            if (sameFile(*o.path, *i.path)) {
                throw UsageError(std::string(o.what) + " '" + *o.path + "' is " + i.what +
                                 ": it would be replaced while it is read; write elsewhere");
            }
        }
    }
    if (!opt.recordExchange.empty() && sameFile(opt.output, opt.recordExchange)) {
        throw UsageError("--record-exchange '" + opt.recordExchange + "' is the output; give it a file of its own");
    }
    int fromStdin = 0;
    for (const Named& i : inputs) fromStdin += *i.path == standardStream ? 1 : 0;
    if (fromStdin > 1) throw UsageError("only one input can come from standard input ('-')");
}

// Non-finite samples would poison the plug-in's filters; they enter as silence.
std::size_t silenceNonFinite(std::vector<float>& samples) {
    std::size_t count = 0;
    for (float& s : samples) {
        if (!std::isfinite(s)) {
            s = 0.0f;
            ++count;
        }
    }
    return count;
}

// One render, as named steps in the order the audio flows: check and read everything that can
// be refused, open the outputs, serve the pipes, start one instance per channel, measure what
// the plug-in holds back, then feed it block by block and write what it gives back, aligned.
// Members are declared in the order they must be made; they go in reverse, so every instance is
// closed before the module and the pipes it used.
class RenderSession {
public:
    explicit RenderSession(const RenderOptions& options) : opt(options) {}
    int run();

private:
    void checkOptions();
    void readInputs();
    void openOutputs();
    void servePipes();
    void makeInstance(Instance& inst);
    void startInstance(Instance& inst);
    void acceptInstance(Instance& inst);
    void startInstances();
    void measureDenoiseLatency();
    void refillAll(bool withSettings);
    void renderBlocks();
    void processBlock(std::size_t pos, std::size_t n);
    void streamBack(Instance& inst, std::size_t c, std::size_t pos, std::size_t n);
    void emitAligned();
    void emit(float* samples, std::size_t n);
    void reportNotes();
    void closeInstances();

    const RenderOptions& opt;
    Settings settings;
    bool exchange = false;
    // With the exchange on and nothing to replace it with, the plug-in's output is silence: a
    // stream alone is recorded from instances of its own, and the output comes from the rest.
    bool separateStream = false;
    std::string pluginPath;
    Audio input;
    std::string inputName;
    int rateHz = 0;
    std::optional<Audio> inject;
    std::optional<Audio> replacement;
    std::unique_ptr<SoundFileWriter> writer;
    std::unique_ptr<SoundFileWriter> exchangeWriter;
    std::unique_ptr<PrivateRuntime> runtime;
    Listener readPipe;
    Listener writePipe;
    std::unique_ptr<host::Module> module;
    std::size_t channels = 0;
    std::size_t block = 0;
    std::size_t frames = 0;
    std::vector<Instance> instances;
    Feed injectFeed;
    Feed replaceFeed;
    std::vector<Instance> streamers;
    std::size_t latencyFrames = 0;
    bool alignByShifter = false;  // the output follows what each effect stage produced
    // The blocks' buffers, sized once.
    std::vector<float> in, out, result, streamed;
    std::size_t skippedBlocks = 0;
    std::size_t written = 0;
    std::size_t clipped = 0;
    std::size_t nonFinite = 0;
};

int RenderSession::run() {
    checkOptions();
    catchStopSignals();
    // Everything that can be refused is checked before any work or any file is made.
    pluginPath = findPlugin(opt.pluginPath);
    readInputs();
    openOutputs();
    growTheHeapInLargeSteps();
    servePipes();
    startInstances();
    measureDenoiseLatency();
    alignByShifter = !opt.keepLatency && effectStageHoldsBack(settings);
    // Settings (and the first audio for the stores) in force before the first sample.
    refillAll(true);
    renderBlocks();
    reportNotes();
    closeInstances();
    throwIfStopped();
    writer->commit();
    if (exchangeWriter) exchangeWriter->commit();
    return 0;
}

void RenderSession::checkOptions() {
    if (opt.blockFrames < 1 || opt.blockFrames > maxBlockFrames) {
        throw UsageError("--block: the block must be between 1 and " + std::to_string(maxBlockFrames) + " frames");
    }
    if (opt.rateHz != 0 && (opt.rateHz < pluginMinRateHz || opt.rateHz > pluginMaxRateHz)) {
        throw UsageError("--rate: the plug-in renders at " + std::to_string(pluginMinRateHz) + " to " +
                         std::to_string(pluginMaxRateHz) + " Hz");
    }
    refuseClashes(opt);
    settings = applyPatch(opt.base, opt.settings);
    exchange = !opt.recordExchange.empty() || !opt.replaceFile.empty();
    separateStream = !opt.recordExchange.empty() && opt.replaceFile.empty();
    settings.audioExchange = exchange && !separateStream;
}

void RenderSession::readInputs() {
    input = readSoundFile(opt.input);
    inputName = shownName(opt.input, "standard input");
    if (input.missingFrames > 0) {
        note(opt, inputName + " is shorter than its header says: " + std::to_string(input.missingFrames) +
                      " frame(s) are missing; rendering the " + std::to_string(input.frames()) + " it holds");
    }
    if (const std::size_t bad = silenceNonFinite(input.samples)) {
        note(opt, inputName + " holds " + std::to_string(bad) +
                      " non-finite sample(s) (NaN or infinity); they enter as silence");
    }
    rateHz = opt.rateHz != 0 ? opt.rateHz : input.sampleRateHz;
    if (rateHz < pluginMinRateHz || rateHz > pluginMaxRateHz) {
        throw std::runtime_error(inputName + " is at " + std::to_string(input.sampleRateHz) +
                                 " Hz; the plug-in renders at " + std::to_string(pluginMinRateHz) + " to " +
                                 std::to_string(pluginMaxRateHz) + " Hz: give --rate HZ to resample it");
    }
    checkResampleRatio(input.sampleRateHz, rateHz, inputName);
    if (!opt.injectFile.empty()) inject = readSoundFile(opt.injectFile);
    if (!opt.replaceFile.empty()) replacement = readSoundFile(opt.replaceFile);
    if (inject) checkResampleRatio(inject->sampleRateHz, rateHz, opt.injectFile);
    if (replacement) checkResampleRatio(replacement->sampleRateHz, rateHz, opt.replaceFile);
}

void RenderSession::openOutputs() {
    const int format = chooseOutputFormat(opt.output, input.format, opt.sampleFormat, input.channels, rateHz, opt.type);
    int exchangeFormat = 0;
    if (!opt.recordExchange.empty()) {
        exchangeFormat = chooseOutputFormat(opt.recordExchange, input.format, "float", input.channels, rateHz);
    }
    if (inject && (!settings.enabled || settings.injectGainPercent == 0)) {
        note(opt, std::string("--inject has no effect with ") + (settings.enabled ? "--inject-gain 0" : "--bypass"));
        inject.reset();
    }
    if (rateHz != input.sampleRateHz) {
        input.samples = resample(input.samples, input.channels, input.sampleRateHz, rateHz);
        input.sampleRateHz = rateHz;
    }
    writer = std::make_unique<SoundFileWriter>(opt.output, format, input.channels, rateHz);
    if (!opt.recordExchange.empty()) {
        exchangeWriter = std::make_unique<SoundFileWriter>(opt.recordExchange, exchangeFormat, input.channels, rateHz);
    }
}

void RenderSession::servePipes() {
    runtime = std::make_unique<PrivateRuntime>();
    std::string error;
    // Every instance connects at once: each must find room, or it takes the pipe for busy.
    const int backlog = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(input.channels) + 2, 4096));
    for (Listener* l : {&readPipe, &writePipe}) {
        const auto r = l->listen(l == &readPipe ? wire::readPipeName : wire::writePipeName, error, backlog);
        if (r == Listener::Result::alreadyServed) {
            throw std::runtime_error(error +
                                     " (a running `velothrix serve`?); render serves the plug-in's pipes itself: "
                                     "stop the other one first");
        }
        if (r != Listener::Result::ok) throw std::runtime_error(error);
        l->acceptOnlyThisProcess();
    }
    module = std::make_unique<host::Module>(pluginPath);
    channels = static_cast<std::size_t>(input.channels);
    block = static_cast<std::size_t>(opt.blockFrames);
    frames = input.frames();
    instances.resize(channels);
    if (inject) injectFeed = makeFeed(*inject, rateHz, channels, frames, block, false);
    if (replacement) replaceFeed = makeFeed(*replacement, rateHz, channels, frames, block, true);
}

// An instance is made and opened, then resumed: resuming starts its link thread, which
// connects at once.
void RenderSession::makeInstance(Instance& inst) {
    throwIfStopped();
    inst.plugin = std::make_unique<host::Plugin>(*module);
    inst.plugin->open();
    inst.plugin->setSampleRate(static_cast<float>(rateHz));
    inst.plugin->setBlockSize(opt.blockFrames);
}

void RenderSession::startInstance(Instance& inst) {
    if (!inst.plugin) makeInstance(inst);
    inst.plugin->resume();
}

void RenderSession::acceptInstance(Instance& inst) {
    inst.readConn = readPipe.accept(connectTimeoutMs);
    if (inst.readConn.valid()) inst.writeConn = writePipe.accept(connectTimeoutMs);
    if (!inst.writeConn.valid()) {
        if (const long long limit = descriptorLimitReached(); limit > 0) {
            const std::size_t needed = (channels + 2) * descriptorsPerInstance + 64;
            throw std::runtime_error("out of file descriptors: this process may open " + std::to_string(limit) +
                                     " (`ulimit -n`), and each of the " + std::to_string(channels) +
                                     " channels' plug-in instances takes " + std::to_string(descriptorsPerInstance) +
                                     ": raise the limit to at least " + std::to_string(needed) + " (`ulimit -n " +
                                     std::to_string(needed) + "`) or render fewer channels at once");
        }
        throw std::runtime_error(pluginPath +
                                 " did not connect to the control pipes within 10 s: "
                                 "is it the Velothrix plug-in?");
    }
    inst.format = awaitFrame(inst, IncomingFrames::Frame::Kind::Format, "format announcement").format;
    if (inst.format.channels != 1 || inst.format.bitsPerSample != 32 ||
        inst.format.sampleRateHz != static_cast<std::uint32_t>(rateHz)) {
        throw std::runtime_error("the plug-in announced " + std::to_string(inst.format.channels) + " channel(s), " +
                                 std::to_string(inst.format.bitsPerSample) + " bits at " +
                                 std::to_string(inst.format.sampleRateHz) + " Hz; expected mono 32-bit at " +
                                 std::to_string(rateHz) + " Hz");
    }
}

// Which connections are whose matters only when instances get different audio from their
// stores (a replacement per channel) or send back what is kept per channel: then they are
// set up one after the other, so each new connection is the newest instance's. Otherwise
// every instance gets the same frames, and they start side by side, so the time their link
// threads take to connect is spent once, not once per channel.
// Making and opening an instance costs about a millisecond and involves no connection, so
// it is done on a few threads whatever the pairing.
void RenderSession::startInstances() {
    const bool pairingMatters = channels > 1 && settings.audioExchange;
    streamers.resize(separateStream ? channels : 0);
    if (pairingMatters || !streamers.empty()) {
        forEachConcurrently(channels, [&](std::size_t c) { makeInstance(instances[c]); });
        forEachConcurrently(streamers.size(), [&](std::size_t c) { makeInstance(streamers[c]); });
    }
    if (pairingMatters) {
        for (Instance& inst : instances) {
            startInstance(inst);
            acceptInstance(inst);
        }
    } else {
        forEachConcurrently(channels, [&](std::size_t c) { startInstance(instances[c]); });
        for (Instance& inst : instances) acceptInstance(inst);
    }
    for (Instance& inst : streamers) {
        startInstance(inst);
        acceptInstance(inst);
    }
    if (!streamers.empty()) {
        Settings streaming = settings;
        streaming.audioExchange = true;
        deliver(streamers, std::vector<std::vector<Bytes>>(channels, {settingsFrame(streaming)}));
    }
}

// The noise suppressor delays the voice by a span that depends on the rate and the block;
// it is measured on this very input by an instance of its own with only noise suppression on.
void RenderSession::measureDenoiseLatency() {
    if (!opt.keepLatency && settings.enabled && settings.denoise) {
        std::vector<Instance> probe(1);
        startInstance(probe[0]);
        acceptInstance(probe[0]);
        Settings denoiseOnly;
        denoiseOnly.denoise = true;
        deliver(probe, {{settingsFrame(denoiseOnly)}});
        latencyFrames = measureDenoiseDelay(*probe[0].plugin, block);
        probe[0].plugin->close();
    }
    for (Instance& inst : instances) inst.alignedStart = latencyFrames;
}

void RenderSession::refillAll(bool withSettings) {
    std::vector<std::vector<Bytes>> writes(channels);
    std::size_t injectCount = 0;
    std::size_t replaceCount = 0;
    for (std::size_t c = 0; c < channels; ++c) {
        Instance& inst = instances[c];
        if (withSettings) writes[c].push_back(settingsFrame(settings));
        if (inject && inst.injectFillBytes == 0) {
            injectCount = refillSamples(injectFeed, inst.injectFillBytes, block);
            auto more = topUp(injectFeed.perInstance[c], injectFeed.sent, injectCount, wire::kindInjectAudio);
            writes[c].insert(writes[c].end(), more.begin(), more.end());
            inst.injectFillBytes += injectCount * 4;
        }
        if (replacement && inst.replaceFillBytes == 0) {
            replaceCount = refillSamples(replaceFeed, inst.replaceFillBytes, block);
            auto more = topUp(replaceFeed.perInstance[c], replaceFeed.sent, replaceCount, wire::kindReplaceAudio);
            writes[c].insert(writes[c].end(), more.begin(), more.end());
            inst.replaceFillBytes += replaceCount * 4;
        }
    }
    deliver(instances, std::move(writes));
    injectFeed.sent += injectCount;
    replaceFeed.sent += replaceCount;
}

// Past the input's end the plug-in is fed silence until it has given back every frame of
// the input; the bound only guards against a plug-in that never catches up.
void RenderSession::renderBlocks() {
    const std::size_t flushLimit = opt.keepLatency ? 0 : static_cast<std::size_t>(rateHz) * maxFlushSeconds + block;
    in.resize(block);
    out.resize(block);
    result.resize(block * channels);
    streamed.resize(block * channels);
    Progress progress(opt.quiet ? "" : "rendering", opt.quiet ? 0 : frames);
    for (std::size_t pos = 0; written < frames && pos < frames + flushLimit; pos += block) {
        throwIfStopped();
        const std::size_t n = pos < frames ? std::min(block, frames - pos) : block;
        const bool injectDue = inject && injectFeed.sent < injectFeed.total && instances[0].injectFillBytes < 4 * n;
        const bool replaceDue =
            replacement && replaceFeed.sent < replaceFeed.total && instances[0].replaceFillBytes < 4 * n;
        if (injectDue || replaceDue) refillAll(false);
        processBlock(pos, n);
        if (opt.keepLatency) {
            emit(result.data(), n);
        } else {
            emitAligned();
        }
        if (exchangeWriter && pos < frames) exchangeWriter->write(streamed.data(), n);
        progress.update(std::min(written, frames));
    }
    progress.finish();
}

void RenderSession::processBlock(std::size_t pos, std::size_t n) {
    std::fill(streamed.begin(), streamed.end(), 0.0f);
    for (std::size_t c = 0; c < channels; ++c) {
        Instance& inst = instances[c];
        for (std::size_t i = 0; i < n; ++i) in[i] = pos + i < frames ? input.samples[(pos + i) * channels + c] : 0.0f;
        std::fill(out.begin(), out.end(), 0.0f);
        float* inputs[] = {in.data()};
        float* outputs[] = {out.data()};
        inst.plugin->processReplacing(inputs, outputs, static_cast<VstInt32>(n));
        const std::size_t producedFrames = alignByShifter ? effectFrames(*inst.plugin, n) : n;
        if (opt.keepLatency) {
            for (std::size_t i = 0; i < n; ++i) result[i * channels + c] = out[i];
        } else {
            inst.aligned.insert(inst.aligned.end(), out.begin(),
                                out.begin() + static_cast<std::ptrdiff_t>(producedFrames));
        }
        // The injection store gives a whole block to every block; the replacement store
        // gives what the block produced.
        if (inject && inst.injectFillBytes >= 4 * n) inst.injectFillBytes -= 4 * n;
        if (replacement && inst.replaceFillBytes >= 4 * producedFrames) inst.replaceFillBytes -= 4 * producedFrames;
        if (exchange && n > 0 && pos < frames) streamBack(inst, c, pos, n);
    }
}

void RenderSession::streamBack(Instance& inst, std::size_t c, std::size_t pos, std::size_t n) {
    Instance& source = streamers.empty() ? inst : streamers[c];
    if (!streamers.empty()) {
        for (std::size_t i = 0; i < n; ++i) in[i] = input.samples[(pos + i) * channels + c];
        std::fill(out.begin(), out.end(), 0.0f);
        float* inputs[] = {in.data()};
        float* outputs[] = {out.data()};
        source.plugin->processReplacing(inputs, outputs, static_cast<VstInt32>(n));
    }
    // The plug-in writes its block synchronously inside processReplacing, so what it sent is
    // already here; it skips a block when its link thread holds the pipe.
    if (const auto frame = takeStreamedBlock(source)) {
        for (std::size_t i = 0; i < std::min(n, frame->samples.size()); ++i) {
            streamed[i * channels + c] = frame->samples[i];
        }
    } else {
        ++skippedBlocks;
    }
}

// Writes the frames every channel has produced so far, past the latency measured.
void RenderSession::emitAligned() {
    std::size_t ready = frames - written;
    for (const Instance& inst : instances) {
        ready = std::min(ready, inst.aligned.size() > inst.alignedStart ? inst.aligned.size() - inst.alignedStart : 0);
    }
    if (result.size() < ready * channels) result.resize(ready * channels);
    for (std::size_t i = 0; i < ready; ++i) {
        for (std::size_t c = 0; c < channels; ++c) {
            const Instance& inst = instances[c];
            result[i * channels + c] = inst.aligned[inst.alignedStart + i];
        }
    }
    for (Instance& inst : instances) {
        inst.alignedStart += ready;
        if (inst.alignedStart > 65536 && inst.alignedStart <= inst.aligned.size()) {
            inst.aligned.erase(inst.aligned.begin(),
                               inst.aligned.begin() + static_cast<std::ptrdiff_t>(inst.alignedStart));
            inst.alignedStart = 0;
        }
    }
    emit(result.data(), ready);
}

void RenderSession::emit(float* samples, std::size_t n) {
    for (std::size_t i = 0; i < n * channels; ++i) {
        if (!std::isfinite(samples[i])) {
            samples[i] = 0.0f;
            ++nonFinite;
        } else if (samples[i] > 1.0f || samples[i] < -1.0f) {
            ++clipped;
        }
    }
    writer->write(samples, n);
    written += n;
}

void RenderSession::reportNotes() {
    if (written < frames) {
        std::vector<float> silence((frames - written) * channels, 0.0f);
        note(opt, "the plug-in held back more than " + std::to_string(maxFlushSeconds) + " s; the last " +
                      std::to_string(frames - written) + " frame(s) are silent");
        emit(silence.data(), frames - written);
    }
    if (skippedBlocks > 0 && exchangeWriter) {
        note(opt, "the plug-in streamed no audio for " + std::to_string(skippedBlocks) +
                      " block(s); they are silent in " + opt.recordExchange);
    }
    const std::string outputName = shownName(opt.output, "standard output");
    if (clipped > 0 && writer->clips()) {
        note(opt, std::to_string(clipped) + " sample(s) went over full scale and were clipped in " + outputName);
    }
    if (nonFinite > 0) {
        note(opt, "the plug-in produced " + std::to_string(nonFinite) + " non-finite sample(s); they are silent in " +
                      outputName);
    }
}

// Each close waits for its link thread to leave: side by side, as they were started.
void RenderSession::closeInstances() {
    forEachConcurrently(channels, [&](std::size_t c) { instances[c].plugin->close(); });
    forEachConcurrently(streamers.size(), [&](std::size_t c) { streamers[c].plugin->close(); });
}

}  // namespace

int runRender(const RenderOptions& options) { return RenderSession(options).run(); }

}  // namespace control
