// The state of one APOProcess call that the pipeline stages share. It lives on the audio
// thread's stack for the duration of the call and is handed to every stage by reference.
#pragma once

#include <ApoTypes.h>

#include <cstddef>
#include <cstring>

struct BlockState {
    APO_CONNECTION_PROPERTY* inputConnection = nullptr;   // first input record
    APO_CONNECTION_PROPERTY* outputConnection = nullptr;  // first output record
    float* input = nullptr;                               // working storage: several stages write into it
    float* output = nullptr;                              // receives the result
    UINT32 frames = 0;          // the input record's frame count on entry; samples = frames x channels
    bool produced = false;      // set once the output buffer holds the block's result
    UINT32 producedFrames = 0;  // frames of valid result in the output buffer
    // Frames of processed audio the output buffer still holds though producedFrames no longer
    // counts them: a produced block the audio exchange reports as 0 frames while it waits for
    // replacement audio.
    UINT32 heldFrames = 0;
    std::size_t drySamples = 0;  // samples kept for the dry blend, 0 when it is off
    bool injectEarly = false;    // injected audio is mixed before the effect, not after it
};

// Copies samples between the two buffers, which may be one and the same (in-place hosts).
inline void copySamples(float* to, const float* from, std::size_t samples) {
    if (to != from && samples > 0) std::memmove(to, from, samples * sizeof(float));
}
