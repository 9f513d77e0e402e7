// Shared pieces of the noise suppression tests: the engine fixture, bare denoiser
// states to compare the stage with, host blocks fenced by guard samples, and test signals.
#pragma once

#include <EngineFixture.h>
#include <MinimalAPO.h>

#include <rnnoise.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <numbers>
#include <random>
#include <vector>

namespace nstest {

constexpr int frameFrames = 480;
constexpr int capacitySamples = 4800;
constexpr int sampleRateHz = 48000;

using testsupport::EnginePtr;
using testsupport::makeEngine;

inline float toPcm(float sample) { return std::clamp(sample * 32768.0f, -32768.0f, 32767.0f); }

// Bare denoiser states, one per channel, fed whole frames in the 16-bit range.
class ReferenceDenoiser {
public:
    explicit ReferenceDenoiser(int channelCount) : channels(channelCount) {
        for (int c = 0; c < channels; ++c) {
            states.push_back(rnnoise_create(nullptr));
        }
    }
    ~ReferenceDenoiser() {
        for (DenoiseState* state : states) {
            rnnoise_destroy(state);
        }
    }
    ReferenceDenoiser(const ReferenceDenoiser&) = delete;
    ReferenceDenoiser& operator=(const ReferenceDenoiser&) = delete;

    // Host-range interleaved samples in; every frame they complete is denoised onto output().
    void push(const float* samples, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            pending.push_back(toPcm(samples[i]));
        }
        const std::size_t frameSamples = static_cast<std::size_t>(frameFrames * channels);
        std::size_t done = 0;
        while (pending.size() - done >= frameSamples) {
            std::vector<float> out(frameSamples);
            processPcmFrame(pending.data() + done, out.data());
            for (float v : out) {
                denoised.push_back(v * (1.0f / 32768.0f));
            }
            done += frameSamples;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(done));
    }

    // One interleaved frame already in the 16-bit range, no scaling either way.
    void processPcmFrame(const float* in, float* out) {
        for (int c = 0; c < channels; ++c) {
            float channel[frameFrames];
            for (int i = 0; i < frameFrames; ++i) {
                channel[i] = in[i * channels + c];
            }
            rnnoise_process_frame(states[static_cast<std::size_t>(c)], channel, channel);
            for (int i = 0; i < frameFrames; ++i) {
                out[i * channels + c] = channel[i];
            }
        }
    }

    const std::vector<float>& output() const { return denoised; }

private:
    int channels;
    std::vector<DenoiseState*> states;
    std::vector<float> pending;
    std::vector<float> denoised;
};

// A host block with guard samples on both sides, to catch writes outside the block.
class GuardedBlock {
public:
    static constexpr std::size_t guardSamples = 64;
    static constexpr float guardValue = -12345.5f;

    explicit GuardedBlock(std::size_t samples) : count(samples), storage(samples + 2 * guardSamples, guardValue) {}

    float* data() { return storage.data() + guardSamples; }
    std::size_t size() const { return count; }
    void assign(const float* samples) { std::copy(samples, samples + count, data()); }

    bool guardsIntact() const {
        for (std::size_t i = 0; i < guardSamples; ++i) {
            if (storage[i] != guardValue || storage[guardSamples + count + i] != guardValue) {
                return false;
            }
        }
        return true;
    }

private:
    std::size_t count;
    std::vector<float> storage;
};

// The engine's bytes apart from the stage's two arrays and two counts: the stage may change
// nothing else in the object.
class EngineOutsideStage {
public:
    explicit EngineOutsideStage(const MinimalAPO& engine) : bytes(sizeof(MinimalAPO)) {
        const auto* base = reinterpret_cast<const unsigned char*>(&engine);
        addRange(base, &engine.nsInputBuffer, sizeof(engine.nsInputBuffer));
        addRange(base, &engine.nsInputCount, sizeof(engine.nsInputCount));
        addRange(base, &engine.nsOutputBuffer, sizeof(engine.nsOutputBuffer));
        addRange(base, &engine.nsOutputCount, sizeof(engine.nsOutputCount));
        std::memcpy(bytes.data(), base, bytes.size());
    }

    // Offset of the first changed byte outside the stage's fields, or -1.
    long firstChange(const MinimalAPO& engine) const {
        const auto* base = reinterpret_cast<const unsigned char*>(&engine);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (base[i] != bytes[i] && !insideStage(i)) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }

private:
    struct Range {
        std::size_t begin;
        std::size_t end;
    };

    void addRange(const unsigned char* base, const void* field, std::size_t size) {
        const auto begin = static_cast<std::size_t>(static_cast<const unsigned char*>(field) - base);
        ranges.push_back({begin, begin + size});
    }

    bool insideStage(std::size_t offset) const {
        return std::any_of(ranges.begin(), ranges.end(),
                           [offset](const Range& r) { return offset >= r.begin && offset < r.end; });
    }

    std::vector<unsigned char> bytes;
    std::vector<Range> ranges;
};

inline std::vector<float> whiteNoise(std::size_t samples, double rms, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, static_cast<float>(rms));
    std::vector<float> out(samples);
    for (float& v : out) {
        v = dist(rng);
    }
    return out;
}

// A crude voiced sound: a pulse train with a wandering pitch through three vowel formants,
// cut into 250 ms syllables with 100 ms gaps, scaled to the given RMS.
inline std::vector<float> voicedSyllables(std::size_t samples, double rms) {
    struct Resonator {
        double a1, a2, gain, y1 = 0.0, y2 = 0.0;
        Resonator(double freqHz, double bandwidthHz) {
            const double r = std::exp(-std::numbers::pi * bandwidthHz / sampleRateHz);
            a1 = 2.0 * r * std::cos(2.0 * std::numbers::pi * freqHz / sampleRateHz);
            a2 = -r * r;
            gain = 1.0 - r;
        }
        double step(double x) {
            const double y = gain * x + a1 * y1 + a2 * y2;
            y2 = y1;
            y1 = y;
            return y;
        }
    };
    Resonator f1(700.0, 90.0), f2(1200.0, 110.0), f3(2600.0, 160.0);
    std::vector<double> raw(samples);
    double cycles = 0.0;
    double energy = 0.0;
    for (std::size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / sampleRateHz;
        const double pitchHz = 140.0 + 30.0 * std::sin(2.0 * std::numbers::pi * 1.3 * t);
        const double before = cycles;
        cycles += pitchHz / sampleRateHz;
        const double pulse = std::floor(cycles) != std::floor(before) ? 1.0 : 0.0;
        const double inSyllable = std::fmod(t, 0.35);
        const double envelope = inSyllable < 0.25 ? std::sqrt(std::sin(std::numbers::pi * inSyllable / 0.25)) : 0.0;
        raw[i] = envelope * (f1.step(pulse) + 0.6 * f2.step(pulse) + 0.3 * f3.step(pulse));
        energy += raw[i] * raw[i];
    }
    const double scale = rms / std::sqrt(energy / static_cast<double>(samples));
    std::vector<float> out(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        out[i] = static_cast<float>(raw[i] * scale);
    }
    return out;
}

inline double energyOf(const float* samples, std::size_t count) {
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        sum += static_cast<double>(samples[i]) * samples[i];
    }
    return sum;
}

}  // namespace nstest
