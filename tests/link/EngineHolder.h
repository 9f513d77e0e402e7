// An engine record in zero-filled storage, as the plug-in makes it, for tests that drive the
// link against a real MinimalAPO.
#pragma once

#include <MinimalAPO.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace linktest {

struct EngineDeleter {
    void operator()(MinimalAPO* engine) const {
        engine->~MinimalAPO();
        std::free(engine);
    }
};
using EnginePtr = std::unique_ptr<MinimalAPO, EngineDeleter>;

inline EnginePtr makeEngine() {
    void* storage = std::calloc(1, sizeof(MinimalAPO));
    if (storage == nullptr) throw std::bad_alloc();
    return EnginePtr(new (storage) MinimalAPO());
}

// Runs one valid mono or interleaved block through APOProcess; answers the output record's
// frame count. input is used as working storage, as a host's buffer would be.
inline UINT32 processBlock(MinimalAPO& engine, std::vector<float>& input, std::vector<float>& output, UINT32 frames) {
    APO_CONNECTION_PROPERTY in{};
    APO_CONNECTION_PROPERTY out{};
    in.pBuffer = reinterpret_cast<UINT_PTR>(input.data());
    in.u32ValidFrameCount = frames;
    in.u32BufferFlags = BUFFER_VALID;
    out.pBuffer = reinterpret_cast<UINT_PTR>(output.data());
    APO_CONNECTION_PROPERTY* ins[] = {&in};
    APO_CONNECTION_PROPERTY* outs[] = {&out};
    engine.APOProcess(1, ins, 1, outs);
    return out.u32ValidFrameCount;
}

} // namespace linktest
