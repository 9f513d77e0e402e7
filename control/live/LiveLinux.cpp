// Live mode on Linux: PipeWire when it runs, else JACK; the process kept resident, and its close
// after a stop signal bounded.
#include <jack/jack.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "live/LivePlatform.h"
#include "process/StopWatchdog.h"
#include "settings/Settings.h"

namespace control {

namespace {

BackendKind chooseByName(const std::string& name) {
    if (name == "pipewire") return BackendKind::pipewire;
    if (name == "jack") return BackendKind::jack;
    if (!name.empty()) throw UsageError("--backend: '" + name + "' is not one of pipewire, jack");
    if (pipewireRunning()) return BackendKind::pipewire;
    if (jackRunning()) return BackendKind::jack;
    throw std::runtime_error(
        "no audio server is running: start PipeWire (`systemctl --user start pipewire pipewire-pulse wireplumber`) "
        "or JACK (`jackd -d alsa`), then try again");
}

void quietJack(const char*) {}

// A page fault on the audio thread (the plug-in's code or buffers evicted under memory
// pressure) costs milliseconds: keep everything resident. Future allocations are locked too
// only when the limit is unlimited, since a locked allocation beyond a limit fails.
bool lockMemory() {
    rlimit limit{};
    const bool unlimited = ::getrlimit(RLIMIT_MEMLOCK, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY;
    return ::mlockall(unlimited ? MCL_CURRENT | MCL_FUTURE : MCL_CURRENT) == 0;
}

}  // namespace

BackendKind chooseBackend(const LiveOptions& o) {
    // The library's own complaints (no server to connect to) are replaced by ours.
    jack_set_error_function(quietJack);
    jack_set_info_function(quietJack);
    const BackendKind kind = chooseByName(o.backend);
    if (kind == BackendKind::jack && (!o.input.empty()))
        throw UsageError("--input is for --backend pipewire; JACK takes --connect-input PORT");
    if (kind == BackendKind::pipewire &&
        (!o.connectInputs.empty() || !o.connectOutputs.empty() || !o.connectMonitor.empty())) {
        throw UsageError(
            "--connect-input, --connect-output and --connect-monitor are for --backend jack; PipeWire takes --input "
            "NAME and plays the monitor to the default output");
    }
    return kind;
}

std::unique_ptr<AudioBackend> makeBackend(BackendKind kind, LiveChain& chain, const BackendOptions& options) {
    return kind == BackendKind::pipewire ? makePipeWireBackend(chain, options) : makeJackBackend(chain, options);
}

std::shared_ptr<void> prepareLiveProcess(int stopFd) {
    // Armed by the stop signal itself, so that it also ends a start-up that waits on a server
    // which does not answer.
    auto watchdog = std::make_shared<StopWatchdog>(stopFd, stopGrace, 0);
    // Before any audio runs: locking faults in the whole process and holds its memory map while
    // it does, which would stall the audio thread for as long (measured: 464 ms).
    if (!lockMemory()) {
        std::fprintf(stderr,
                     "velothrix: note: cannot lock the audio path in memory (the memlock limit is too low); "
                     "a page fault can then make a period late. Members of the audio group usually may.\n");
    }
    return watchdog;
}

const char* microphoneAdvice(BackendKind kind) {
    return kind == BackendKind::pipewire
               ? "pick \"Velothrix Microphone\" as the microphone in your call or streaming program\n"
                 "velothrix: when live stops, \"Velothrix Microphone\" stays and is silent until live runs again, "
                 "so a call never falls back to the real microphone; `velothrix live --remove-microphone` removes it"
               : "";
}

void checkInput(BackendKind kind, const LiveOptions& options) {
    if (kind == BackendKind::pipewire && !options.input.empty()) checkPipeWireSource(options.input);
}

int removeMicrophone() {
    if (removePipeWireMicrophone()) {
        std::printf("velothrix: removed \"Velothrix Microphone\"\n");
    } else {
        std::printf("velothrix: there is no \"Velothrix Microphone\" to remove\n");
    }
    return 0;
}

int runDevices(const std::string& backend) {
    jack_set_error_function(quietJack);
    jack_set_info_function(quietJack);
    if (chooseByName(backend) == BackendKind::pipewire) {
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

}  // namespace control
