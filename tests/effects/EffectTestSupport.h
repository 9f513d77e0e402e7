// Shared pieces of the effect tests: the engine fixture, a runner that drives one block of the
// effect stage the way the pipeline does, test signals and a frequency measurement.
#pragma once

#include <EffectTable.h>
#include <EngineFixture.h>
#include <MinimalAPO.h>
#include <ShifterSetup.h>
#include <ZeroCrossings.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <numbers>
#include <string>
#include <vector>

#include <stdlib.h>

namespace fxtest {

constexpr UINT32 blockFrames = 480;
constexpr UINT32 rateHz = 48000;
constexpr float untouched = 7.25f;  // prefilled output: any other value means "written"

inline UINT8 idOf(wire::EffectId id) { return static_cast<UINT8>(id); }

using testsupport::EnginePtr;
using testsupport::makeEngine;

struct BlockResult {
    bool produced = false;
    UINT32 producedFrames = 0;
    UINT32 inputFrames = 0;  // the input record's count afterwards (the chain rewrites it)
};

// Runs the effect stage over one block as APOProcess runs it. `work` is the input
// buffer (the chain writes into it) and `out` the output buffer; they may be the same vector.
inline BlockResult runStage(MinimalAPO& engine, UINT8 id, std::vector<float>& work, std::vector<float>& out,
                            UINT32 frames) {
    APO_CONNECTION_PROPERTY inRecord{};
    APO_CONNECTION_PROPERTY outRecord{};
    inRecord.pBuffer = reinterpret_cast<UINT_PTR>(work.data());
    inRecord.u32ValidFrameCount = frames;
    inRecord.u32BufferFlags = BUFFER_VALID;
    outRecord.pBuffer = reinterpret_cast<UINT_PTR>(out.data());
    BlockState block;
    block.inputConnection = &inRecord;
    block.outputConnection = &outRecord;
    block.input = work.data();
    block.output = out.data();
    block.frames = frames;
    engine.applyEffect(0, id, block);
    return {block.produced, block.producedFrames, inRecord.u32ValidFrameCount};
}

// Convenience for one block from a source signal: copies the source into a fresh input buffer
// and prefills the output with `untouched`.
struct Block {
    std::vector<float> in;
    std::vector<float> out;
    BlockResult result;
};

inline Block runBlock(MinimalAPO& engine, UINT8 id, const float* source, UINT32 frames, UINT32 channels = 1) {
    Block b;
    b.in.assign(source, source + std::size_t{frames} * channels);
    b.out.assign(std::size_t{frames} * channels, untouched);
    b.result = runStage(engine, id, b.in, b.out, frames);
    return b;
}

inline std::vector<float> sine(double frequencyHz, std::size_t frames, double amplitude = 0.5,
                               double sampleRateHz = rateHz) {
    std::vector<float> s(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        s[i] = static_cast<float>(
            amplitude * std::sin(2.0 * std::numbers::pi * frequencyHz * static_cast<double>(i) / sampleRateHz));
    }
    return s;
}

// Feeds `source` block by block through effect `id` and returns the produced frames joined up.
inline std::vector<float> render(MinimalAPO& engine, UINT8 id, const std::vector<float>& source,
                                 UINT32 frames = blockFrames) {
    std::vector<float> produced;
    for (std::size_t start = 0; start + frames <= source.size(); start += frames) {
        Block b = runBlock(engine, id, source.data() + start, frames);
        if (b.result.produced) produced.insert(produced.end(), b.out.begin(), b.out.begin() + b.result.producedFrames);
    }
    return produced;
}

// Fundamental by upward zero crossings over samples [from, to).
inline double measureFrequency(const std::vector<float>& s, std::size_t from, std::size_t to,
                               double sampleRateHz = rateHz) {
    return testsupport::zeroCrossingHz(s, from, to, sampleRateHz);
}

}  // namespace fxtest
