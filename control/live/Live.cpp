#include "live/Live.h"

#include <jack/jack.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "live/AudioBackend.h"
#include "live/LiveChain.h"
#include "process/PluginLookup.h"
#include "process/StopSignal.h"
#include "process/StopWatchdog.h"
#include "serve/Serve.h"

namespace control {

namespace {

constexpr auto maintainEvery = std::chrono::milliseconds(100);
// From the stop signal to the end of the process, whatever the audio server does: a service
// manager or a terminal that waits longer than this kills the process without any cleanup.
constexpr auto stopGrace = std::chrono::milliseconds(1500);

BackendKind chooseBackend(const std::string& name) {
    if (name == "pipewire") return BackendKind::pipewire;
    if (name == "jack") return BackendKind::jack;
    if (!name.empty()) throw UsageError("--backend: '" + name + "' is not one of pipewire, jack");
    if (pipewireRunning()) return BackendKind::pipewire;
    if (jackRunning()) return BackendKind::jack;
    throw std::runtime_error(
        "no audio server is running: start PipeWire (`systemctl --user start pipewire pipewire-pulse wireplumber`) "
        "or JACK (`jackd -d alsa`), then try again");
}

// Before any audio server is looked for: a mistake on the line is one wherever it runs.
void checkRanges(const LiveOptions& o) {
    if (o.sampleRateHz < 8000 || o.sampleRateHz > 192000)
        throw UsageError("--rate: must be between 8000 and 192000 Hz");
    if (o.periodFrames != 0 && (o.periodFrames < 16 || o.periodFrames > 8192)) {
        throw UsageError("--period: must be between 16 and 8192 frames");
    }
}

void checkOptions(const LiveOptions& o, BackendKind kind) {
    if (kind == BackendKind::jack && (!o.input.empty()))
        throw UsageError("--input is for --backend pipewire; JACK takes --connect-input PORT");
    if (kind == BackendKind::pipewire && (!o.connectInputs.empty() || !o.connectOutputs.empty())) {
        throw UsageError("--connect-input and --connect-output are for --backend jack; PipeWire takes --input NAME");
    }
}

// Reconnects the backend after its server went away, until told to stop.
class Maintainer {
public:
    explicit Maintainer(AudioBackend& b) : backend(b), thread([this] { loop(); }) {}
    ~Maintainer() {
        {
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        wake.notify_all();
        thread.join();
    }

private:
    void loop() {
        std::unique_lock<std::mutex> guard(lock);
        while (!wake.wait_for(guard, maintainEvery, [this] { return stopping; })) {
            guard.unlock();
            try {
                backend.maintain();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "velothrix: %s\n", e.what());
            }
            guard.lock();
        }
    }

    AudioBackend& backend;
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
};

void quietJack(const char*) {}

// A page fault on the audio thread (the plug-in's code or buffers evicted under memory
// pressure) costs milliseconds: keep everything resident. Future allocations are locked too
// only when the limit is unlimited, since a locked allocation beyond a limit fails.
bool lockMemory() {
    rlimit limit{};
    const bool unlimited = ::getrlimit(RLIMIT_MEMLOCK, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY;
    return ::mlockall(unlimited ? MCL_CURRENT | MCL_FUTURE : MCL_CURRENT) == 0;
}

constexpr char atStop[] =
    "when live stops, \"Velothrix Microphone\" stays and is silent until live runs again, so a call never falls back "
    "to the real microphone; `velothrix live --remove-microphone` removes it";

int removeMicrophone() {
    if (removePipeWireMicrophone()) {
        std::printf("velothrix: removed \"Velothrix Microphone\"\n");
    } else {
        std::printf("velothrix: there is no \"Velothrix Microphone\" to remove\n");
    }
    return 0;
}

}  // namespace

int runDevices(const std::string& backend) {
    jack_set_error_function(quietJack);
    jack_set_info_function(quietJack);
    if (chooseBackend(backend) == BackendKind::pipewire) {
        std::printf("PipeWire sources (* the default; `live --input NAME` takes one):\n%s",
                    listPipeWireSources().c_str());
    } else {
        std::printf(
            "JACK capture ports (* the one `live` connects by default; `live --connect-input PORT` takes "
            "one):\n%s",
            listJackCapturePorts().c_str());
    }
    return 0;
}

int runLive(const LiveOptions& options) {
    // The library's own complaints (no server to connect to) are replaced by ours.
    jack_set_error_function(quietJack);
    jack_set_info_function(quietJack);
    if (options.removeMicrophone) return removeMicrophone();
    checkRanges(options);
    const BackendKind kind = chooseBackend(options.backend);
    checkOptions(options, kind);
    // Before the control side is served: a mistyped source ends the start at once.
    if (kind == BackendKind::pipewire && !options.input.empty()) checkPipeWireSource(options.input);
    const Settings& settings = options.settings;
    const std::string pluginPath = findPlugin(options.pluginPath);
    const int stopFd = stopSignalFd();
    // Armed by the stop signal itself, so that it also ends a start-up that waits on a server
    // which does not answer.
    const StopWatchdog watchdog(stopFd, stopGrace, 0);
    // Before any audio runs: locking faults in the whole process and holds its memory map while
    // it does, which would stall the audio thread for as long (measured: 464 ms).
    if (!lockMemory()) {
        std::fprintf(stderr,
                     "velothrix: note: cannot lock the audio path in memory (the memlock limit is too low); "
                     "a page fault can then make a period late. Members of the audio group usually may.\n");
    }

    BackendOptions backendOptions;
    backendOptions.input = options.input;
    backendOptions.connectInputs = options.connectInputs;
    backendOptions.connectOutputs = options.connectOutputs;
    backendOptions.sampleRateHz = options.sampleRateHz;
    backendOptions.periodFrames = options.periodFrames;

    LiveChain chain(pluginPath, 1);
    std::unique_ptr<AudioBackend> backend = kind == BackendKind::pipewire ? makePipeWireBackend(chain, backendOptions)
                                                                          : makeJackBackend(chain, backendOptions);
    ControlServer::Hooks hooks;
    hooks.live = backend.get();
    hooks.onSettings = [&backend](const Settings& s) { backend->setPluginLatencyMs(pluginLatency(s).nominalMs()); };
    hooks.setRecordTap = [&chain](bool on) { chain.setTap(on); };
    hooks.readRecordTap = [&chain](float* samples, std::size_t max) { return chain.readTap(samples, max); };
    // Declared before the server, so it outlives the window thread that may call it.
    std::unique_ptr<ControlSurface> page;
    if (options.page) {
        page = startPage(options.surface, hooks);
        page->setLiveFigures(backend.get());
    }
    auto server = std::make_unique<ControlServer>(settings, hooks);
    // The control side listens first, so the instances find it as soon as they resume.
    server->start();
    if (page) std::printf("velothrix: control page at %s\n", page->address().c_str());
    backend->setPluginLatencyMs(pluginLatency(settings).nominalMs());
    backend->start();

    std::printf("velothrix: live on %s\n", backend->describeRoute().c_str());
    if (kind == BackendKind::pipewire) {
        std::printf("velothrix: pick \"Velothrix Microphone\" as the microphone in your call or streaming program\n");
        std::printf("velothrix: %s\n", atStop);
    }
    std::fflush(stdout);
    {
        Maintainer maintainer(*backend);
        server->run(stopFd);
        // The control side goes first: its sockets are removed even when the audio server
        // then keeps the close waiting until the watchdog ends it.
        if (page) page->stop();
        server.reset();
    }
    backend->stop();
    chain.close();
    std::printf(kind == BackendKind::pipewire
                    ? "velothrix: stopped; \"Velothrix Microphone\" stays, silent, until live "
                      "runs again (`velothrix live --remove-microphone` removes it)\n"
                    : "velothrix: stopped\n");
    return 0;
}

}  // namespace control
