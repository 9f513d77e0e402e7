// Sound files and the measures the control application's tests take of them, on every platform.
#pragma once

#include <sndfile.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ZeroCrossings.h"

namespace controltest {

namespace fs = std::filesystem;

// Makes, stores and measures test signals. Samples are interleaved floats in a Sound, which
// writeSound and readSound move to and from disk through libsndfile. The measuring functions take
// one plain vector, so a file with several channels goes through channel() first. Levels are
// relative to the signal's own peak when finding where sound starts and ends.
struct Sound {
    int rateHz = 0;
    int channels = 0;
    int format = 0;
    std::vector<float> samples;
    // Needs channels above 0, so it must not be called on a default Sound or on the one readSound
    // returns after a failure.
    std::size_t frames() const { return samples.size() / static_cast<std::size_t>(channels); }
    std::vector<float> channel(int c) const {
        std::vector<float> out(frames());
        // Frame i begins at i * channels: in stereo, channel 1 of frame 2 is sample 5.
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = samples[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
        return out;
    }
};

inline void writeSound(const fs::path& path, const Sound& s) {
    SF_INFO info{};
    info.samplerate = s.rateHz;
    info.channels = s.channels;
    // Format 0 means float WAV, which stores the samples without rounding them to integers.
    info.format = s.format != 0 ? s.format : (SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    SNDFILE* f = sf_open(path.string().c_str(), SFM_WRITE, &info);
    // Leaves only this function; the calling test goes on.
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    sf_writef_float(f, s.samples.data(), static_cast<sf_count_t>(s.frames()));
    sf_close(f);
}

inline Sound readSound(const fs::path& path) {
    // libsndfile wants the format field zero before it opens a file for reading.
    SF_INFO info{};
    SNDFILE* f = sf_open(path.string().c_str(), SFM_READ, &info);
    Sound s;
    if (f == nullptr) {
        // ASSERT macros need a void function, so the failure is recorded and an empty Sound
        // returned.
        ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
        return s;
    }
    s.rateHz = info.samplerate;
    s.channels = info.channels;
    s.format = info.format;
    s.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(f, s.samples.data(), info.frames);
    sf_close(f);
    return s;
}

inline std::vector<float> sine(double hz, double amplitude, double seconds, int rateHz = 48000) {
    std::vector<float> out(static_cast<std::size_t>(seconds * rateHz));
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rateHz));
    }
    return out;
}

inline Sound mono(std::vector<float> samples, int rateHz = 48000) { return Sound{rateHz, 1, 0, std::move(samples)}; }

// Frequency from the rising zero crossings of [from, to).
inline double frequencyHz(const std::vector<float>& x, std::size_t from, std::size_t to, int rateHz) {
    return testsupport::zeroCrossingHz(x, from, to, rateHz);
}

// The range must hold at least one sample, or the mean divides by zero.
inline double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

inline double peak(const std::vector<float>& x) {
    double p = 0.0;
    for (float v : x) p = std::max(p, static_cast<double>(std::fabs(v)));
    return p;
}

// The first frame whose level reaches a tenth of the signal's peak; -1 when silent.
inline long onsetFrame(const std::vector<float>& x) {
    const double p = peak(x);
    // Without this, silence would match at frame 0, since 0 >= 0.
    if (p == 0.0) return -1;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) >= 0.1 * p) return static_cast<long>(i);
    }
    return -1;
}

// The last frame whose level reaches a tenth of the signal's peak; -1 when silent.
inline long offsetFrame(const std::vector<float>& x) {
    const double p = peak(x);
    // Testing before decrementing visits size - 1 down to 0 and keeps the unsigned index from
    // wrapping on an empty vector.
    for (std::size_t i = x.size(); i-- > 0;) {
        if (std::fabs(x[i]) >= 0.1 * p && p > 0.0) return static_cast<long>(i);
    }
    return -1;
}

// A file that cannot be opened gives an empty string.
inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace controltest
