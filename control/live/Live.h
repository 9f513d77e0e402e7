// `velothrix live`: the voice changer between a microphone and a virtual microphone. It hosts
// the plug-in itself on an audio server's real-time callback and serves the same control as
// `velothrix serve` in the same process, so set, status, inject and record work against it.
#pragma once

#include <string>
#include <vector>

#include "page/ControlSurface.h"
#include "settings/Settings.h"

namespace control {

struct LiveOptions {
    std::string backend;                      // "pipewire", "jack", "wasapi" or empty: the platform's choice
    std::string pluginPath;                   // empty: the default search
    std::string input;                        // pipewire, wasapi: the source to capture from
    std::string output;                       // wasapi: the device to play to
    std::vector<std::string> connectInputs;   // jack
    std::vector<std::string> connectOutputs;  // jack
    std::vector<std::string> connectMonitor;  // jack
    int sampleRateHz = 48000;                 // pipewire, wasapi
    int periodFrames = 0;                     // pipewire, wasapi: 0 leaves the server's own
    bool monitor = false;                     // hear yourself
    float monitorGainDb = 0.0f;
    Settings settings;              // in force from the first block
    bool page = false;              // serve the control page (--ui)
    bool removeMicrophone = false;  // only remove the virtual microphone, then end
    SurfaceOptions surface;
};

// Runs until SIGINT or SIGTERM; throws UsageError or std::runtime_error.
int runLive(const LiveOptions& options);

// `velothrix devices`: the sources `live` may capture (on Windows also the outputs), the defaults
// marked. `backend` as for live.
int runDevices(const std::string& backend);

}  // namespace control
