/*
 * Turns whole interleaved signals into another sample rate or into a single channel, holding no
 * state between calls. Input is read as frames, one sample per channel, so channels must be at
 * least 1 and the length a multiple of it. The ratio check needs only the two rates, so a caller
 * can run it before there is any audio.
 */
#include "sound/Resample.h"

#include <samplerate.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace control {

// The output buffer is sized by estimate and then cut to what the converter produced: 1000 frames
// from 48000 to 24000 Hz get room for 500 + 16, and output_frames_gen decides the final length.
std::vector<float> resample(const std::vector<float>& in, int channels, int fromHz, int toHz) {
    if (fromHz == toHz || in.empty()) return in;
    const double ratio = static_cast<double>(toHz) / fromHz;
    const auto inFrames = static_cast<long>(in.size() / static_cast<std::size_t>(channels));
    const auto outFrames = static_cast<long>(std::ceil(static_cast<double>(inFrames) * ratio)) + 16;
    std::vector<float> out(static_cast<std::size_t>(outFrames) * static_cast<std::size_t>(channels));
    SRC_DATA data{};
    data.data_in = in.data();
    data.data_out = out.data();
    data.input_frames = inFrames;
    data.output_frames = outFrames;
    data.src_ratio = ratio;
    const int rc = src_simple(&data, SRC_SINC_BEST_QUALITY, channels);
    if (rc != 0) throw std::runtime_error(std::string("resampling failed: ") + src_strerror(rc));
    out.resize(static_cast<std::size_t>(data.output_frames_gen) * static_cast<std::size_t>(channels));
    return out;
}

void checkResampleRatio(int fromHz, int toHz, const std::string& what) {
    if (fromHz == toHz) return;
    // Zero and negative rates are sorted out first, so the division never sees a zero fromHz.
    if (fromHz <= 0 || toHz <= 0 || src_is_valid_ratio(static_cast<double>(toHz) / fromHz) == 0) {
        throw std::runtime_error("cannot resample " + what + " from " + std::to_string(fromHz) + " Hz to " +
                                 std::to_string(toHz) + " Hz: the converter takes ratios from 1/256 to 256");
    }
}

std::vector<float> mixToMono(const std::vector<float>& in, int channels) {
    if (channels == 1) return in;
    const std::size_t frames = in.size() / static_cast<std::size_t>(channels);
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c)
            sum += in[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
        out[i] = sum / static_cast<float>(channels);
    }
    return out;
}

}  // namespace control
