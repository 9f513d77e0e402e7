// An audio server connection for `velothrix live`: it runs a LiveChain on the server's
// real-time callback between a capture and a playback side. The control-side calls (start,
// maintain, stop, setPluginLatencyMs, snapshot) may come from several threads and are
// serialised inside; the audio callback never waits for any of them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "live/AudioDevice.h"
#include "live/LiveChain.h"
#include "serve/LiveFigures.h"

namespace control {

enum class BackendKind { pipewire, jack, wasapi };

struct BackendOptions {
    std::string input;                        // pipewire, wasapi: the source to capture from (empty: default)
    std::string output;                       // wasapi: the device to play to (empty: default)
    std::vector<std::string> connectInputs;   // jack: ports to connect to our input
    std::vector<std::string> connectOutputs;  // jack: ports to connect our output to
    std::vector<std::string> connectMonitor;  // jack: ports for the monitor (default: the physical playback ports)
    int sampleRateHz = 48000;                 // pipewire, wasapi: the rate our streams run at
    int periodFrames = 0;                     // pipewire, wasapi: the period asked for (0: its own)
};

class AudioBackend : public LiveFigures {
public:
    // Connects, configures the chain and starts the callback; throws std::runtime_error with
    // the reason when the server cannot be reached.
    virtual void start() = 0;
    // Called about ten times a second: reconnects after the server went away.
    virtual void maintain() = 0;
    virtual void stop() = 0;
    // Told to the server so that it can compensate the plug-in's delay.
    virtual void setPluginLatencyMs(double ms) = 0;
    // Where the voice comes from and goes, for the start-up message.
    virtual std::string describeRoute() const = 0;
};

// Whether a server of that kind answers now, without starting one.
bool pipewireRunning();
bool jackRunning();

// The sources to capture (PipeWire) or the capture ports (JACK), a line each, the default
// marked "*"; throw std::runtime_error when the server cannot be reached.
std::string listPipeWireSources();
std::string listJackCapturePorts();
// Throws std::runtime_error, with the sources there are, when none has that name.
void checkPipeWireSource(const std::string& name);
// Removes the virtual microphone that PipeWire keeps between runs; false when there is none.
bool removePipeWireMicrophone();

std::unique_ptr<AudioBackend> makePipeWireBackend(LiveChain& chain, const BackendOptions& options);
std::unique_ptr<AudioBackend> makeJackBackend(LiveChain& chain, const BackendOptions& options);
// The chain on a duplex device's callback (WASAPI on Windows; a fake one in tests).
std::unique_ptr<AudioBackend> makeDeviceBackend(LiveChain& chain, std::unique_ptr<AudioDevice> device,
                                                const BackendOptions& options);

}  // namespace control
