// What `velothrix live` measures on its audio path, for `velothrix status` and any other reader
// in the same process (a control surface's meters). The audio side publishes; readers take a
// snapshot whenever they like, from any thread, without ever holding up the audio thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/Settings.h"
#include "settings/UsageError.h"

namespace control {

// Linear full-scale levels (1.0 is 0 dBFS) over the last metering window (about 50 ms).
struct LiveLevels {
    float peak = 0.0f;
    float rms = 0.0f;
};

struct LiveSnapshot {
    std::string backend;  // "pipewire" or "jack"
    std::string state;    // "running", or what it waits for
    std::string input;    // where the voice comes from
    std::string output;   // where the processed voice goes
    int channels = 0;
    int sampleRateHz = 0;
    int periodFrames = 0;            // the server's period (quantum) in force
    double roundTripMs = -1.0;       // capture to playback as measured; < 0 until known
    double bufferedMs = 0.0;         // our own share of it (queued between capture and playback)
    double reportedLatencyMs = 0.0;  // what we told the server the plug-in adds
    double slowestPeriodMs = 0.0;    // longest time our callback took
    std::uint64_t periods = 0;
    std::uint64_t xruns = 0;         // cycles we saw skipped (a gap in the frame times)
    std::uint64_t latePeriods = 0;   // our callback took longer than the period
    std::uint64_t underruns = 0;     // periods played (partly) as silence for want of input
    std::uint64_t drops = 0;         // periods whose excess was dropped to keep the delay down
    std::uint64_t streamErrors = 0;  // the server put a stream of ours in its error state
    LiveLevels inputLevel;
    LiveLevels outputLevel;
    bool monitorOn = false;  // the processed voice also plays to the default output
    float monitorGainDb = 0.0f;
};

// A source live can capture from, as `velothrix devices` and the page list it.
struct LiveInput {
    std::string name;         // what --input takes
    std::string description;  // what the user recognises
    bool isDefault = false;
    bool inUse = false;
};

// Implemented by the live audio path. snapshot() is safe on any thread; the others are called
// from the control side's threads, never from the audio thread. A path that cannot do one says so.
class LiveFigures {
public:
    virtual ~LiveFigures() = default;
    virtual LiveSnapshot snapshot() const = 0;
    virtual std::vector<LiveInput> inputs() const { return {}; }
    // Moves capture to the named source (empty: follow the default); an unknown name throws a
    // UsageError that lists the sources there are.
    virtual void chooseInput(const std::string&) { throw UsageError("this audio path cannot change its input"); }
    // Hearing yourself: the processed voice also to the default output, at its own level.
    virtual void setMonitor(bool, float) { throw UsageError("this audio path cannot play a monitor"); }
};

// The latency the plug-in adds with these settings, as measured on its stages: the pitch
// shifter 45-55 ms per shifter in series, noise suppression 20-31 ms, the formant stage 16 ms.
struct PluginLatency {
    double lowMs = 0.0;
    double highMs = 0.0;
    double nominalMs() const { return (lowMs + highMs) / 2.0; }
};
PluginLatency pluginLatency(const Settings& settings);

// The lines `velothrix status` prints for the live audio path.
std::string describeLive(const LiveSnapshot& live, const Settings& settings);

// The same figures for `status --json`, under "live".
nlohmann::json liveToJson(const LiveSnapshot& live, const Settings& settings);

// 20 log10 of a linear level, with silence shown as -inf.
std::string levelDb(float linear);

}  // namespace control
