// The live chain on a duplex device's callback: the backend of `velothrix live` on Windows
// (WASAPI through miniaudio), written against AudioDevice so that it runs with a fake device too.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "live/AudioBackend.h"
#include "live/FrameQueue.h"
#include "settings/UsageError.h"

namespace control {

namespace {

std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The voice handed to the monitor at most this many frames at a time; its queue holds four times
// as much, far beyond the one period of delay it keeps.
constexpr std::size_t monitorChunkFrames = 8192;

class DeviceBackend : public AudioBackend, private DuplexCallback, private PlaybackCallback {
public:
    DeviceBackend(LiveChain& c, std::unique_ptr<AudioDevice> d, const BackendOptions& o)
        : chain(c), device(std::move(d)), options(o), monitorScratch(monitorChunkFrames, 0.0f) {}
    ~DeviceBackend() override { DeviceBackend::stop(); }

    void start() override {
        std::lock_guard<std::mutex> guard(lock);
        openLocked();
    }

    // A device that stopped by itself (unplugged, its server restarted) is opened again by name;
    // the monitor, which runs apart, on its own.
    void maintain() override {
        std::lock_guard<std::mutex> guard(lock);
        if (open && !gone.load() && monitorOn && monitorGone.load()) {
            closeMonitorLocked();
            tryMonitorLocked();
        }
        if (!open || !gone.load()) return;
        try {
            reopenLocked();
        } catch (const std::exception&) {
            // Tried again on the next turn; `status` says what it waits for.
        }
    }

    void stop() override {
        std::lock_guard<std::mutex> guard(lock);
        if (!open) return;
        closeMonitorLocked();
        device->close();
        open = false;
        running.store(false);
    }

    void setPluginLatencyMs(double ms) override { reportedMs.store(ms); }

    // A level change takes effect on the next period; switching on opens the default output now
    // (while running), so that a refusal reaches the one who asked.
    void setMonitor(bool on, float gainDb) override {
        checkMonitorGain(gainDb);
        std::lock_guard<std::mutex> guard(lock);
        monitorGainDb = gainDb;
        monitorGain.store(static_cast<float>(std::pow(10.0, gainDb / 20.0)));
        if (on == monitorOn) return;
        if (!on) {
            monitorOn = false;
            closeMonitorLocked();
            return;
        }
        if (open && !gone.load()) {
            try {
                openMonitorLocked();
            } catch (const std::exception& e) {
                throw UsageError(std::string("cannot hear yourself: ") + e.what());
            }
        }
        monitorOn = true;
    }

    std::vector<LiveInput> inputs() const override {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<LiveInput> found;
        for (const DeviceInfo& d : device->list().inputs) {
            const bool inUse = open && !gone.load() && d.name == format.input;
            found.push_back({d.name, d.name, d.isDefault, inUse});
        }
        return found;
    }

    // The devices opened again with the input named (empty: the system's default).
    void chooseInput(const std::string& name) override {
        std::lock_guard<std::mutex> guard(lock);
        if (!name.empty()) {
            const std::vector<DeviceInfo> there = device->list().inputs;
            const bool known =
                std::any_of(there.begin(), there.end(), [&](const DeviceInfo& d) { return d.name == name; });
            if (!known) {
                std::string list;
                for (const DeviceInfo& d : there) list += (d.isDefault ? "* " : "  ") + d.name + "\n";
                throw UsageError("no input device \"" + name + "\"; the inputs there are (* the default):\n" + list);
            }
        }
        options.input = name;
        if (open) reopenLocked();
    }

    std::string describeRoute() const override {
        std::lock_guard<std::mutex> guard(lock);
        return "WASAPI, from \"" + format.input + "\" to \"" + format.output + "\"";
    }

    LiveSnapshot snapshot() const override {
        LiveSnapshot s;
        {
            std::lock_guard<std::mutex> guard(lock);
            s.input = format.input;
            s.output = format.output;
            s.sampleRateHz = format.sampleRateHz;
            s.periodFrames = format.periodFrames;
            s.bufferedMs = format.sampleRateHz > 0 ? 1000.0 * format.bufferedFrames / format.sampleRateHz : 0.0;
            s.monitorOn = monitorOn;
            s.monitorGainDb = monitorGainDb;
        }
        s.backend = "wasapi";
        s.state = running.load() && !gone.load() ? "running" : "waiting for the audio device";
        s.channels = chain.channels();
        s.reportedLatencyMs = reportedMs.load();
        // The device gives no capture-to-playback time stamps: its buffers and the plug-in's delay.
        if (running.load()) s.roundTripMs = s.bufferedMs + s.reportedLatencyMs;
        s.slowestPeriodMs = chain.slowestPeriodMs();
        s.periods = chain.periods();
        s.latePeriods = chain.latePeriods();
        s.xruns = xrunCount.load(std::memory_order_relaxed);
        s.inputLevel = chain.inputLevel();
        s.outputLevel = chain.outputLevel();
        return s;
    }

private:
    // Under the lock: the devices closed and opened again, on the options in force. One that
    // cannot open counts as gone (maintain() tries again) and throws.
    void reopenLocked() {
        closeMonitorLocked();
        device->close();
        running.store(false);
        try {
            openLocked();
        } catch (const std::exception&) {
            gone.store(true);
            throw;
        }
    }

    void openLocked() {
        open = true;
        gone.store(false);
        const DuplexFormat f =
            device->open(options.input, options.output, options.sampleRateHz, options.periodFrames, *this);
        format = f;
        periodNs.store(f.sampleRateHz > 0 ? std::int64_t{1000000000} * f.periodFrames / f.sampleRateHz : 0);
        lastCallbackNs.store(0);
        chain.configure(f.sampleRateHz, f.periodFrames > 0 ? f.periodFrames : 1024);
        device->start();
        running.store(true);
        if (monitorOn) tryMonitorLocked();
    }

    // The monitor opened on the format in force; its queue emptied first, while nothing reads it.
    void openMonitorLocked() {
        monitorQueue.drop(monitorQueue.size());
        monitorSlack.store(static_cast<std::size_t>(std::max(format.periodFrames, 0)));
        monitorGone.store(false);
        monitorStream = device->openDefaultPlayback(format.sampleRateHz, format.periodFrames, *this);
        monitorFeeding.store(true);
    }

    // Where the voice must go on without it: a monitor that cannot open now is tried again by
    // maintain().
    void tryMonitorLocked() {
        try {
            openMonitorLocked();
        } catch (const std::exception&) {
            monitorGone.store(true);
        }
    }

    void closeMonitorLocked() {
        monitorFeeding.store(false);
        monitorStream.reset();
    }

    // audio thread
    void duplex(const float* in, float* out, std::size_t frames) override {
        // A callback more than two and a half periods after the one before: a period was played
        // or captured without us.
        const std::int64_t now = steadyNs();
        const std::int64_t last = lastCallbackNs.exchange(now, std::memory_order_relaxed);
        const std::int64_t period = periodNs.load(std::memory_order_relaxed);
        if (last != 0 && period > 0 && (now - last) * 2 > period * 5) xrunCount.fetch_add(1, std::memory_order_relaxed);
        const float* inputs[1] = {in};
        float* outputs[1] = {out};
        chain.process(inputs, outputs, frames);
        if (monitorFeeding.load(std::memory_order_relaxed)) feedMonitor(out, frames);
    }

    // audio thread
    void feedMonitor(const float* voice, std::size_t frames) {
        const float gain = monitorGain.load(std::memory_order_relaxed);
        for (std::size_t done = 0; done < frames;) {
            const std::size_t n = std::min(frames - done, monitorChunkFrames);
            for (std::size_t i = 0; i < n; ++i) monitorScratch[i] = voice[done + i] * gain;
            monitorQueue.push(monitorScratch.data(), n);
            done += n;
        }
    }

    // the monitor's real-time thread: at most about one period late, silence when nothing came.
    void play(float* out, std::size_t frames) override {
        monitorQueue.popBounded(out, frames, monitorSlack.load(std::memory_order_relaxed));
    }

    void lost() override { gone.store(true); }
    void playbackLost() override { monitorGone.store(true); }

    LiveChain& chain;
    std::unique_ptr<AudioDevice> device;
    BackendOptions options;   // the input as chosen last
    mutable std::mutex lock;  // the control side only
    DuplexFormat format;
    bool open = false;
    std::atomic<bool> running{false};
    std::atomic<bool> gone{false};
    std::atomic<double> reportedMs{0.0};
    std::atomic<std::int64_t> periodNs{0};
    std::atomic<std::int64_t> lastCallbackNs{0};
    std::atomic<std::uint64_t> xrunCount{0};
    bool monitorOn = false;  // under `lock`, as the two below
    float monitorGainDb = 0.0f;
    std::unique_ptr<PlaybackStream> monitorStream;  // before `device` goes
    std::atomic<bool> monitorFeeding{false};
    std::atomic<bool> monitorGone{false};
    std::atomic<float> monitorGain{1.0f};
    std::atomic<std::size_t> monitorSlack{0};  // the duplex period: the most one callback adds
    std::vector<float> monitorScratch;         // audio thread only
    FrameQueue monitorQueue{4 * monitorChunkFrames};
};

}  // namespace

std::unique_ptr<AudioBackend> makeDeviceBackend(LiveChain& chain, std::unique_ptr<AudioDevice> device,
                                                const BackendOptions& options) {
    return std::make_unique<DeviceBackend>(chain, std::move(device), options);
}

}  // namespace control
