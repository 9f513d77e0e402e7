// The device layer under the WASAPI backend: one duplex stream between a capture and a playback
// device of the system, and a playback stream of its own for the monitor; mono 32-bit float. Small on purpose, so that
// the backend above it (and its tests, with a fake device) never see the library that implements it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace control {

struct DeviceInfo {
    std::string name;
    bool isDefault = false;
};

struct DeviceList {
    std::vector<DeviceInfo> inputs;
    std::vector<DeviceInfo> outputs;
};

// What a device opened with: the names found, the rate, and its buffers in frames.
struct DuplexFormat {
    std::string input;
    std::string output;
    int sampleRateHz = 0;
    int periodFrames = 0;    // the frames of one callback, as the device plans them
    int bufferedFrames = 0;  // both sides' buffers together: capture to playback, without us
};

// Called on the device's real-time thread: the audio thread's rules hold.
class DuplexCallback {
public:
    virtual ~DuplexCallback() = default;
    // `in` holds `frames` captured samples; `out` takes as many.
    virtual void duplex(const float* in, float* out, std::size_t frames) = 0;
    // The device stopped by itself (unplugged, its server gone); any thread.
    virtual void lost() = 0;
};

// A playback-only stream on its own device and clock (the monitor). Called on its real-time
// thread: the audio thread's rules hold.
class PlaybackCallback {
public:
    virtual ~PlaybackCallback() = default;
    // Fills `frames` samples of `out`.
    virtual void play(float* out, std::size_t frames) = 0;
    // The stream stopped by itself; any thread.
    virtual void playbackLost() = 0;
};

// Running while it lives; stopped and closed, no callback running, once destroyed.
class PlaybackStream {
public:
    virtual ~PlaybackStream() = default;
    virtual std::string name() const = 0;
};

class AudioDevice {
public:
    virtual ~AudioDevice() = default;
    // Throws std::runtime_error when the system's devices cannot be listed.
    virtual DeviceList list() = 0;
    // Opens the devices of these names (empty: the system's defaults) without starting them;
    // throws std::runtime_error naming what is missing. `periodFrames` 0 leaves the device's own.
    virtual DuplexFormat open(const std::string& input, const std::string& output, int sampleRateHz, int periodFrames,
                              DuplexCallback& callback) = 0;
    virtual void start() = 0;
    // Stops and closes; no callback runs once it returns.
    virtual void close() = 0;
    // Opens and starts a stream to the system's default output, mono at `sampleRateHz`;
    // throws std::runtime_error when it cannot. Apart from the duplex stream.
    virtual std::unique_ptr<PlaybackStream> openDefaultPlayback(int sampleRateHz, int periodFrames,
                                                                PlaybackCallback& callback) = 0;
};

// The system's devices: WASAPI on Windows.
std::unique_ptr<AudioDevice> makeSystemAudioDevice();

}  // namespace control
