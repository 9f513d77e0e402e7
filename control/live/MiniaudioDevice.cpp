// AudioDevice on the system's devices through miniaudio: WASAPI on Windows, shared mode, mono
// 32-bit float at the rate asked for (the audio engine converts), one duplex stream.
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "live/AudioDevice.h"
#include "live/MiniaudioConfig.h"

namespace control {

namespace {

std::string failure(const std::string& what, ma_result r) { return what + ": " + ma_result_description(r); }

// The voice as both streams carry it: mono float, shared with other programs, short periods.
ma_device_config voiceConfig(ma_device_type type, int sampleRateHz, int periodFrames) {
    // Both halves are filled in whatever the type; miniaudio reads the ones that type uses.
    ma_device_config config = ma_device_config_init(type);
    config.capture.format = config.playback.format = ma_format_f32;
    config.capture.channels = config.playback.channels = 1;
    config.capture.shareMode = config.playback.shareMode = ma_share_mode_shared;
    config.sampleRate = static_cast<ma_uint32>(sampleRateHz);
    // A request only: the device may settle on another period, which is why open() reads the real
    // one back.
    config.periodSizeInFrames = static_cast<ma_uint32>(periodFrames);
    config.performanceProfile = ma_performance_profile_low_latency;
    // Samples beyond -1..1 are passed on as the callback wrote them; miniaudio would clip them
    // otherwise.
    config.noClip = MA_TRUE;
    return config;
}

// The default output on its own device: it follows the system's default as WASAPI moves it.
class MiniaudioPlayback : public PlaybackStream {
public:
    // Opens and starts in one go, so `cb` may be called before the constructor returns and must
    // outlive this object. No device id is set, which selects the default output.
    MiniaudioPlayback(ma_context& context, int sampleRateHz, int periodFrames, PlaybackCallback& cb) : callback(cb) {
        ma_device_config config = voiceConfig(ma_device_type_playback, sampleRateHz, periodFrames);
        config.dataCallback = &MiniaudioPlayback::data;
        config.notificationCallback = &MiniaudioPlayback::notified;
        config.pUserData = this;
        ma_result r = ma_device_init(&context, &config, &device);
        if (r != MA_SUCCESS) throw std::runtime_error(failure("cannot open the default output for the monitor", r));
        // Set before the start so that a loss right after it is already reported.
        started = true;
        r = ma_device_start(&device);
        if (r != MA_SUCCESS) {
            // Cleared first so that the stop is not taken for a loss. The device is released by
            // hand because a constructor that throws never gets to its destructor.
            started = false;
            ma_device_uninit(&device);
            throw std::runtime_error(failure("cannot start the monitor on the default output", r));
        }
    }
    ~MiniaudioPlayback() override {
        // Before the uninit, which stops the device and can itself send the stopped notification.
        started = false;
        ma_device_uninit(&device);
    }
    std::string name() const override { return device.playback.name; }

private:
    // the device's real-time thread
    static void data(ma_device* d, void* output, const void*, ma_uint32 frames) {
        // With one channel, `frames` is also the number of floats in `output`.
        static_cast<MiniaudioPlayback*>(d->pUserData)->callback.play(static_cast<float*>(output), frames);
    }
    static void notified(const ma_device_notification* n) {
        auto* self = static_cast<MiniaudioPlayback*>(n->pDevice->pUserData);
        // The same notification comes for a stop of our own and for a device that went away;
        // `started` tells them apart. Other kinds, such as a move to a new default device, are
        // ignored.
        if (n->type == ma_device_notification_type_stopped && self->started) self->callback.playbackLost();
    }

    PlaybackCallback& callback;
    // Must stay at one address once initialised, since miniaudio's threads work on it; the same
    // goes for `this`, kept in pUserData.
    ma_device device{};
    std::atomic<bool> started{false};
};

// One context and at most one open duplex stream. The order is open(), start(), close(); open()
// closes an earlier stream itself. Playback streams from openDefaultPlayback() use this object's
// context, so they must be destroyed before it.
class MiniaudioDevice : public AudioDevice {
public:
    MiniaudioDevice() {
        // The only backend tried: when WASAPI cannot be reached the constructor throws, with no
        // fallback.
        const ma_backend backends[] = {ma_backend_wasapi};
        const ma_result r = ma_context_init(backends, 1, nullptr, &context);
        if (r != MA_SUCCESS) throw std::runtime_error(failure("cannot reach the audio devices (WASAPI)", r));
    }
    ~MiniaudioDevice() override {
        // The device goes before the context it was made from. The qualified name says which
        // close() runs, as a destructor does not dispatch to a derived class.
        MiniaudioDevice::close();
        ma_context_uninit(&context);
    }

    DeviceList list() override {
        ma_device_info* playback = nullptr;
        ma_device_info* capture = nullptr;
        ma_uint32 playbackCount = 0;
        ma_uint32 captureCount = 0;
        // The arrays belong to the context and hold only until the next enumeration, so the names
        // are taken over into `l` and nothing here is freed.
        const ma_result r = ma_context_get_devices(&context, &playback, &playbackCount, &capture, &captureCount);
        if (r != MA_SUCCESS) throw std::runtime_error(failure("cannot list the audio devices", r));
        DeviceList l;
        for (ma_uint32 i = 0; i < captureCount; ++i) l.inputs.push_back({capture[i].name, capture[i].isDefault != 0});
        for (ma_uint32 i = 0; i < playbackCount; ++i) {
            l.outputs.push_back({playback[i].name, playback[i].isDefault != 0});
        }
        return l;
    }

    DuplexFormat open(const std::string& input, const std::string& output, int sampleRateHz, int periodFrames,
                      DuplexCallback& cb) override {
        // `device` must be uninitialised before it is set up again.
        close();
        callback = &cb;
        ma_device_id inputId{};
        ma_device_id outputId{};
        // Names are looked up before anything is opened, so a wrong one throws with its list and
        // leaves no device behind.
        const bool namedInput = find(input, ma_device_type_capture, inputId);
        const bool namedOutput = find(output, ma_device_type_playback, outputId);
        ma_device_config config = voiceConfig(ma_device_type_duplex, sampleRateHz, periodFrames);
        // A null id selects the system's default device.
        config.capture.pDeviceID = namedInput ? &inputId : nullptr;
        config.playback.pDeviceID = namedOutput ? &outputId : nullptr;
        config.dataCallback = &MiniaudioDevice::data;
        config.notificationCallback = &MiniaudioDevice::notified;
        config.pUserData = this;
        const ma_result r = ma_device_init(&context, &config, &device);
        if (r != MA_SUCCESS) throw std::runtime_error(failure("cannot open the audio devices", r));
        // Set only after success, so that close() never uninitialises a device that was not set
        // up.
        initialised = true;
        DuplexFormat f;
        f.input = device.capture.name;
        f.output = device.playback.name;
        f.sampleRateHz = static_cast<int>(device.sampleRate);
        f.periodFrames = static_cast<int>(device.playback.internalPeriodSizeInFrames);
        // One capture period plus all the playback periods: 480 captured and 3 periods of 480 to
        // play give 480 + 1440 = 1920 frames.
        f.bufferedFrames =
            static_cast<int>(device.capture.internalPeriodSizeInFrames +
                             device.playback.internalPeriodSizeInFrames * device.playback.internalPeriods);
        return f;
    }

    void start() override {
        // Without an open device this does nothing and reports nothing.
        if (!initialised) return;
        const ma_result r = ma_device_start(&device);
        if (r != MA_SUCCESS) throw std::runtime_error(failure("cannot start the audio devices", r));
        // Left off when the start fails: the caller gets the exception and no lost() as well. The
        // device stays initialised until close().
        started = true;
    }

    // Harmless to repeat; open() and the destructor both rely on that. The uninit waits for the
    // device's thread, so no callback runs afterwards, and calling this from a callback would wait
    // for itself.
    void close() override {
        if (!initialised) return;
        // Stopped by us: not a loss to report.
        started = false;
        ma_device_uninit(&device);
        initialised = false;
    }

    std::unique_ptr<PlaybackStream> openDefaultPlayback(int sampleRateHz, int periodFrames,
                                                        PlaybackCallback& cb) override {
        // A device of its own beside the duplex one, so close() does not stop it.
        return std::make_unique<MiniaudioPlayback>(context, sampleRateHz, periodFrames, cb);
    }

private:
    // Whether `name` asks for a device other than the default; throws when none has that name.
    bool find(const std::string& name, ma_device_type type, ma_device_id& id) {
        if (name.empty()) return false;
        ma_device_info* playback = nullptr;
        ma_device_info* capture = nullptr;
        ma_uint32 playbackCount = 0;
        ma_uint32 captureCount = 0;
        const ma_result r = ma_context_get_devices(&context, &playback, &playbackCount, &capture, &captureCount);
        if (r != MA_SUCCESS) throw std::runtime_error(failure("cannot list the audio devices", r));
        const bool isCapture = type == ma_device_type_capture;
        ma_device_info* infos = isCapture ? capture : playback;
        const ma_uint32 count = isCapture ? captureCount : playbackCount;
        for (ma_uint32 i = 0; i < count; ++i) {
            // The whole name must match, upper and lower case included; of two devices with the
            // same name the first listed is taken.
            if (name == infos[i].name) {
                // Copied out because the lookup of the other device enumerates again and replaces
                // this list.
                id = infos[i].id;
                return true;
            }
        }
        // Collected for the message: devices A and B read as "A", "B", and an empty list as none.
        std::string names;
        for (ma_uint32 i = 0; i < count; ++i)
            names += (names.empty() ? "\"" : ", \"") + std::string(infos[i].name) + "\"";
        throw std::runtime_error(std::string(isCapture ? "--input" : "--output") + ": no " +
                                 (isCapture ? "input" : "output") + " device is named \"" + name +
                                 "\"; there are: " + (names.empty() ? "none" : names) + " (see `velothrix devices`)");
    }

    // the device's real-time thread
    static void data(ma_device* d, void* output, const void* input, ma_uint32 frames) {
        auto* self = static_cast<MiniaudioDevice*>(d->pUserData);
        // open() sets `callback` before it initialises the device, so it is there by the first
        // period.
        self->callback->duplex(static_cast<const float*>(input), static_cast<float*>(output), frames);
    }

    static void notified(const ma_device_notification* n) {
        auto* self = static_cast<MiniaudioDevice*>(n->pDevice->pUserData);
        if (n->type == ma_device_notification_type_stopped && self->started) self->callback->lost();
    }

    ma_context context{};
    ma_device device{};
    // Used by open(), start() and close() alone, so it is not atomic and those calls must not
    // overlap; `started` is also read by the notification, which can come on another thread.
    bool initialised = false;
    std::atomic<bool> started{false};
    // Not owned: it must live until close() has returned.
    DuplexCallback* callback = nullptr;
};

}  // namespace

// Each call makes its own context, and throws when WASAPI cannot be reached.
std::unique_ptr<AudioDevice> makeSystemAudioDevice() { return std::make_unique<MiniaudioDevice>(); }

}  // namespace control
