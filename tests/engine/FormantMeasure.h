// The envelope figure of the formant work, for its tests and its bench: synthetic voiced speech
// (a glottal pulse train through fixed formant resonators), the mean LPC envelope of its voiced
// frames, and how far one mean envelope lies from another: the mean absolute difference in dB
// over 150-5000 Hz (levels aligned first, so a gain is no distance) and the shift along log
// frequency that maps one onto the other best.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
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

// The grid the envelopes are compared on: log-spaced, wide enough for a shift of an octave.
struct Grid {
    static constexpr double lowHz = 75.0;
    static constexpr double highHz = 10000.0;
    static constexpr int points = 1024;
    static double hz(int i) { return lowHz * std::pow(highHz / lowHz, static_cast<double>(i) / (points - 1)); }
    static double index(double hz) { return (points - 1) * std::log(hz / lowHz) / std::log(highHz / lowHz); }
};

// The mean of the LPC envelopes (dB) of the voiced frames from `skipSeconds` on: 20 ms
// Hamming frames every 10 ms, order 2 + rate / 2000, frames within 30 dB of the loudest.
inline std::vector<double> meanLpcEnvelope(const std::vector<float>& signal, double rateHz, double skipSeconds = 0.2) {
    const auto length = static_cast<std::size_t>(0.02 * rateHz);
    const auto step = length / 2;
    const int order = 2 + static_cast<int>(rateHz / 2000.0);
    std::vector<std::vector<double>> envelopes;
    std::vector<double> energies;
    std::vector<double> frame(length), r(order + 1), a(order + 1), previous(order + 1);
    for (auto start = static_cast<std::size_t>(skipSeconds * rateHz); start + length <= signal.size(); start += step) {
        double energy = 0.0;
        for (std::size_t n = 0; n < length; ++n) {
            const double w = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) /
                                                    static_cast<double>(length - 1));
            frame[n] = w * signal[start + n];
            energy += frame[n] * frame[n];
        }
        if (!(energy > 1e-12)) continue;
        for (int k = 0; k <= order; ++k) {
            double sum = 0.0;
            for (std::size_t n = static_cast<std::size_t>(k); n < length; ++n) sum += frame[n] * frame[n - k];
            r[k] = sum;
        }
        r[0] *= 1.0 + 1e-9;
        // Levinson-Durbin.
        std::fill(a.begin(), a.end(), 0.0);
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
        envelopes.push_back(std::move(envelope));
        energies.push_back(energy);
    }
    std::vector<double> mean(Grid::points, 0.0);
    if (envelopes.empty()) return mean;
    const double loudest = *std::max_element(energies.begin(), energies.end());
    int used = 0;
    for (std::size_t f = 0; f < envelopes.size(); ++f) {
        if (energies[f] < loudest * 1e-3) continue;
        for (int g = 0; g < Grid::points; ++g) mean[g] += envelopes[f][g];
        ++used;
    }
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
