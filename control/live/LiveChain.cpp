/*
 * Runs audio blocks through one plug-in instance per channel, metering input and output and timing
 * each processed block. The constructor opens the instances; configure() must then set rate and
 * block size before process() gives anything but silence. The control side and the audio thread
 * meet through two flags: ready lets blocks in, busy shows one is under way. Processed audio can
 * also be drained through a ring buffer, the tap, by another thread.
 */
#include "live/LiveChain.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "Plugin.h"

namespace control {

namespace {

// Elapsed time rather than wall-clock time, so setting the system clock cannot make a block look
// late.
std::int64_t monotonicNs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

void LevelMeter::setWindow(std::size_t samples) {
    // At least 1: add() counts before it compares, so a window of 0 would never match and nothing
    // would be published.
    windowSamples = std::max<std::size_t>(samples, 1);
    counted = 0;
    peak = 0.0f;
    sumSquares = 0.0;
}

// Windows run across calls: with a window of 2400 samples and blocks of 480, new levels appear on
// every fifth call. Until then read() returns those of the last full window.
void LevelMeter::add(const float* samples, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const float v = samples[i];
        peak = std::max(peak, std::fabs(v));
        sumSquares += static_cast<double>(v) * v;
        if (++counted == windowSamples) {
            publishedPeak.store(peak, std::memory_order_relaxed);
            publishedRms.store(static_cast<float>(std::sqrt(sumSquares / static_cast<double>(counted))),
                               std::memory_order_relaxed);
            counted = 0;
            peak = 0.0f;
            sumSquares = 0.0;
        }
    }
}

LiveLevels LevelMeter::read() const {
    return {publishedPeak.load(std::memory_order_relaxed), publishedRms.load(std::memory_order_relaxed)};
}

LiveChain::LiveChain(const std::string& pluginPath, int channels)
    : channelCount(channels), module(std::make_unique<host::Module>(pluginPath)) {
    for (int c = 0; c < channels; ++c) {
        plugins.push_back(std::make_unique<host::Plugin>(*module));
        plugins.back()->open();
    }
    scratch.resize(static_cast<std::size_t>(channels));
    tap.assign(96000, 0.0f);
}

void LiveChain::setTap(bool on) {
    // Off, the audio thread stops writing; what is left is dropped on the next start.
    if (on) tapTail.store(tapHead.load());
    tapping.store(on);
}

// Head and tail count samples without wrapping; only the index is reduced modulo the ring size.
// With tail 96000 and head 96100, 100 samples are ready, at indexes 0 to 99.
std::size_t LiveChain::readTap(float* samples, std::size_t max) {
    const std::size_t tail = tapTail.load(std::memory_order_relaxed);
    const std::size_t n = std::min(max, tapHead.load(std::memory_order_acquire) - tail);
    for (std::size_t i = 0; i < n; ++i) samples[i] = tap[(tail + i) % tap.size()];
    // Released after the copy, so process() cannot reuse these slots while they are still being
    // read.
    tapTail.store(tail + n, std::memory_order_release);
    return n;
}

LiveChain::~LiveChain() { close(); }

void LiveChain::quiesce() {
    // Cleared before the wait; the other way round, a block could slip in between and still use
    // the instances.
    ready.store(false);
    while (busy.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void LiveChain::configure(int sampleRateHz, int maxFrames) {
    if (sampleRateHz <= 0 || maxFrames <= 0) throw std::runtime_error("the audio server gave no usable format");
    quiesce();
    for (auto& p : plugins) p->suspend();
    blockFrames = static_cast<std::size_t>(maxFrames);
    for (auto& s : scratch) s.assign(blockFrames, 0.0f);
    // Instances resume one after the other, as a host with several tracks does.
    for (auto& p : plugins) {
        p->setSampleRate(static_cast<float>(sampleRateHz));
        p->setBlockSize(maxFrames);
        p->resume();
    }
    // A twentieth of a second over all channels: 48000 Hz and one channel give 2400 samples.
    const auto window = static_cast<std::size_t>(sampleRateHz / 20 * channelCount);
    inMeter.setWindow(window);
    outMeter.setWindow(window);
    rateHz.store(sampleRateHz, std::memory_order_relaxed);
    // Last, once instances, scratch buffers and meters agree on the new format.
    ready.store(true);
}

// May run twice, as the destructor calls it too; the second pass finds no instances. Ready stays
// false, so later blocks are silent.
void LiveChain::close() {
    quiesce();
    for (auto& p : plugins) p->close();
    plugins.clear();
}

// audio thread
void LiveChain::process(const float* const* inputs, float* const* outputs, std::size_t frames) {
    // Sequentially consistent with quiesce(): either it sees us busy, or we see it not ready.
    busy.store(true);
    if (!ready.load()) {
        for (int c = 0; c < channelCount; ++c) std::fill_n(outputs[c], frames, 0.0f);
        busy.store(false);
        return;
    }
    const std::int64_t start = monotonicNs();
    for (std::size_t c = 0; c < plugins.size(); ++c) {
        inMeter.add(inputs[c], frames);
        for (std::size_t at = 0; at < frames; at += blockFrames) {
            // The server may deliver more than the configured block: 2500 frames with blocks of
            // 1024 go through as 1024, 1024 and 452.
            const std::size_t n = std::min(blockFrames, frames - at);
            std::copy_n(inputs[c] + at, n, scratch[c].data());
            // Frames a pitch shifter has not produced yet are silence, not what the buffer held.
            std::fill_n(outputs[c] + at, n, 0.0f);
            float* in = scratch[c].data();
            float* out = outputs[c] + at;
            plugins[c]->processReplacing(&in, &out, static_cast<VstInt32>(n));
        }
        outMeter.add(outputs[c], frames);
    }
    if (tapping.load(std::memory_order_relaxed)) {
        const std::size_t head = tapHead.load(std::memory_order_relaxed);
        // A block that does not fit is dropped whole and counted, since the audio thread must not
        // wait for the reader.
        if (head + frames - tapTail.load(std::memory_order_acquire) > tap.size()) {
            tapDrops.fetch_add(1, std::memory_order_relaxed);
        } else {
            for (std::size_t i = 0; i < frames; ++i) tap[(head + i) % tap.size()] = outputs[0][i];
            tapHead.store(head + frames, std::memory_order_release);
        }
    }
    const std::int64_t took = monotonicNs() - start;
    periodCount.fetch_add(1, std::memory_order_relaxed);
    const int rate = rateHz.load(std::memory_order_relaxed);
    // Late means slower than real time, compared without division: 480 frames at 48000 Hz allow 10
    // ms.
    if (rate > 0 && took * rate > static_cast<std::int64_t>(frames) * 1000000000) {
        lateCount.fetch_add(1, std::memory_order_relaxed);
    }
    if (took > slowestNs.load(std::memory_order_relaxed)) slowestNs.store(took, std::memory_order_relaxed);
    busy.store(false);
}

}  // namespace control
