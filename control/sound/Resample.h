// Sample-rate conversion of whole signals through libsamplerate (best sinc converter: the
// control application resamples offline, never on an audio thread).
#pragma once

#include <string>
#include <vector>

namespace control {

// Interleaved in, interleaved out; returns the input unchanged when the rates match.
std::vector<float> resample(const std::vector<float>& interleaved, int channels, int fromHz, int toHz);

// Throws std::runtime_error naming `what` when the converter cannot go from one rate to the
// other (it takes ratios from 1/256 to 256).
void checkResampleRatio(int fromHz, int toHz, const std::string& what);

// The average of the channels, one sample per frame.
std::vector<float> mixToMono(const std::vector<float>& interleaved, int channels);

}  // namespace control
