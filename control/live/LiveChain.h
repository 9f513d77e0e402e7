// The plug-in as `velothrix live` runs it: one instance of the real module per channel, fed a
// server's periods on its real-time callback, with the levels and timing figures that
// `status` reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "serve/LiveFigures.h"

namespace host {
class Module;
class Plugin;
}  // namespace host

namespace control {

// Peak and RMS over windows of a fixed length, published whole at the end of each window.
class LevelMeter {
public:
    // host control thread, while no add() runs
    void setWindow(std::size_t samples);
    // audio thread
    void add(const float* samples, std::size_t count);
    // any thread
    LiveLevels read() const;

private:
    std::size_t windowSamples = 2400;
    std::size_t counted = 0;
    float peak = 0.0f;
    double sumSquares = 0.0;
    std::atomic<float> publishedPeak{0.0f};
    std::atomic<float> publishedRms{0.0f};
    static_assert(std::atomic<float>::is_always_lock_free);
};

class LiveChain {
public:
    LiveChain(const std::string& pluginPath, int channels);
    ~LiveChain();
    LiveChain(const LiveChain&) = delete;
    LiveChain& operator=(const LiveChain&) = delete;

    // host control thread: suspends every instance, gives it the rate and the largest period,
    // resumes it. A process() call meanwhile plays silence.
    void configure(int sampleRateHz, int maxFrames);
    // host control thread: closes every instance (they leave the control application).
    void close();

    // audio thread: one period. `inputs` are left untouched; `outputs` get every frame.
    // A period longer than the configured one is run in pieces.
    void process(const float* const* inputs, float* const* outputs, std::size_t frames);

    int channels() const { return channelCount; }
    int sampleRateHz() const { return rateHz.load(std::memory_order_relaxed); }

    // The first channel's output as it leaves, for `record`: switched on by the control side,
    // filled by the audio thread (what finds no room is dropped and counted), drained by one
    // control thread.
    void setTap(bool on);
    std::size_t readTap(float* samples, std::size_t max);
    std::uint64_t tapDropped() const { return tapDrops.load(std::memory_order_relaxed); }

    // any thread
    LiveLevels inputLevel() const { return inMeter.read(); }
    LiveLevels outputLevel() const { return outMeter.read(); }
    std::uint64_t periods() const { return periodCount.load(std::memory_order_relaxed); }
    std::uint64_t latePeriods() const { return lateCount.load(std::memory_order_relaxed); }
    double slowestPeriodMs() const { return static_cast<double>(slowestNs.load(std::memory_order_relaxed)) / 1e6; }

private:
    int channelCount;
    std::unique_ptr<host::Module> module;
    std::vector<std::unique_ptr<host::Plugin>> plugins;
    std::vector<std::vector<float>> scratch;  // the plug-in uses its input as working storage
    std::size_t blockFrames = 0;
    std::atomic<int> rateHz{0};
    LevelMeter inMeter, outMeter;
    std::atomic<std::uint64_t> periodCount{0};
    std::atomic<std::uint64_t> lateCount{0};
    std::atomic<std::int64_t> slowestNs{0};
    // Lets the control side take the instances away from the audio thread without the audio
    // thread ever waiting: it plays silence while `ready` is off.
    std::vector<float> tap;  // two seconds at 48 kHz
    std::atomic<std::size_t> tapHead{0};
    std::atomic<std::size_t> tapTail{0};
    std::atomic<bool> tapping{false};
    std::atomic<std::uint64_t> tapDrops{0};
    std::atomic<bool> ready{false};
    std::atomic<bool> busy{false};
    void quiesce();
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
};

}  // namespace control
