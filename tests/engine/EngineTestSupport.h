// Shared helpers of the engine tests: the engine fixture, one block through APOProcess, and
// signal measurements.
#pragma once

#include <EngineFixture.h>
#include <MinimalAPO.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace enginetest {

inline constexpr float untouched = -7.0f;  // prefill of output buffers: "not written"

using testsupport::EnginePtr;
using testsupport::makeEngine;

struct BlockResult {
    std::vector<float> out;
    std::vector<float> in;  // the input buffer after the call (working storage)
    APO_CONNECTION_PROPERTY outRecord{};
};

// One block of interleaved samples through APOProcess with separate input and output buffers.
inline BlockResult runBlock(MinimalAPO& engine, std::vector<float> in, UINT32 frames,
                            APO_BUFFER_FLAGS flags = BUFFER_VALID) {
    BlockResult r;
    r.in = std::move(in);
    r.out.assign(r.in.size(), untouched);
    APO_CONNECTION_PROPERTY inRecord{reinterpret_cast<UINT_PTR>(r.in.data()), frames, flags, 0};
    r.outRecord = {reinterpret_cast<UINT_PTR>(r.out.data()), 12345, BUFFER_INVALID, 0};
    APO_CONNECTION_PROPERTY* ins[] = {&inRecord};
    APO_CONNECTION_PROPERTY* outs[] = {&r.outRecord};
    engine.APOProcess(1, ins, 1, outs);
    return r;
}

// The same with one buffer as input and output, as hosts that process in place do.
inline std::vector<float> runBlockInPlace(MinimalAPO& engine, std::vector<float> buffer, UINT32 frames) {
    APO_CONNECTION_PROPERTY inRecord{reinterpret_cast<UINT_PTR>(buffer.data()), frames, BUFFER_VALID, 0};
    APO_CONNECTION_PROPERTY outRecord{reinterpret_cast<UINT_PTR>(buffer.data()), 0, BUFFER_INVALID, 0};
    APO_CONNECTION_PROPERTY* ins[] = {&inRecord};
    APO_CONNECTION_PROPERTY* outs[] = {&outRecord};
    engine.APOProcess(1, ins, 1, outs);
    return buffer;
}

inline std::vector<float> constantBlock(std::size_t samples, float value) { return std::vector<float>(samples, value); }

// Deterministic noise in [-amplitude, amplitude].
inline std::vector<float> noiseBlock(std::size_t samples, float amplitude, std::uint32_t seed = 1) {
    std::vector<float> v(samples);
    for (auto& x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = amplitude * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
    }
    return v;
}

inline std::vector<float> sineWave(double frequencyHz, double rateHz, std::size_t samples, double amplitude) {
    std::vector<float> v(samples);
    for (std::size_t i = 0; i < samples; ++i)
        v[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * frequencyHz * static_cast<double>(i) / rateHz));
    return v;
}

inline double rms(const float* x, std::size_t n) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
    return std::sqrt(sum / static_cast<double>(n));
}

}  // namespace enginetest
