// Live mode on Windows: WASAPI through the device layer, from the microphone to an output
// device the user picks (a virtual cable's input, whose output a call program takes as its
// microphone); and `velothrix devices`, which lists them.
#include <cstdio>

#include "live/LivePlatform.h"
#include "process/StopWatchdog.h"
#include "settings/Settings.h"

namespace control {

BackendKind chooseBackend(const LiveOptions& o) {
    if (!o.backend.empty() && o.backend != "wasapi") {
        throw UsageError("--backend: '" + o.backend + "' is not available on Windows; it has wasapi");
    }
    if (!o.connectInputs.empty() || !o.connectOutputs.empty()) {
        throw UsageError(
            "--connect-input and --connect-output are for JACK; on Windows give --input and --output NAME");
    }
    return BackendKind::wasapi;
}

std::unique_ptr<AudioBackend> makeBackend(BackendKind, LiveChain& chain, const BackendOptions& options) {
    return makeDeviceBackend(chain, makeSystemAudioDevice(), options);
}

// WASAPI's shared mode gives its callback thread real-time priority itself. Armed by the stop
// signal: a driver whose audio server stopped answering can keep the device's close waiting.
std::shared_ptr<void> prepareLiveProcess(int stopFd) { return std::make_shared<StopWatchdog>(stopFd, stopGrace, 0); }

const char* microphoneAdvice(BackendKind) {
    return "in your call program, pick as the microphone the device that records what the output above "
           "plays (for a virtual cable, its output)";
}

int runDevices(const std::string& backend) {
    if (!backend.empty() && backend != "wasapi")
        throw UsageError("--backend: '" + backend + "' is not wasapi, the one there is on Windows");
    const DeviceList l = makeSystemAudioDevice()->list();
    auto print = [](const char* title, const std::vector<DeviceInfo>& devices) {
        std::printf("%s\n", title);
        if (devices.empty()) std::printf("  (none)\n");
        for (const DeviceInfo& d : devices) std::printf("  %s%s\n", d.name.c_str(), d.isDefault ? "  (default)" : "");
    };
    print("Input devices (--input NAME):", l.inputs);
    print("Output devices (--output NAME):", l.outputs);
    return 0;
}

void checkInput(BackendKind, const LiveOptions&) {}

int removeMicrophone() {
    throw UsageError("--remove-microphone is for PipeWire's virtual microphone, which Windows has not");
}

}  // namespace control
