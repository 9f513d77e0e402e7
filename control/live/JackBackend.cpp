// `velothrix live` on a JACK server (jackd, or PipeWire's JACK library): one input port and one
// output port, processed in the same cycle, so nothing is buffered here.
//
// No xrun callback: jackd sends it to every client that asks, once per late cycle, over a
// socket that a stopped or stalled client does not read. Once that socket is full the server's
// request thread blocks on it, loses part of the notices its real-time thread queues meanwhile,
// and is left waiting for the rest of one: the server then answers no client any more
// (measured: a client with that callback stopped for 4 s wedges jackd 1.9.21 for good). The
// cycles we miss are counted from the frame times instead.
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "live/AudioBackend.h"
#include "settings/UsageError.h"

namespace control {

namespace {

constexpr char clientName[] = "velothrix";
constexpr char noServer[] = "no JACK server is running";
// A server that runs none of our cycles for this long, while this process itself runs, has
// dropped us without saying so: we connect again.
constexpr auto stallLimit = std::chrono::seconds(2);
// A longer gap between two checks means that this process was stopped, not the server.
constexpr auto stallGap = std::chrono::seconds(1);
// A port asked for that is not there after this long is reported.
constexpr auto missingAfter = std::chrono::seconds(3);
// How long `status` waits for a reconnection in progress before it answers without the ports.
constexpr auto snapshotWait = std::chrono::milliseconds(300);

using Clock = std::chrono::steady_clock;

std::string joinPorts(const char** ports) {
    std::string text;
    for (const char** p = ports; p != nullptr && *p != nullptr; ++p)
        text += (text.empty() ? "" : ", ") + std::string(*p);
    return text;
}

class JackBackend : public AudioBackend {
public:
    JackBackend(LiveChain& liveChain, const BackendOptions& backendOptions)
        : chain(liveChain), options(backendOptions) {}
    ~JackBackend() override { stop(); }

    void start() override {
        std::lock_guard<std::timed_mutex> guard(lock);
        // A server that has only just started may refuse a client for a moment.
        bool opened = open();
        for (int attempt = 0; !opened && openError != noServer && attempt < 10; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            opened = open();
        }
        if (!opened) {
            throw std::runtime_error("cannot connect to a JACK server: " + openError +
                                     " (start one, e.g. `jackd -d alsa`, or choose --backend pipewire)");
        }
    }

    void maintain() override {
        std::lock_guard<std::timed_mutex> guard(lock);
        if (client != nullptr && !serverGone.load() && !stalled()) {
            if (monitorChanged.exchange(false)) connectMonitor();
            if (portsAppeared.exchange(false)) retryPending();
            reportMissing();
            if (latencyChanged.exchange(false)) jack_recompute_total_latencies(client);
            return;
        }
        if (client != nullptr) {
            // After a shutdown the client may only be closed; a dropped one goes with its ports,
            // so that the new one gets the same names.
            jack_client_close(client);
            client = nullptr;
            state = "waiting for the JACK server to come back";
        }
        open();
    }

    void stop() override {
        std::lock_guard<std::timed_mutex> guard(lock);
        if (client == nullptr) return;
        if (!serverGone.load()) jack_deactivate(client);
        jack_client_close(client);
        client = nullptr;
        state = "stopped";
    }

    // From the control loop, which never waits on the server: the maintenance tells it.
    void setPluginLatencyMs(double ms) override {
        latencyMs.store(ms);
        latencyFrames.store(static_cast<jack_nframes_t>(std::lround(ms * rateHz.load() / 1000.0)));
        latencyChanged.store(true);
    }

    // From the control side, which never waits on the server: the maintenance connects the
    // monitor's port; the audio thread reads the switch and the level from its next cycle.
    void setMonitor(bool on, float gainDb) override {
        checkMonitorGain(gainDb);
        monitorGain.store(static_cast<float>(std::pow(10.0, gainDb / 20.0)));
        monitorGainDb.store(gainDb);
        monitorOn.store(on);
        monitorChanged.store(true);
    }

    std::vector<LiveInput> inputs() const override {
        std::unique_lock<std::timed_mutex> guard(lock, snapshotWait);
        if (!guard.owns_lock() || client == nullptr || serverGone.load()) return {};
        return inputsLocked();
    }

    // Under `lock`, with a client: every capture port but ours.
    std::vector<LiveInput> inputsLocked() const {
        std::vector<LiveInput> found;
        const std::string first = firstPhysicalCapture();
        const std::string own = ownName + ":";
        const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
        for (const char** p = ports; p != nullptr && *p != nullptr; ++p) {
            if (std::string(*p).starts_with(own)) continue;
            found.push_back({*p, *p, *p == first, jack_port_connected_to(inPort, *p) != 0});
        }
        if (ports != nullptr) jack_free(ports);
        return found;
    }

    // The input port's connections replaced by the one named (empty: the first physical
    // capture port), kept for a reconnection.
    void chooseInput(const std::string& name) override {
        std::unique_lock<std::timed_mutex> guard(lock, snapshotWait);
        if (!guard.owns_lock() || client == nullptr || serverGone.load()) {
            throw std::runtime_error("the JACK server does not answer now: no input can be chosen");
        }
        if (!name.empty()) {
            jack_port_t* port = jack_port_by_name(client, name.c_str());
            if (port == nullptr || (jack_port_flags(port) & JackPortIsOutput) == 0) {
                std::string list;
                for (const LiveInput& i : inputsLocked()) list += (i.isDefault ? "* " : "  ") + i.name + "\n";
                throw UsageError("no JACK port \"" + name + "\" to capture; the ports there are (* the default):\n" +
                                 list);
            }
        }
        options.connectInputs.clear();
        if (!name.empty()) options.connectInputs.push_back(name);
        connectInput();
    }

    std::string describeRoute() const override {
        std::lock_guard<std::timed_mutex> guard(lock);
        return routeLocked();
    }

    LiveSnapshot snapshot() const override {
        LiveSnapshot s;
        s.backend = "jack";
        s.channels = chain.channels();
        s.sampleRateHz = chain.sampleRateHz();
        s.periodFrames = static_cast<int>(periodFrames.load());
        s.reportedLatencyMs = latencyMs.load();
        s.periods = chain.periods();
        s.latePeriods = chain.latePeriods();
        s.slowestPeriodMs = chain.slowestPeriodMs();
        s.xruns = missedCycles.load();
        s.queued = false;
        s.monitorOn = monitorOn.load();
        s.monitorGainDb = monitorGainDb.load();
        s.streamErrors = serverErrors.load();
        s.inputLevel = chain.inputLevel();
        s.outputLevel = chain.outputLevel();
        // The maintenance holds the lock while it waits on a server that does not answer.
        std::unique_lock<std::timed_mutex> guard(lock, snapshotWait);
        if (!guard.owns_lock()) {
            s.state = "waiting for the JACK server to answer";
            return s;
        }
        s.state = state;
        if (client != nullptr && !serverGone.load()) {
            s.input = std::string(jack_port_name(inPort)) + " <- " + connections(inPort);
            s.output = std::string(jack_port_name(outPort)) + " -> " + connections(outPort);
            jack_latency_range_t capture{}, playback{};
            jack_port_get_latency_range(outPort, JackCaptureLatency, &capture);
            jack_port_get_latency_range(outPort, JackPlaybackLatency, &playback);
            const double rate = jack_get_sample_rate(client);
            // Our output's capture latency already holds the input's and the plug-in's.
            s.roundTripMs = 1000.0 * (capture.max + playback.max) / rate;
        }
        return s;
    }

private:
    static std::string connections(jack_port_t* port) {
        const char** ports = jack_port_get_connections(port);
        std::string text = ports != nullptr ? joinPorts(ports) : "(nothing connected)";
        if (ports != nullptr) jack_free(ports);
        return text;
    }

    std::string routeLocked() const {
        if (client == nullptr) return "JACK (not connected)";
        return "JACK ports " + std::string(jack_port_name(inPort)) + " (from " + connections(inPort) + ") and " +
               jack_port_name(outPort) + " (to " + connections(outPort) + ")";
    }

    // Under `lock`: whether the server has stopped running our cycle while it should (no cycle
    // for stallLimit of this process's own running time). Once per stall: a client that has
    // never run is not taken for dropped, so a server that runs nobody is not reconnected to
    // in a loop.
    bool stalled() {
        const Clock::time_point now = Clock::now();
        const std::uint64_t seen = cycles.load(std::memory_order_relaxed);
        if (seen != lastSeenCycles || now - lastStallCheck > stallGap) {
            lastSeenCycles = seen;
            stallSince = now;
        }
        lastStallCheck = now;
        if (seen == cyclesAtOpen || now - stallSince < stallLimit) return false;
        serverErrors.fetch_add(1);
        std::fprintf(
            stderr, "velothrix: the JACK server has run no cycle of ours for %lld s; connecting again\n",
            static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - stallSince).count()));
        std::fflush(stderr);
        return true;
    }

    // Under `lock`: a new client, under the name the first one got when it is free.
    jack_client_t* openClient(jack_status_t& status) {
        if (!ownName.empty()) {
            const auto exact = static_cast<jack_options_t>(JackNoStartServer | JackUseExactName);
            if (jack_client_t* c = jack_client_open(ownName.c_str(), exact, &status)) return c;
            if ((status & JackNameNotUnique) == 0) return nullptr;
        }
        return jack_client_open(clientName, JackNoStartServer, &status);
    }

    // Under `lock`. False, with openError set, when no server answers.
    bool open() {
        jack_status_t status{};
        jack_client_t* c = openClient(status);
        if (c == nullptr) {
            openError = (status & JackServerFailed) != 0 ? noServer : "the server refused the client";
            return false;
        }
        client = c;
        if (ownName.empty()) ownName = jack_get_client_name(client);
        serverGone.store(false);
        inPort = jack_port_register(client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        outPort = jack_port_register(client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        monitorPort = jack_port_register(client, "monitor", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        if (inPort == nullptr || outPort == nullptr || monitorPort == nullptr) {
            jack_client_close(client);
            client = nullptr;
            openError = "the server refused to register the ports";
            return false;
        }
        const auto rate = static_cast<int>(jack_get_sample_rate(client));
        const jack_nframes_t period = jack_get_buffer_size(client);
        chain.configure(rate, static_cast<int>(period));
        periodFrames.store(period);
        rateHz.store(rate);
        latencyFrames.store(static_cast<jack_nframes_t>(std::lround(latencyMs.load() * rate / 1000.0)));
        latencyChanged.store(false);
        jack_set_process_callback(client, &JackBackend::onProcess, this);
        jack_set_buffer_size_callback(client, &JackBackend::onBufferSize, this);
        jack_set_sample_rate_callback(client, &JackBackend::onSampleRate, this);
        jack_set_latency_callback(client, &JackBackend::onLatency, this);
        jack_on_info_shutdown(client, &JackBackend::onShutdown, this);
        jack_set_port_registration_callback(client, &JackBackend::onPortRegistration, this);
        haveFrameTime.store(false);
        cyclesAtOpen = lastSeenCycles = cycles.load();
        stallSince = lastStallCheck = Clock::now();
        if (jack_activate(client) != 0) {
            jack_client_close(client);
            client = nullptr;
            openError = "the server refused to activate the client";
            return false;
        }
        connectAll();
        state = "running";
        return true;
    }

    // Under `lock`.
    void connectAll() {
        pending.clear();
        connectInput();
        const std::string out = jack_port_name(outPort);
        for (const auto& p : options.connectOutputs) connectOne(out.c_str(), p.c_str());
        connectMonitor();
    }

    // Under `lock`, with a client: "" when there is none.
    std::string firstPhysicalCapture() const {
        const char** physical =
            jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsOutput);
        const std::string first = physical != nullptr && physical[0] != nullptr ? physical[0] : "";
        if (physical != nullptr) jack_free(physical);
        return first;
    }

    // Under `lock`: the input port to the ports asked for, or like any recording program to
    // the first microphone there is.
    void connectInput() {
        const std::string in = jack_port_name(inPort);
        std::erase_if(pending, [&](const Pending& p) { return p.second == in; });
        jack_port_disconnect(client, inPort);
        if (options.connectInputs.empty()) {
            const std::string first = firstPhysicalCapture();
            if (!first.empty()) connectOne(first.c_str(), in.c_str());
        }
        for (const auto& p : options.connectInputs) connectOne(p.c_str(), in.c_str());
    }

    // Under `lock`: the monitor's port to the ports asked for, by default the physical playback
    // ports (every channel hears the voice); nothing while the monitor is off.
    void connectMonitor() {
        const std::string monitor = jack_port_name(monitorPort);
        std::erase_if(pending, [&](const Pending& p) { return p.first == monitor; });
        jack_port_disconnect(client, monitorPort);
        if (!monitorOn.load()) return;
        if (!options.connectMonitor.empty()) {
            for (const auto& p : options.connectMonitor) connectOne(monitor.c_str(), p.c_str());
            return;
        }
        const char** physical =
            jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput);
        for (const char** p = physical; p != nullptr && *p != nullptr; ++p) connectOne(monitor.c_str(), *p);
        if (physical != nullptr) jack_free(physical);
    }

    // A port that is not there yet is joined when it appears (a program started after us).
    void connectOne(const char* from, const char* to) {
        const int rc = jack_connect(client, from, to);
        if (rc != 0 && rc != EEXIST) {
            std::fprintf(stderr, "velothrix: cannot connect JACK port %s to %s yet; will when it appears\n", from, to);
            std::fflush(stderr);
            pending.push_back({from, to, Clock::now(), false});
        }
    }

    // Under `lock`: a port asked for that is still not there after a while is told, once,
    // with the ports there are.
    void reportMissing() {
        const Clock::time_point now = Clock::now();
        for (Pending& p : pending) {
            if (p.reported || now - p.since < missingAfter) continue;
            p.reported = true;
            const bool toUs = p.second == jack_port_name(inPort);
            const char** ports =
                jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, toUs ? JackPortIsOutput : JackPortIsInput);
            std::fprintf(stderr, "velothrix: JACK port %s has not appeared in %lld s; the %s ports there are: %s\n",
                         (toUs ? p.first : p.second).c_str(),
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(missingAfter).count()),
                         toUs ? "output" : "input", ports != nullptr ? joinPorts(ports).c_str() : "none");
            std::fflush(stderr);
            if (ports != nullptr) jack_free(ports);
        }
    }

    void retryPending() {
        std::erase_if(pending, [&](const Pending& p) {
            const int rc = jack_connect(client, p.first.c_str(), p.second.c_str());
            if (rc == 0 || rc == EEXIST) {
                std::printf("velothrix: connected JACK port %s to %s\n", p.first.c_str(), p.second.c_str());
                std::fflush(stdout);
                return true;
            }
            return false;
        });
    }

    static void onPortRegistration(jack_port_id_t, int registered, void* arg) {
        if (registered != 0) static_cast<JackBackend*>(arg)->portsAppeared.store(true);
    }

    // audio thread
    static int onProcess(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<JackBackend*>(arg);
        self->cycles.fetch_add(1, std::memory_order_relaxed);
        const jack_nframes_t now = jack_last_frame_time(self->client);
        // A cycle that starts later than the last one ended was skipped.
        if (self->haveFrameTime.load(std::memory_order_relaxed) && now - self->lastFrameTime > self->lastFrames) {
            self->missedCycles.fetch_add(1, std::memory_order_relaxed);
        }
        self->lastFrameTime = now;
        self->lastFrames = frames;
        self->haveFrameTime.store(true, std::memory_order_relaxed);
        const auto* in = static_cast<const float*>(jack_port_get_buffer(self->inPort, frames));
        auto* out = static_cast<float*>(jack_port_get_buffer(self->outPort, frames));
        self->chain.process(&in, &out, frames);
        auto* monitor = static_cast<float*>(jack_port_get_buffer(self->monitorPort, frames));
        if (self->monitorOn.load(std::memory_order_relaxed)) {
            const float gain = self->monitorGain.load(std::memory_order_relaxed);
            for (jack_nframes_t i = 0; i < frames; ++i) monitor[i] = out[i] * gain;
        } else {
            std::fill_n(monitor, frames, 0.0f);
        }
        return 0;
    }

    // Called between cycles: the plug-in is suspended, given the new size and resumed.
    static int onBufferSize(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<JackBackend*>(arg);
        if (frames != self->periodFrames.load()) {
            self->chain.configure(self->chain.sampleRateHz(), static_cast<int>(frames));
            self->periodFrames.store(frames);
            self->haveFrameTime.store(false);
        }
        return 0;
    }

    static int onSampleRate(jack_nframes_t rate, void* arg) {
        auto* self = static_cast<JackBackend*>(arg);
        self->rateHz.store(static_cast<int>(rate));
        if (static_cast<int>(rate) != self->chain.sampleRateHz()) {
            self->chain.configure(static_cast<int>(rate), static_cast<int>(self->periodFrames.load()));
            self->haveFrameTime.store(false);
        }
        return 0;
    }

    // The plug-in's delay added on the way through, so that the server can compensate it.
    static void onLatency(jack_latency_callback_mode_t mode, void* arg) {
        auto* self = static_cast<JackBackend*>(arg);
        const jack_nframes_t add = self->latencyFrames.load();
        jack_latency_range_t range{};
        if (mode == JackCaptureLatency) {
            jack_port_get_latency_range(self->inPort, JackCaptureLatency, &range);
            range.min += add;
            range.max += add;
            jack_port_set_latency_range(self->outPort, JackCaptureLatency, &range);
            jack_port_set_latency_range(self->monitorPort, JackCaptureLatency, &range);
        } else {
            jack_port_get_latency_range(self->outPort, JackPlaybackLatency, &range);
            range.min += add;
            range.max += add;
            jack_port_set_latency_range(self->inPort, JackPlaybackLatency, &range);
        }
    }

    static void onShutdown(jack_status_t, const char*, void* arg) {
        auto* self = static_cast<JackBackend*>(arg);
        if (!self->serverGone.exchange(true)) self->serverErrors.fetch_add(1);
    }

    LiveChain& chain;
    BackendOptions options;
    mutable std::timed_mutex lock;  // control side only
    jack_client_t* client = nullptr;
    jack_port_t* inPort = nullptr;
    jack_port_t* outPort = nullptr;
    jack_port_t* monitorPort = nullptr;
    std::string ownName;  // the first client's, asked for again on reconnecting
    std::string state = "starting";
    std::string openError;
    std::atomic<double> latencyMs{0.0};
    std::atomic<bool> latencyChanged{false};
    std::atomic<int> rateHz{0};
    std::atomic<jack_nframes_t> latencyFrames{0};
    std::atomic<jack_nframes_t> periodFrames{0};
    struct Pending {
        std::string first, second;  // from, to
        Clock::time_point since;
        bool reported;
    };
    std::vector<Pending> pending;  // connections still to make
    std::atomic<bool> portsAppeared{false};
    std::atomic<bool> serverGone{false};
    std::atomic<bool> haveFrameTime{false};
    jack_nframes_t lastFrameTime = 0;  // audio thread only
    jack_nframes_t lastFrames = 0;
    std::atomic<std::uint64_t> cycles{0};  // our callbacks so far, for the stall check
    std::uint64_t cyclesAtOpen = 0;        // the rest under `lock`
    std::uint64_t lastSeenCycles = 0;
    Clock::time_point stallSince{};
    Clock::time_point lastStallCheck{};
    std::atomic<std::uint64_t> missedCycles{0};
    // The server shut our client down or stopped running its cycle: JACK's stream errors.
    std::atomic<std::uint64_t> serverErrors{0};
    std::atomic<bool> monitorOn{false};
    std::atomic<bool> monitorChanged{false};
    std::atomic<float> monitorGain{1.0f};
    std::atomic<float> monitorGainDb{0.0f};
};

}  // namespace

bool jackRunning() {
    jack_status_t status{};
    jack_client_t* c = jack_client_open("velothrix-probe", JackNoStartServer, &status);
    if (c == nullptr) return false;
    jack_client_close(c);
    return true;
}

std::string listJackCapturePorts() {
    jack_status_t status{};
    jack_client_t* c = jack_client_open("velothrix-devices", JackNoStartServer, &status);
    if (c == nullptr) throw std::runtime_error(std::string("cannot connect to a JACK server: ") + noServer);
    const char** physical = jack_get_ports(c, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsOutput);
    const std::string first = physical != nullptr && physical[0] != nullptr ? physical[0] : "";
    if (physical != nullptr) jack_free(physical);
    std::string text;
    const char** ports = jack_get_ports(c, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
    for (const char** p = ports; p != nullptr && *p != nullptr; ++p)
        text += (*p == first ? "* " : "  ") + std::string(*p) + '\n';
    if (ports != nullptr) jack_free(ports);
    jack_client_close(c);
    return text.empty() ? "  (none)\n" : text;
}

std::unique_ptr<AudioBackend> makeJackBackend(LiveChain& chain, const BackendOptions& options) {
    return std::make_unique<JackBackend>(chain, options);
}

}  // namespace control
