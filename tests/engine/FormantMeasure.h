// The envelope figure of the formant work, for its tests and its bench: a spoken sentence (the
// fixed file beside this one) and synthetic voiced speech (a glottal pulse train through fixed
// formant resonators), which frames are voiced, their pitch, the mean LPC envelope of the
// voiced frames, and how far one mean envelope lies from another: the mean absolute difference
// in dB over 150-5000 Hz (levels aligned first, so a gain is no distance) and the shift along
// log frequency that maps one onto the other best.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

namespace formants {

struct Resonance {
    double hz;
    double bandwidthHz;
};

// An open vowel of a low voice.
inline constexpr Resonance vowelA[] = {{730.0, 90.0}, {1090.0, 110.0}, {2440.0, 170.0}, {3400.0, 250.0}};

// Voiced speech at `f0Hz` with a slow 5 % vibrato, so harmonics sweep through the formants as
// in speech; the pulses are smoothed to a glottal slope (two one-pole low-passes).
inline std::vector<float> syntheticSpeech(double rateHz, double seconds, double f0Hz = 120.0, double amplitude = 0.3) {
    const auto frames = static_cast<std::size_t>(seconds * rateHz);
    std::vector<double> x(frames, 0.0);
    double phase = 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rateHz;
        const double f = f0Hz * (1.0 + 0.05 * std::sin(2.0 * std::numbers::pi * 0.7 * t));
        phase += f / rateHz;
        if (phase >= 1.0) {
            phase -= 1.0;
            x[i] = 1.0;
        }
    }
    const double pole = std::exp(-2.0 * std::numbers::pi * 150.0 / rateHz);
    for (int pass = 0; pass < 2; ++pass) {
        double y = 0.0;
        for (double& v : x) v = y = (1.0 - pole) * v + pole * y;
    }
    for (const Resonance& r : vowelA) {
        const double radius = std::exp(-std::numbers::pi * r.bandwidthHz / rateHz);
        const double a1 = 2.0 * radius * std::cos(2.0 * std::numbers::pi * r.hz / rateHz);
        const double a2 = -radius * radius;
        const double gain = 1.0 - a1 - a2;  // unit gain at 0 Hz
        double y1 = 0.0, y2 = 0.0;
        for (double& v : x) {
            const double y = gain * v + a1 * y1 + a2 * y2;
            y2 = y1;
            y1 = y;
            v = y;
        }
    }
    double peak = 0.0;
    for (double v : x) peak = std::max(peak, std::fabs(v));
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) out[i] = static_cast<float>(amplitude * x[i] / peak);
    return out;
}

// The samples of a mono 16-bit PCM WAV file and its rate; empty when it is not one.
struct Sound {
    std::vector<float> samples;
    double rateHz = 0.0;
};

inline Sound readMonoWav(const std::string& path) {
    Sound sound;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return sound;
    std::vector<unsigned char> bytes;
    unsigned char chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                                          static_cast<std::uint32_t>(bytes[at + 3]) << 24);
    };
    auto u16 = [&](std::size_t at) { return static_cast<unsigned>(bytes[at] | bytes[at + 1] << 8); };
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(&bytes[8], "WAVE", 4) != 0)
        return sound;
    bool pcm16Mono = false;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::size_t size = u32(at + 4);
        const std::size_t body = at + 8;
        if (size > bytes.size() - body) break;
        if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && size >= 16) {
            pcm16Mono = u16(body) == 1 && u16(body + 2) == 1 && u16(body + 14) == 16;
            sound.rateHz = u32(body + 4);
        } else if (std::memcmp(&bytes[at], "data", 4) == 0 && pcm16Mono) {
            for (std::size_t i = 0; i + 1 < size; i += 2) {
                sound.samples.push_back(static_cast<float>(static_cast<std::int16_t>(u16(body + i))) / 32768.0f);
            }
            return sound;
        }
        at = body + size + (size & 1);
    }
    return Sound{};
}

// The spoken sentence at 48 kHz (tests/engine/speech/make-sentence remakes it).
inline Sound spokenSentence() { return readMonoWav(VELOTHRIX_SPEECH_FIXTURE); }

// Voicing and pitch of speech, frame by frame: 40 ms frames (two periods of the lowest voice
// measured) every 10 ms. A frame is voiced when it is within 30 dB of the loudest and its
// normalised autocorrelation reaches 0.6 at a lag of a 60-500 Hz period; its pitch is the
// shortest such lag within 10 % of the best peak (so not an octave below), refined by a
// parabola through the peak.
struct VoicedFrame {
    std::size_t start;  // sample
    double pitchHz;
};

inline std::vector<VoicedFrame> voicedFrames(const std::vector<float>& x, double rateHz) {
    const auto length = static_cast<std::size_t>(0.04 * rateHz);
    const auto step = static_cast<std::size_t>(0.01 * rateHz);
    const auto shortest = static_cast<std::size_t>(rateHz / 500.0);
    const auto longest = static_cast<std::size_t>(rateHz / 60.0);
    std::vector<double> energies;
    for (std::size_t start = 0; start + length <= x.size(); start += step) {
        double e = 0.0;
        for (std::size_t n = 0; n < length; ++n) e += double{x[start + n]} * x[start + n];
        energies.push_back(e);
    }
    std::vector<VoicedFrame> voiced;
    if (energies.empty()) return voiced;
    const double loudest = *std::max_element(energies.begin(), energies.end());
    std::vector<double> r(longest + 2);
    for (std::size_t f = 0; f < energies.size(); ++f) {
        if (!(energies[f] > loudest * 1e-3)) continue;
        const float* frame = x.data() + f * step;
        const std::size_t span = length - longest - 1;  // products per lag, the same for every lag
        double e0 = 0.0;
        for (std::size_t n = 0; n < span; ++n) e0 += double{frame[n]} * frame[n];
        double best = 0.0;
        for (std::size_t lag = shortest - 1; lag <= longest + 1; ++lag) {
            double c = 0.0, e1 = 0.0;
            for (std::size_t n = 0; n < span; ++n) {
                c += double{frame[n]} * frame[n + lag];
                e1 += double{frame[n + lag]} * frame[n + lag];
            }
            r[lag] = e0 > 0.0 && e1 > 0.0 ? c / std::sqrt(e0 * e1) : 0.0;
            if (lag >= shortest && lag <= longest) best = std::max(best, r[lag]);
        }
        if (best < 0.6) continue;
        for (std::size_t lag = shortest; lag <= longest; ++lag) {
            if (r[lag] >= 0.9 * best && r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1]) {
                const double curve = r[lag - 1] - 2.0 * r[lag] + r[lag + 1];
                const double offset = curve < 0.0 ? 0.5 * (r[lag - 1] - r[lag + 1]) / curve : 0.0;
                voiced.push_back({f * step, rateHz / (static_cast<double>(lag) + offset)});
                break;
            }
        }
    }
    return voiced;
}

// The median pitch of the voiced frames; 0 when there are none.
inline double medianPitchHz(const std::vector<float>& x, double rateHz) {
    std::vector<double> pitches;
    for (const VoicedFrame& v : voicedFrames(x, rateHz)) pitches.push_back(v.pitchHz);
    if (pitches.empty()) return 0.0;
    std::nth_element(pitches.begin(), pitches.begin() + static_cast<std::ptrdiff_t>(pitches.size() / 2), pitches.end());
    return pitches[pitches.size() / 2];
}

// The grid the envelopes are compared on: log-spaced, wide enough for a shift of an octave.
struct Grid {
    static constexpr double lowHz = 75.0;
    static constexpr double highHz = 10000.0;
    static constexpr int points = 1024;
    static double hz(int i) { return lowHz * std::pow(highHz / lowHz, static_cast<double>(i) / (points - 1)); }
    static double index(double hz) { return (points - 1) * std::log(hz / lowHz) / std::log(highHz / lowHz); }
};

// The LPC envelope (dB on the grid) of the 20 ms Hamming frame from `signal` on, order 2 + rate / 2000.
inline std::vector<double> lpcEnvelope(const float* signal, double rateHz) {
    const auto length = static_cast<std::size_t>(0.02 * rateHz);
    const int order = 2 + static_cast<int>(rateHz / 2000.0);
    std::vector<double> frame(length), r(order + 1), a(order + 1, 0.0), previous(order + 1);
    for (std::size_t n = 0; n < length; ++n) {
        const double w =
            0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / static_cast<double>(length - 1));
        frame[n] = w * signal[n];
    }
    for (int k = 0; k <= order; ++k) {
        double sum = 0.0;
        for (std::size_t n = static_cast<std::size_t>(k); n < length; ++n) sum += frame[n] * frame[n - k];
        r[k] = sum;
    }
    r[0] = r[0] * (1.0 + 1e-9) + 1e-30;
    // Levinson-Durbin.
    a[0] = 1.0;
    double error = r[0];
    for (int i = 1; i <= order; ++i) {
        double acc = r[i];
        for (int j = 1; j < i; ++j) acc += a[j] * r[i - j];
        const double k = -acc / error;
        previous = a;
        for (int j = 1; j < i; ++j) a[j] = previous[j] + k * previous[i - j];
        a[i] = k;
        error *= 1.0 - k * k;
    }
    std::vector<double> envelope(Grid::points);
    for (int g = 0; g < Grid::points; ++g) {
        const double w = 2.0 * std::numbers::pi * Grid::hz(g) / rateHz;
        double re = 0.0, im = 0.0;
        for (int j = 0; j <= order; ++j) {
            re += a[j] * std::cos(w * j);
            im -= a[j] * std::sin(w * j);
        }
        envelope[g] = 10.0 * std::log10(error / (re * re + im * im));
    }
    return envelope;
}

// The mean of the LPC envelopes of the voiced frames from `skipSeconds` on, each the 20 ms in the
// middle of a voiced 40 ms frame.
inline std::vector<double> meanLpcEnvelope(const std::vector<float>& signal, double rateHz, double skipSeconds = 0.2) {
    std::vector<double> mean(Grid::points, 0.0);
    int used = 0;
    for (const VoicedFrame& v : voicedFrames(signal, rateHz)) {
        if (static_cast<double>(v.start) < skipSeconds * rateHz) continue;
        const std::vector<double> envelope =
            lpcEnvelope(signal.data() + v.start + static_cast<std::size_t>(0.01 * rateHz), rateHz);
        for (int g = 0; g < Grid::points; ++g) mean[g] += envelope[g];
        ++used;
    }
    if (used > 0)
        for (double& v : mean) v /= used;
    return mean;
}

inline double at(const std::vector<double>& envelope, double hz) {
    const double x = std::clamp(Grid::index(hz), 0.0, Grid::points - 1.0);
    const auto i = std::min(static_cast<int>(x), Grid::points - 2);
    return envelope[i] + (x - i) * (envelope[i + 1] - envelope[i]);
}

// Mean |in(f) - out(f * 2^(semitones / 12))| in dB over 150-5000 Hz, the mean levels aligned.
inline double distanceDb(const std::vector<double>& in, const std::vector<double>& out, double semitones = 0.0) {
    constexpr int steps = 400;
    const double ratio = std::exp2(semitones / 12.0);
    std::vector<double> d(steps);
    double mean = 0.0;
    for (int s = 0; s < steps; ++s) {
        const double hz = 150.0 * std::pow(5000.0 / 150.0, static_cast<double>(s) / (steps - 1));
        d[s] = at(in, hz) - at(out, hz * ratio);
        mean += d[s];
    }
    mean /= steps;
    double sum = 0.0;
    for (double v : d) sum += std::fabs(v - mean);
    return sum / steps;
}

// The shift (semitones, positive: the output's envelope lies higher) that maps the input's
// envelope onto the output's best, searched over +-12 semitones in 0.05 steps.
inline double envelopeShiftSemitones(const std::vector<double>& in, const std::vector<double>& out) {
    double best = 0.0;
    double bestDistance = distanceDb(in, out, 0.0);
    for (int i = -240; i <= 240; ++i) {
        const double s = i * 0.05;
        const double d = distanceDb(in, out, s);
        if (d < bestDistance) {
            bestDistance = d;
            best = s;
        }
    }
    return best;
}

}  // namespace formants
