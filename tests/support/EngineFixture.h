// The engine for tests, benchmarks and fuzz targets: made by MinimalAPO::create, as the plug-in
// makes it, in a process whose control link looks for its pipes in a runtime folder of its own
// (removed when the process ends), so that it never meets a real control application.
#pragma once

#include <MinimalAPO.h>

#include "RuntimeDir.h"

#include <memory>
#include <vector>

namespace testsupport {

inline constexpr UINT32 fixtureRateHz = 48000;
inline constexpr UINT32 fixtureBlockFrames = 480;

// The process's runtime folder, made before main and removed after it. Tests that serve the
// pipes themselves point XDG_RUNTIME_DIR at a folder of their own on top of it.
inline const ScopedRuntimeDir processRuntimeDir;

using EnginePtr = std::unique_ptr<MinimalAPO>;

// An engine as the plug-in makes it, with its denoiser made as the first settings that switch
// noise suppression on make it, so that tests may switch it on by its field or call the stage.
inline EnginePtr makeEngine() {
    EnginePtr engine(MinimalAPO::create());
    engine->prepareDenoiser();
    return engine;
}

// An engine prepared for one format, as a host's resume prepares it.
inline EnginePtr makeEngine(UINT32 sampleRateHz, UINT32 channels = 1, UINT32 maxFrames = fixtureBlockFrames) {
    EnginePtr engine = makeEngine();
    engine->initFormat(sampleRateHz, channels, 32, maxFrames);
    return engine;
}

// One valid block through APOProcess with the given buffers (they may be the same one, as
// hosts that process in place give them); input is working storage, as a host's buffer is.
// Answers the output record.
inline APO_CONNECTION_PROPERTY processBlock(MinimalAPO& engine, float* input, float* output, UINT32 frames,
                                            APO_BUFFER_FLAGS flags = BUFFER_VALID) {
    APO_CONNECTION_PROPERTY in{};
    APO_CONNECTION_PROPERTY out{};
    in.pBuffer = reinterpret_cast<UINT_PTR>(input);
    in.u32ValidFrameCount = frames;
    in.u32BufferFlags = flags;
    out.pBuffer = reinterpret_cast<UINT_PTR>(output);
    APO_CONNECTION_PROPERTY* ins[] = {&in};
    APO_CONNECTION_PROPERTY* outs[] = {&out};
    engine.APOProcess(1, ins, 1, outs);
    return out;
}

}  // namespace testsupport
