// The state of one APOProcess call that the pipeline stages share. It lives on the audio
// thread's stack for the duration of the call and is handed to every stage by reference.
#pragma once

#include <ApoTypes.h>

struct BlockState {
    APO_CONNECTION_PROPERTY* inputConnection = nullptr;   // first input record
    APO_CONNECTION_PROPERTY* outputConnection = nullptr;  // first output record
    float* input = nullptr;   // working storage: several stages write into it
    float* output = nullptr;  // receives the result
    UINT32 frames = 0;        // F: the input record's frame count on entry; samples = frames x channels
    bool produced = false;    // set once the output buffer holds the block's result
    UINT32 producedFrames = 0;  // P: frames of valid result in the output buffer
    // Frames of processed audio the output buffer still holds though P no longer counts them:
    // a produced block the audio exchange reports as 0 frames while it waits for replacement.
    UINT32 heldFrames = 0;
};
