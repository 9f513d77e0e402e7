// Sample-rate conversion of whole signals through libsamplerate (best sinc converter: the
// control application resamples offline, never on an audio thread).
#pragma once

#include <vector>

namespace control {

// Interleaved in, interleaved out; returns the input unchanged when the rates match.
std::vector<float> resample(const std::vector<float>& interleaved, int channels, int fromHz, int toHz);

// The average of the channels, one sample per frame.
std::vector<float> mixToMono(const std::vector<float>& interleaved, int channels);

}  // namespace control
