// `velothrix live` on PipeWire: a capture stream from a source and a playback stream linked
// into "Velothrix Microphone", a virtual source that every PipeWire and PulseAudio program lists
// as an input. The server keeps that source when we go (object.linger), however we go: a
// program recording it then hears silence instead of being moved to the real microphone, and
// the next `live` feeds it again. Both streams share a driver (node.group), the capture stream
// processes and then triggers the playback stream in the same cycle, so in steady state
// nothing waits in the queue between them.
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/latency-utils.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "live/AudioBackend.h"
#include "live/FrameQueue.h"
#include "live/PipeWireGraph.h"
#include "settings/UsageError.h"

namespace control {

namespace {

constexpr char microphoneName[] = "velothrix_microphone";
constexpr char microphoneDescription[] = "Velothrix Microphone";
constexpr char voiceStreamName[] = "velothrix_voice";
constexpr char monitorStreamName[] = "velothrix_monitor";
// For a round trip to the server (a sync, a lookup): it answers in milliseconds when it runs.
constexpr int answerSeconds = 3;
// PipeWire's largest quantum by default; a longer period is run in pieces.
constexpr std::size_t maxPeriodFrames = 8192;
constexpr std::size_t queueFrames = 4 * maxPeriodFrames;

double delayMs(const pw_time& t) {
    if (t.rate.denom == 0) return 0.0;
    return 1000.0 * static_cast<double>(t.delay) * t.rate.num / t.rate.denom;
}

// The properties of the virtual microphone, which the server keeps after we go.
pw_properties* microphoneProperties() {
    return pw_properties_new("factory.name", "support.null-audio-sink", PW_KEY_NODE_NAME, microphoneName,
                             PW_KEY_NODE_DESCRIPTION, microphoneDescription, PW_KEY_NODE_NICK, microphoneDescription,
                             PW_KEY_MEDIA_CLASS, "Audio/Source/Virtual", "audio.position", "MONO", PW_KEY_OBJECT_LINGER,
                             "true", nullptr);
}

std::vector<GraphNode> sourcesToCapture(const PipeWireGraph& graph) {
    std::vector<GraphNode> found = graph.sources();
    std::erase_if(found, [](const GraphNode& n) { return n.name == microphoneName; });
    return found;
}

std::string noSuchSource(const std::string& name, const std::vector<GraphNode>& sources,
                         const std::string& defaultName) {
    return "--input: no source \"" + name + "\"; the sources there are (* the default):\n" +
           listSources(sources, defaultName) + "(`velothrix devices` lists them)";
}

class PipeWireBackend : public AudioBackend {
public:
    PipeWireBackend(LiveChain& liveChain, const BackendOptions& backendOptions)
        : chain(liveChain),
          options(backendOptions),
          processed(maxPeriodFrames, 0.0f),
          monitorScratch(maxPeriodFrames, 0.0f) {}
    ~PipeWireBackend() override { stop(); }

    void start() override {
        std::lock_guard<std::mutex> guard(lock);
        chain.configure(options.sampleRateHz, static_cast<int>(maxPeriodFrames));
        std::string error;
        if (!open(error, true)) throw std::runtime_error(error);
    }

    void maintain() override {
        std::lock_guard<std::mutex> guard(lock);
        if (connected && !graph.serverGone()) {
            graph.lock();
            followGraph();
            graph.unlock();
            return;
        }
        if (connected) {
            close();
            state = "waiting for PipeWire to come back";
        }
        std::string ignored;
        open(ignored, false);
    }

    void stop() override {
        std::lock_guard<std::mutex> guard(lock);
        close();
        state = "stopped";
    }

    void setPluginLatencyMs(double ms) override {
        std::lock_guard<std::mutex> guard(lock);
        latencyMs = ms;
        if (!connected) return;
        graph.lock();
        reportLatency();
        graph.unlock();
    }

    std::string describeRoute() const override {
        std::lock_guard<std::mutex> guard(lock);
        return "PipeWire: capturing from " + inputName() + ", playing to the source \"" + microphoneDescription +
               "\" (" + microphoneName + ")";
    }

    LiveSnapshot snapshot() const override {
        std::lock_guard<std::mutex> guard(lock);
        LiveSnapshot s;
        s.backend = "pipewire";
        s.state = state;
        s.input = inputName();
        s.output = std::string("\"") + microphoneDescription + "\" (" + microphoneName + ")";
        s.channels = chain.channels();
        s.sampleRateHz = chain.sampleRateHz();
        s.periodFrames = static_cast<int>(periodFrames.load(std::memory_order_relaxed));
        s.reportedLatencyMs = latencyMs;
        const double rate = s.sampleRateHz > 0 ? s.sampleRateHz : 48000.0;
        s.bufferedMs = 1000.0 * static_cast<double>(bufferedFrames.load(std::memory_order_relaxed)) / rate;
        if (playbackRuns.load(std::memory_order_relaxed)) {
            s.roundTripMs = static_cast<double>(captureDelayUs.load(std::memory_order_relaxed)) / 1000.0 +
                            s.bufferedMs + latencyMs +
                            static_cast<double>(playbackDelayUs.load(std::memory_order_relaxed)) / 1000.0;
        }
        s.periods = chain.periods();
        s.latePeriods = chain.latePeriods();
        s.slowestPeriodMs = chain.slowestPeriodMs();
        s.xruns = missedCycles.load(std::memory_order_relaxed);
        s.underruns = underruns.load(std::memory_order_relaxed);
        s.drops = dropped.load(std::memory_order_relaxed);
        s.streamErrors = streamErrors.load(std::memory_order_relaxed);
        s.inputLevel = chain.inputLevel();
        s.outputLevel = chain.outputLevel();
        s.monitorOn = monitorOn;
        s.monitorGainDb = monitorGainDb;
        return s;
    }

    std::vector<LiveInput> inputs() const override {
        std::lock_guard<std::mutex> guard(lock);
        if (!connected) return {};
        graph.lock();
        std::vector<LiveInput> found;
        for (const GraphNode& n : sourcesToCapture(graph)) {
            found.push_back({n.name, n.description, n.name == graph.defaultSource(), n.name == sourceInUse});
        }
        graph.unlock();
        return found;
    }

    void chooseInput(const std::string& name) override {
        std::lock_guard<std::mutex> guard(lock);
        if (!connected) throw std::runtime_error("PipeWire is not there now: no source can be chosen");
        graph.lock();
        const std::vector<GraphNode> sources = sourcesToCapture(graph);
        if (!name.empty() && matchSource(sources, name) == nullptr) {
            const std::string list = noSuchSource(name, sources, graph.defaultSource());
            graph.unlock();
            throw UsageError(list);
        }
        options.input = name;
        inputGone = false;
        std::string ignored;
        chooseTarget(ignored, true);
        // A new capture stream with the new target: the session manager links it there.
        destroyCapture();
        openCapture(ignored);
        graph.unlock();
    }

    void setMonitor(bool on, float gainDb) override {
        checkMonitorGain(gainDb);
        std::lock_guard<std::mutex> guard(lock);
        monitorGainDb = gainDb;
        monitorGain.store(dbToGain(gainDb));
        if (on == monitorOn) return;
        monitorOn = on;
        if (!connected) return;
        graph.lock();
        if (on) {
            std::string ignored;
            openMonitor(ignored);
        } else {
            destroyMonitor();
        }
        graph.unlock();
    }

private:
    static float dbToGain(float db) { return static_cast<float>(std::pow(10.0, db / 20.0)); }

    // Under `lock`: the source asked for and the one the graph links us to.
    std::string inputName() const {
        std::string text = options.input.empty() ? "the default source" : "\"" + options.input + "\"";
        if (inputGone) text += " (gone: on the default source)";
        if (!sourceInUse.empty()) text += ", in use: \"" + sourceInUse + "\"";
        return text;
    }

    enum class StreamKind { capture, voice, monitor };

    pw_properties* streamProperties(StreamKind kind) const {
        const std::string group = "velothrix-live-" + std::to_string(::getpid());
        pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", nullptr);
        if (kind == StreamKind::monitor) {
            // Outside the group: linked by the session manager to the default output, as any
            // player, and run by that output's clock; the capture side's queue evens out the two.
            pw_properties_set(props, PW_KEY_MEDIA_CATEGORY, "Playback");
            pw_properties_set(props, PW_KEY_MEDIA_ROLE, "Communication");
            pw_properties_set(props, PW_KEY_NODE_NAME, monitorStreamName);
            pw_properties_set(props, PW_KEY_NODE_DESCRIPTION, "Velothrix monitor");
        } else {
            pw_properties_set(props, PW_KEY_NODE_GROUP, group.c_str());
            pw_properties_set(props, PW_KEY_NODE_LINK_GROUP, group.c_str());
        }
        if (kind == StreamKind::voice) {
            // Linked by us, into the microphone: a session manager links no stream into a source.
            pw_properties_set(props, PW_KEY_NODE_NAME, voiceStreamName);
            pw_properties_set(props, PW_KEY_NODE_DESCRIPTION, "Velothrix voice");
            pw_properties_set(props, PW_KEY_NODE_AUTOCONNECT, "false");
        } else if (kind == StreamKind::capture) {
            pw_properties_set(props, PW_KEY_MEDIA_CATEGORY, "Capture");
            pw_properties_set(props, PW_KEY_NODE_NAME, "velothrix_capture");
            pw_properties_set(props, PW_KEY_NODE_DESCRIPTION, "Velothrix voice input");
            if (!captureTarget.empty()) pw_properties_set(props, PW_KEY_TARGET_OBJECT, captureTarget.c_str());
        }
        if (options.periodFrames > 0) {
            pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%d/%d", options.periodFrames, options.sampleRateHz);
        }
        return props;
    }

    // Under `lock`. False, with `error` set, when PipeWire cannot be reached or (at the start,
    // `strict`) the source asked for is not there.
    bool open(std::string& error, bool strict) {
        if (!graph.connect(error)) {
            error = "cannot connect to PipeWire: " + error;
            return false;
        }
        connected = true;
        graph.lock();
        bool ok = chooseTarget(error, strict) && ensureMicrophone(error) && openStreams(error);
        if (ok) {
            linkMicrophone();
            followGraph();
        }
        graph.unlock();
        if (!ok) {
            close();
            return false;
        }
        state = "running";
        return true;
    }

    // Under the loop's lock. The source asked for by name or description; after a restart of
    // the server one that is not (yet) there is waited for on the default.
    bool chooseTarget(std::string& error, bool strict) {
        captureTarget.clear();
        if (options.input.empty()) return true;
        const std::vector<GraphNode> sources = sourcesToCapture(graph);
        const GraphNode* found = matchSource(sources, options.input);
        if (found == nullptr && strict) {
            error = noSuchSource(options.input, sources, graph.defaultSource());
            return false;
        }
        captureTarget = found != nullptr ? found->name : options.input;
        return true;
    }

    // Under the loop's lock: the microphone node, made when it is not there yet.
    bool ensureMicrophone(std::string& error) {
        if (graph.findNode(microphoneName) != nullptr) return true;
        pw_properties* props = microphoneProperties();
        auto* proxy = static_cast<pw_proxy*>(
            pw_core_create_object(graph.core(), "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
        pw_properties_free(props);
        if (proxy == nullptr || !graph.sync() || graph.findNode(microphoneName) == nullptr) {
            error = std::string("cannot make the source \"") + microphoneDescription + "\" on PipeWire";
            return false;
        }
        return true;
    }

    // Under the loop's lock: our voice stream into the microphone, once both are there. The
    // link is ours alone and goes with us.
    void linkMicrophone() {
        const GraphNode* mic = graph.findNode(microphoneName);
        const std::uint32_t voice = playback != nullptr ? pw_stream_get_node_id(playback) : SPA_ID_INVALID;
        if (mic == nullptr || voice == SPA_ID_INVALID) return;
        if (linkedMicrophone == mic->id && graph.linkedInto(mic->id) == voice) return;
        pw_properties* props =
            pw_properties_new(PW_KEY_OBJECT_LINGER, "false", PW_KEY_LINK_OUTPUT_NODE, std::to_string(voice).c_str(),
                              PW_KEY_LINK_INPUT_NODE, std::to_string(mic->id).c_str(), nullptr);
        auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(graph.core(), "link-factory", PW_TYPE_INTERFACE_Link,
                                                                   PW_VERSION_LINK, &props->dict, 0));
        pw_properties_free(props);
        if (proxy == nullptr) return;
        linkedMicrophone = mic->id;
    }

    // Under `lock` and the loop's lock, about ten times a second: the microphone made again
    // and linked when someone removed it, the source in use, a source asked for that went.
    void followGraph() {
        std::string ignored;
        if (graph.findNode(microphoneName) == nullptr) {
            linkedMicrophone = 0;
            if (ensureMicrophone(ignored))
                std::printf("velothrix: \"%s\" was removed; made again\n", microphoneDescription);
        }
        linkMicrophone();
        const std::uint32_t captureNode = capture != nullptr ? pw_stream_get_node_id(capture) : SPA_ID_INVALID;
        const GraphNode* source = captureNode != SPA_ID_INVALID ? graph.node(graph.linkedInto(captureNode)) : nullptr;
        sourceInUse = source != nullptr ? source->name : "";
        const bool gone = !captureTarget.empty() && graph.findNode(captureTarget) == nullptr;
        noteOwnMicrophoneAsInput(sourceInUse == microphoneName ||
                                 ((captureTarget.empty() || gone) && graph.defaultSource() == microphoneName));
        if (gone != inputGone) {
            if (gone) {
                std::printf(
                    "velothrix: the source \"%s\" is gone; capturing from the default source until it is back\n",
                    captureTarget.c_str());
            } else {
                std::printf("velothrix: the source \"%s\" is back\n", captureTarget.c_str());
            }
            std::fflush(stdout);
        }
        inputGone = gone;
    }

    // When no microphone is left, the session manager makes ours the default source and links
    // our capture to it: the voice would come round again and again. Silence goes in instead,
    // until a real source is there.
    void noteOwnMicrophoneAsInput(bool own) {
        if (own == capturingOwnMicrophone.load()) return;
        capturingOwnMicrophone.store(own);
        std::printf(own ? "velothrix: no microphone but \"%s\" itself is there; capturing silence until one is\n"
                        : "velothrix: capturing from a microphone again (not \"%s\")\n",
                    microphoneDescription);
        std::fflush(stdout);
    }

    // Under the loop's lock.
    bool openStreams(std::string& error) {
        static const pw_stream_events playbackEvents = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = &PipeWireBackend::onPlaybackState;
            e.process = &PipeWireBackend::onPlayback;
            return e;
        }();
        playback = pw_stream_new(graph.core(), "Velothrix voice", streamProperties(StreamKind::voice));
        if (playback == nullptr) {
            error = "cannot make the PipeWire streams";
            return false;
        }
        pw_stream_add_listener(playback, &playbackListener, &playbackEvents, this);
        if (!connectStream(playback, PW_DIRECTION_OUTPUT, PW_STREAM_FLAG_TRIGGER, error)) return false;
        if (!openCapture(error) || (monitorOn && !openMonitor(error))) return false;
        // The voice stream's node id, which the link needs, comes with its first state change.
        while (pw_stream_get_node_id(playback) == SPA_ID_INVALID && !graph.serverGone()) {
            if (pw_thread_loop_timed_wait(graph.threadLoop(), answerSeconds) != 0) break;
        }
        reportLatency();
        return true;
    }

    // Under the loop's lock: mono float at our rate, buffers mapped, processed on the data thread.
    bool connectStream(pw_stream* stream, pw_direction direction, int extraFlags, std::string& error) {
        std::uint8_t buffer[1024];
        spa_pod_builder b{};
        spa_pod_builder_init(&b, buffer, sizeof buffer);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.channels = 1;
        info.rate = static_cast<std::uint32_t>(options.sampleRateHz);
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
        const auto flags =
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS | extraFlags);
        const int rc = pw_stream_connect(stream, direction, PW_ID_ANY, flags, params, 1);
        if (rc < 0) error = std::string("cannot connect the PipeWire streams: ") + std::strerror(-rc);
        return rc >= 0;
    }

    // Under the loop's lock.
    bool openCapture(std::string& error) {
        static const pw_stream_events captureEvents = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = &PipeWireBackend::onCaptureState;
            e.process = &PipeWireBackend::onCapture;
            return e;
        }();
        capture = pw_stream_new(graph.core(), "Velothrix voice input", streamProperties(StreamKind::capture));
        if (capture == nullptr) {
            error = "cannot make the PipeWire streams";
            return false;
        }
        pw_stream_add_listener(capture, &captureListener, &captureEvents, this);
        return connectStream(capture, PW_DIRECTION_INPUT, PW_STREAM_FLAG_AUTOCONNECT, error);
    }

    // Under the loop's lock.
    bool openMonitor(std::string& error) {
        static const pw_stream_events monitorEvents = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = &PipeWireBackend::onMonitorState;
            e.process = &PipeWireBackend::onMonitor;
            return e;
        }();
        pw_stream* stream = pw_stream_new(graph.core(), "Velothrix monitor", streamProperties(StreamKind::monitor));
        if (stream == nullptr) {
            error = "cannot make the PipeWire monitor stream";
            return false;
        }
        pw_stream_add_listener(stream, &monitorListener, &monitorEvents, this);
        monitor.store(stream);
        return connectStream(stream, PW_DIRECTION_OUTPUT, PW_STREAM_FLAG_AUTOCONNECT, error);
    }

    // Under the loop's lock, which the data thread's callbacks also run under: none of them
    // is running while a stream goes.
    void destroyCapture() {
        if (capture == nullptr) return;
        pw_stream_destroy(capture);
        capture = nullptr;
        captureRuns.store(false);
        haveTicks = false;
    }

    void destroyMonitor() {
        pw_stream* stream = monitor.exchange(nullptr);
        monitorRuns.store(false);
        if (stream != nullptr) pw_stream_destroy(stream);
    }

    // Under `lock`.
    void close() {
        if (!connected) return;
        pw_thread_loop_stop(graph.threadLoop());
        destroyMonitor();
        if (capture != nullptr) pw_stream_destroy(capture);
        if (playback != nullptr) pw_stream_destroy(playback);
        capture = playback = nullptr;
        // The proxies go with the connection: the link with them, the microphone (lingering) not.
        graph.disconnect();
        connected = false;
        linkedMicrophone = 0;
        sourceInUse.clear();
        playbackRuns.store(false);
        captureRuns.store(false);
        haveTicks = false;
    }

    // Under the thread loop's lock. The microphone's port carries the plug-in's delay as its
    // capture latency, which the graph adds up for every program recording from it. A stream's
    // process latency is not enough: the server (0.3.65) keeps it off the port, so recording
    // programs were told nothing.
    void reportLatency() {
        if (playback == nullptr) return;
        std::uint8_t buffer[256];
        spa_pod_builder b{};
        spa_pod_builder_init(&b, buffer, sizeof buffer);
        spa_latency_info info = SPA_LATENCY_INFO(SPA_DIRECTION_OUTPUT);
        info.min_ns = info.max_ns = static_cast<std::uint64_t>(std::llround(latencyMs * 1e6));
        const spa_pod* params[1] = {spa_latency_build(&b, SPA_PARAM_Latency, &info)};
        pw_stream_update_params(playback, params, 1);
    }

    // On the loop's thread, never the audio thread.
    static void reportError(const char* stream, pw_stream_state state, const char* error) {
        if (state != PW_STREAM_STATE_ERROR) return;
        std::fprintf(stderr, "velothrix: PipeWire %s stream: %s\n", stream, error != nullptr ? error : "error");
        std::fflush(stderr);
    }

    static void onCaptureState(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* self = static_cast<PipeWireBackend*>(data);
        self->captureRuns.store(state == PW_STREAM_STATE_STREAMING);
        if (state == PW_STREAM_STATE_ERROR) self->streamErrors.fetch_add(1);
        reportError("capture", state, error);
    }

    static void onPlaybackState(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* self = static_cast<PipeWireBackend*>(data);
        pw_thread_loop_signal(self->graph.threadLoop(), false);
        if (state != PW_STREAM_STATE_STREAMING) self->playedFrames.store(0);
        self->playbackRuns.store(state == PW_STREAM_STATE_STREAMING);
        if (state == PW_STREAM_STATE_ERROR) self->streamErrors.fetch_add(1);
        reportError("microphone", state, error);
    }

    // audio thread
    static void onCapture(void* data) {
        auto* self = static_cast<PipeWireBackend*>(data);
        pw_buffer* b = pw_stream_dequeue_buffer(self->capture);
        if (b == nullptr) return;
        spa_data& d = b->buffer->datas[0];
        if (d.data != nullptr && d.chunk != nullptr) {
            const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
            const std::size_t frames =
                std::min<std::size_t>(std::min(d.chunk->size, d.maxsize - offset) / sizeof(float), maxPeriodFrames);
            self->noteCycle(frames);
            const float* in = self->capturingOwnMicrophone.load(std::memory_order_relaxed)
                                  ? self->silence.data()
                                  : reinterpret_cast<const float*>(static_cast<std::uint8_t*>(d.data) + offset);
            float* out = self->processed.data();
            self->chain.process(&in, &out, frames);
            const std::size_t kept = self->queue.push(out, frames);
            if (kept < frames && self->playbackRuns.load(std::memory_order_relaxed)) {
                self->dropped.fetch_add(1, std::memory_order_relaxed);
            }
            if (self->monitorRuns.load(std::memory_order_relaxed)) self->feedMonitor(out, frames);
        }
        pw_stream_queue_buffer(self->capture, b);
        if (self->playbackRuns.load(std::memory_order_relaxed)) pw_stream_trigger_process(self->playback);
    }

    // audio thread
    void feedMonitor(const float* voice, std::size_t frames) {
        const float gain = monitorGain.load(std::memory_order_relaxed);
        for (std::size_t i = 0; i < frames; ++i) monitorScratch[i] = voice[i] * gain;
        monitorQueue.push(monitorScratch.data(), frames);
    }

    static void onMonitorState(void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* self = static_cast<PipeWireBackend*>(data);
        self->monitorRuns.store(state == PW_STREAM_STATE_STREAMING);
        reportError("monitor", state, error);
    }

    // audio thread: what the capture side left, at most one period late; silence when it left none.
    static void onMonitor(void* data) {
        auto* self = static_cast<PipeWireBackend*>(data);
        pw_stream* stream = self->monitor.load(std::memory_order_acquire);
        pw_buffer* b = stream != nullptr ? pw_stream_dequeue_buffer(stream) : nullptr;
        if (b == nullptr) return;
        spa_data& d = b->buffer->datas[0];
        if (d.data != nullptr && d.chunk != nullptr) {
            std::size_t frames = d.maxsize / sizeof(float);
            if (b->requested > 0) frames = std::min<std::size_t>(frames, b->requested);
            self->monitorQueue.popBounded(static_cast<float*>(d.data), frames);
            d.chunk->offset = 0;
            d.chunk->stride = sizeof(float);
            d.chunk->size = static_cast<std::uint32_t>(frames * sizeof(float));
        }
        pw_stream_queue_buffer(stream, b);
    }

    // audio thread: missed cycles show as a jump in the graph clock.
    void noteCycle(std::size_t frames) {
        pw_time t{};
        if (pw_stream_get_time_n(capture, &t, sizeof t) != 0) return;
        if (haveTicks && t.ticks > lastTicks + 2 * lastFrames) missedCycles.fetch_add(1, std::memory_order_relaxed);
        haveTicks = true;
        lastTicks = t.ticks;
        lastFrames = frames;
        periodFrames.store(static_cast<std::uint32_t>(frames), std::memory_order_relaxed);
        captureDelayUs.store(static_cast<std::int64_t>(delayMs(t) * 1000.0), std::memory_order_relaxed);
    }

    // audio thread
    static void onPlayback(void* data) {
        auto* self = static_cast<PipeWireBackend*>(data);
        pw_buffer* b = pw_stream_dequeue_buffer(self->playback);
        if (b == nullptr) return;
        spa_data& d = b->buffer->datas[0];
        if (d.data != nullptr && d.chunk != nullptr) {
            std::size_t frames = d.maxsize / sizeof(float);
            if (b->requested > 0) frames = std::min<std::size_t>(frames, b->requested);
            // A whole period more than this one needs means the two sides drifted apart (or
            // started apart): drop the excess rather than keep the delay.
            // The first second, while both streams start, is not counted against either.
            const bool settled = self->playedFrames.fetch_add(frames, std::memory_order_relaxed) >=
                                 static_cast<std::uint64_t>(self->options.sampleRateHz);
            std::size_t waiting = self->queue.size();
            if (waiting >= 2 * frames) {
                self->queue.drop(waiting - frames);
                if (settled) self->dropped.fetch_add(1, std::memory_order_relaxed);
                waiting = frames;
            }
            auto* out = static_cast<float*>(d.data);
            const std::size_t got = self->queue.pop(out, frames);
            // What waits for a later cycle; this cycle's frames leave now.
            self->bufferedFrames.store(waiting - got, std::memory_order_relaxed);
            if (got < frames) {
                std::fill(out + got, out + frames, 0.0f);
                if (settled && self->captureRuns.load(std::memory_order_relaxed)) {
                    self->underruns.fetch_add(1, std::memory_order_relaxed);
                }
            }
            d.chunk->offset = 0;
            d.chunk->stride = sizeof(float);
            d.chunk->size = static_cast<std::uint32_t>(frames * sizeof(float));
            pw_time t{};
            if (pw_stream_get_time_n(self->playback, &t, sizeof t) == 0) {
                self->playbackDelayUs.store(static_cast<std::int64_t>(delayMs(t) * 1000.0), std::memory_order_relaxed);
            }
        }
        pw_stream_queue_buffer(self->playback, b);
    }

    LiveChain& chain;
    BackendOptions options;
    mutable std::mutex lock;      // control side only
    mutable PipeWireGraph graph;  // locked by inputs() too
    bool connected = false;
    pw_stream* capture = nullptr;
    pw_stream* playback = nullptr;
    std::uint32_t linkedMicrophone = 0;
    std::string captureTarget;  // node.name of the source asked for; empty: the default
    std::string sourceInUse;
    bool inputGone = false;
    spa_hook captureListener{};
    spa_hook playbackListener{};
    std::string state = "starting";
    double latencyMs = 0.0;
    std::vector<float> processed;
    const std::vector<float> silence = std::vector<float>(maxPeriodFrames, 0.0f);
    std::atomic<bool> capturingOwnMicrophone{false};
    FrameQueue queue{queueFrames};
    std::atomic<bool> captureRuns{false};
    std::atomic<bool> playbackRuns{false};
    bool haveTicks = false;  // audio thread only
    std::atomic<std::uint64_t> playedFrames{0};
    std::uint64_t lastTicks = 0;
    std::size_t lastFrames = 0;
    std::atomic<std::uint32_t> periodFrames{0};
    std::atomic<std::size_t> bufferedFrames{0};
    std::atomic<std::int64_t> captureDelayUs{0};
    std::atomic<std::int64_t> playbackDelayUs{0};
    std::atomic<std::uint64_t> missedCycles{0};
    std::atomic<std::uint64_t> underruns{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> streamErrors{0};
    bool monitorOn = false;  // under `lock`
    float monitorGainDb = 0.0f;
    std::atomic<pw_stream*> monitor{nullptr};
    spa_hook monitorListener{};
    std::atomic<bool> monitorRuns{false};
    std::atomic<float> monitorGain{1.0f};
    std::vector<float> monitorScratch;  // audio thread only
    FrameQueue monitorQueue{queueFrames};
};

}  // namespace

bool pipewireRunning() {
    PipeWireGraph graph;
    std::string ignored;
    return graph.connect(ignored);
}

std::string listPipeWireSources() {
    PipeWireGraph graph;
    std::string error;
    if (!graph.connect(error)) throw std::runtime_error("cannot connect to PipeWire: " + error);
    graph.lock();
    const std::string text = listSources(sourcesToCapture(graph), graph.defaultSource());
    graph.unlock();
    return text;
}

void checkPipeWireSource(const std::string& name) {
    PipeWireGraph graph;
    std::string error;
    if (!graph.connect(error)) throw std::runtime_error("cannot connect to PipeWire: " + error);
    graph.lock();
    const std::vector<GraphNode> sources = sourcesToCapture(graph);
    const bool found = matchSource(sources, name) != nullptr;
    const std::string list = noSuchSource(name, sources, graph.defaultSource());
    graph.unlock();
    if (!found) {
        throw std::runtime_error(list);
    }
}

bool removePipeWireMicrophone() {
    PipeWireGraph graph;
    std::string error;
    if (!graph.connect(error)) throw std::runtime_error("cannot connect to PipeWire: " + error);
    graph.lock();
    const GraphNode* mic = graph.findNode(microphoneName);
    const bool found = mic != nullptr;
    if (found) graph.destroy(mic->id);
    const bool answered = graph.sync();
    const bool removed = graph.findNode(microphoneName) == nullptr;
    graph.unlock();
    if (found && (!answered || !removed)) {
        throw std::runtime_error(std::string("PipeWire did not remove \"") + microphoneDescription + "\"");
    }
    return found;
}

std::unique_ptr<AudioBackend> makePipeWireBackend(LiveChain& chain, const BackendOptions& options) {
    return std::make_unique<PipeWireBackend>(chain, options);
}

}  // namespace control
