#include "live/Live.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "live/AudioBackend.h"
#include "live/LiveChain.h"
#include "live/LivePlatform.h"
#include "process/PluginLookup.h"
#include "process/StopSignal.h"
#include "serve/Serve.h"
#include "settings/LastSettings.h"

namespace control {

namespace {

constexpr auto maintainEvery = std::chrono::milliseconds(100);

// Before any audio server is looked for: a mistake on the line is one wherever it runs.
void checkRanges(const LiveOptions& o) {
    if (o.sampleRateHz < 8000 || o.sampleRateHz > 192000)
        throw UsageError("--rate: must be between 8000 and 192000 Hz");
    if (o.periodFrames != 0 && (o.periodFrames < 16 || o.periodFrames > 8192)) {
        throw UsageError("--period: must be between 16 and 8192 frames");
    }
    checkMonitorGain(o.monitorGainDb);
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

}  // namespace

int runLive(const LiveOptions& options) {
    if (options.removeMicrophone) return removeMicrophone();
    checkRanges(options);
    const BackendKind kind = chooseBackend(options);
    // Before the control side is served: a mistyped source ends the start at once.
    checkInput(kind, options);
    const Settings& settings = options.settings;
    const std::string pluginPath = findPlugin(options.pluginPath);
    const int stopFd = stopSignalFd();
    const std::shared_ptr<void> process = prepareLiveProcess(stopFd);

    BackendOptions backendOptions;
    backendOptions.input = options.input;
    backendOptions.output = options.output;
    backendOptions.connectInputs = options.connectInputs;
    backendOptions.connectOutputs = options.connectOutputs;
    backendOptions.connectMonitor = options.connectMonitor;
    backendOptions.sampleRateHz = options.sampleRateHz;
    backendOptions.periodFrames = options.periodFrames;

    LiveChain chain(pluginPath, 1);
    std::unique_ptr<AudioBackend> backend = makeBackend(kind, chain, backendOptions);
    ControlServer::Hooks hooks;
    hooks.live = backend.get();
    bool keepFailed = false;
    const auto keep = [&keepFailed](const Settings& s) {
        try {
            saveLastSettings(s);
        } catch (const std::exception& e) {
            // Once: the voice goes on, only `--resume` loses this change.
            if (!keepFailed) std::fprintf(stderr, "velothrix: note: %s\n", e.what());
            keepFailed = true;
        }
    };
    keep(settings);
    hooks.onSettings = [&backend, keep](const Settings& s) {
        backend->setPluginLatencyMs(pluginLatency(s).nominalMs());
        keep(s);
    };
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
    if (page) {
        page->keepAddress();
        std::printf("velothrix: control page at %s\n", page->address().c_str());
    }
    backend->setPluginLatencyMs(pluginLatency(settings).nominalMs());
    // Before the start: a path without a monitor refuses it before any audio runs.
    if (options.monitor) backend->setMonitor(true, options.monitorGainDb);
    backend->start();

    std::printf("velothrix: live on %s\n", backend->describeRoute().c_str());
    if (*microphoneAdvice(kind) != '\0') std::printf("velothrix: %s\n", microphoneAdvice(kind));
    std::fflush(stdout);
    {
        Maintainer maintainer(*backend);
        server->run(stopFd);
        // The control side goes first: its sockets are removed even when the audio server
        // then keeps the close waiting (on Linux, until the watchdog ends it).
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
