#include "FormantCorrector.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr double twoPi = 6.283185307179586;
// A hop of 8 ms: the frame (and the delay) is 16 ms at every rate.
constexpr UINT32 hopsPerSecond = 125;
constexpr UINT32 hopsPerFrame = 2;
constexpr UINT32 smallestHop = 4;
constexpr UINT32 smallestTransform = 32;
// The envelope keeps quefrencies below 1.7 ms, under the period of any speaking voice.
constexpr double lifterSeconds = 0.003;
// Bounds of the correction: a valley the warp turns into a formant is raised at most 40 dB
// (a voice whose spectrum falls off steeply above its formants needs that much to move them up).
constexpr float lowestLogGain = -4.6f;  // -40 dB
constexpr float highestLogGain = 4.6f;
// The envelope rides on the harmonics, not in the gaps between them: each bin first takes the
// largest power within this distance, which spans half the spacing of a voice's harmonics up to
// about 220 Hz. Below this share of the frame's mean power (-80 dB) nor below a floor near
// silence (relative to a full-scale frame) it sees nothing either, so that between the lines of
// a sparse spectrum (a tone) the log power does not plunge.
constexpr double peakReachHz = 110.0;
constexpr float meanPowerFloor = 1e-8f;
constexpr float silenceFloor = 1e-12f;

// Natural log of a positive normal float, within 3e-7 of libm's: the exponent, and the mantissa
// (taken into [0.707, 1.414) by moving the bits' origin to 0.707's) by the series of atanh, whose
// ratio there stays below 0.172. No branch, so the loops over bins run in vector registers.
inline float logPositive(float x) {
    constexpr std::uint32_t halfRootTwo = 0x3f3504f3u;
    const std::uint32_t moved = std::bit_cast<std::uint32_t>(x) - halfRootTwo;
    const int exponent = static_cast<int>(moved) >> 23;
    const float m = std::bit_cast<float>((moved & 0x007fffffu) + halfRootTwo);
    const float t = (m - 1.0f) / (m + 1.0f);
    const float t2 = t * t;
    const float series = t * (2.0f + t2 * (2.0f / 3 + t2 * (2.0f / 5 + t2 * (2.0f / 7 + t2 * (2.0f / 9)))));
    return static_cast<float>(exponent) * 0.69314718f + series;
}

// e^x for x within +-40, within 2e-7 relative of libm's: 2 to the nearest whole power by the
// exponent bits, the rest (at most half an octave) by its Taylor series.
inline float expBounded(float x) {
    const float octaves = x * 1.44269504f;
    const int whole = static_cast<int>(octaves + 64.5f) - 64;
    const float r = (octaves - static_cast<float>(whole)) * 0.69314718f;
    const float p =
        1.0f + r * (1.0f + r * (0.5f + r * (1.0f / 6 + r * (1.0f / 24 + r * (1.0f / 120 + r * (1.0f / 720))))));
    return p * std::bit_cast<float>(static_cast<std::uint32_t>(whole + 127) << 23);
}

UINT32 powerOfTwoAtLeast(UINT32 n) {
    UINT32 p = 1;
    while (p < n) p <<= 1;
    return p;
}

// In-place transform of `points` complex values (re/im pairs, points a power of two of at least
// 4), unscaled, forward or inverse. The first two radix-2 passes run as one pass without
// multiplications; each later pass reads its own twiddles in order (`twiddles`: the forward
// twiddles of the pass of half-length h from pair h - 1 on).
// `bitReverse` is the permutation of a transform `reverseStride` times as long.
template <bool inverse>
void complexTransform(float* data, UINT32 points, const UINT32* bitReverse, UINT32 reverseStride,
                      const float* twiddles) {
    for (UINT32 i = 0; i < points; ++i) {
        const UINT32 j = bitReverse[i * reverseStride];
        if (j > i) {
            std::swap(data[2 * i], data[2 * j]);
            std::swap(data[2 * i + 1], data[2 * j + 1]);
        }
    }
    for (UINT32 start = 0; start < points; start += 4) {
        float* a = data + 2 * start;
        const float b0r = a[0] + a[2], b0i = a[1] + a[3];
        const float b1r = a[0] - a[2], b1i = a[1] - a[3];
        const float b2r = a[4] + a[6], b2i = a[5] + a[7];
        const float b3r = a[4] - a[6], b3i = a[5] - a[7];
        // b3 times -i (forward) or +i (inverse).
        const float tr = inverse ? -b3i : b3i;
        const float ti = inverse ? b3r : -b3r;
        a[0] = b0r + b2r;
        a[1] = b0i + b2i;
        a[4] = b0r - b2r;
        a[5] = b0i - b2i;
        a[2] = b1r + tr;
        a[3] = b1i + ti;
        a[6] = b1r - tr;
        a[7] = b1i - ti;
    }
    for (UINT32 half = 4; half < points; half <<= 1) {
        const float* w = twiddles + 2 * (half - 1);
        for (UINT32 start = 0; start < points; start += 2 * half) {
            float* a = data + 2 * start;
            float* b = a + 2 * half;
            for (UINT32 j = 0; j < half; ++j) {
                const float wr = w[2 * j];
                const float wi = inverse ? -w[2 * j + 1] : w[2 * j + 1];
                const float br = b[2 * j], bi = b[2 * j + 1];
                const float tr = wr * br - wi * bi;
                const float ti = wr * bi + wi * br;
                b[2 * j] = a[2 * j] - tr;
                b[2 * j + 1] = a[2 * j + 1] - ti;
                a[2 * j] += tr;
                a[2 * j + 1] += ti;
            }
        }
    }
}

}  // namespace

void FormantCorrector::release() {
    std::free(storage);
    std::free(bitReverse);
    storage = nullptr;
    bitReverse = nullptr;
    frameLength = 0;
    hop = 0;
    fftSize = 0;
    channelCount = 0;
}

// host control thread
void FormantCorrector::prepare(UINT32 sampleRateHz, UINT32 channels) {
    release();
    hop = std::max(smallestHop, sampleRateHz / hopsPerSecond);
    frameLength = hopsPerFrame * hop;
    // The envelope's coarse transform runs on a quarter of fftSize in complex values, and the
    // complex transform takes at least 4.
    fftSize = std::max(smallestTransform, powerOfTwoAtLeast(frameLength));
    channelCount = channels;
    const UINT32 half = fftSize / 2;
    // The envelope's coarse transform needs the lifter below a quarter of fftSize.
    lifterLength = std::clamp(static_cast<UINT32>(std::lround(sampleRateHz * lifterSeconds)), UINT32{2}, half / 2);

    const std::size_t floats = std::size_t{frameLength} + 2u * channels * frameLength + std::size_t{channels} * hop +
                               std::size_t{channels} * (fftSize + 2) + 2u * (fftSize + 2) + 2u * (half + 1) +
                               4u * half + lifterLength;
    storage = static_cast<float*>(std::calloc(floats, sizeof(float)));
    bitReverse = static_cast<UINT32*>(std::calloc(half, sizeof(UINT32)));
    if (storage == nullptr || bitReverse == nullptr) {
        release();
        throw std::bad_alloc();
    }
    float* next = storage;
    auto take = [&next](std::size_t n) {
        float* p = next;
        next += n;
        return p;
    };
    window = take(frameLength);
    input = take(std::size_t{channels} * frameLength);
    sum = take(std::size_t{channels} * frameLength);
    ready = take(std::size_t{channels} * hop);
    spectra = take(std::size_t{channels} * (fftSize + 2));
    work = take(fftSize + 2);
    scratch = take(fftSize + 2);
    logPower = take(half + 1);
    gain = take(half + 1);
    cosTable = take(half);
    sinTable = take(half);
    passTwiddles = take(2u * half);
    lifter = take(lifterLength);

    for (UINT32 n = 0; n < frameLength; ++n) {
        window[n] = static_cast<float>(std::sqrt(0.5 * (1.0 - std::cos(twoPi * n / frameLength))));
    }
    for (UINT32 k = 0; k < half; ++k) {
        cosTable[k] = static_cast<float>(std::cos(twoPi * k / fftSize));
        sinTable[k] = static_cast<float>(std::sin(twoPi * k / fftSize));
    }
    peakReach = std::max<UINT32>(1, static_cast<UINT32>(std::lround(peakReachHz * fftSize / sampleRateHz)));
    // The lifter, with a short taper so that its edge does not ring along the spectrum.
    const UINT32 taper = std::max<UINT32>(1, lifterLength / 4);
    for (UINT32 n = 0; n < lifterLength; ++n) {
        lifter[n] = n + taper <= lifterLength
                        ? 1.0f
                        : static_cast<float>(0.5 * (1.0 + std::cos(twoPi / 2 * (n + taper - lifterLength) / taper)));
    }
    for (UINT32 h = 1; h < half; h <<= 1) {
        for (UINT32 j = 0; j < h; ++j) {
            passTwiddles[2 * (h - 1 + j)] = static_cast<float>(std::cos(twoPi * j / (2.0 * h)));
            passTwiddles[2 * (h - 1 + j) + 1] = static_cast<float>(-std::sin(twoPi * j / (2.0 * h)));
        }
    }
    UINT32 bits = 0;
    while ((UINT32{1} << bits) < half) ++bits;
    for (UINT32 i = 0; i < half; ++i) {
        UINT32 r = 0;
        for (UINT32 b = 0; b < bits; ++b) r |= ((i >> b) & 1u) << (bits - 1 - b);
        bitReverse[i] = r;
    }
    restart();
}

// audio thread
void FormantCorrector::restart() {
    if (storage == nullptr) return;
    std::fill_n(input, std::size_t{channelCount} * frameLength, 0.0f);
    std::fill_n(sum, std::size_t{channelCount} * frameLength, 0.0f);
    std::fill_n(ready, std::size_t{channelCount} * hop, 0.0f);
    hopPos = 0;
    holdBack = frameLength;
}

// audio thread
UINT32 FormantCorrector::process(float* samples, UINT32 frames, float warp) {
    if (storage == nullptr) return frames;
    const std::size_t channels = channelCount;
    const std::size_t newestAt = frameLength - hop;
    UINT32 written = 0;
    for (UINT32 i = 0; i < frames; ++i) {
        // The frame written is never ahead of the one read, so the block works in place.
        const float* in = samples + i * channels;
        float* out = samples + std::size_t{written} * channels;
        const bool emit = holdBack == 0;
        for (std::size_t c = 0; c < channels; ++c) {
            const float x = in[c];
            const float y = ready[c * hop + hopPos];
            input[c * frameLength + newestAt + hopPos] = x;
            if (emit) out[c] = y;
        }
        if (emit) {
            ++written;
        } else {
            --holdBack;
        }
        if (++hopPos == hop) {
            runFrame(warp);
            hopPos = 0;
        }
    }
    return written;
}

// audio thread. The transform of `points` real values (buffer, overwritten; fftSize or a power
// of two below it) into points / 2 + 1 bins of re/im pairs, through a complex transform of half
// the size.
void FormantCorrector::realForward(float* buffer, float* out, UINT32 points) const {
    const UINT32 half = points / 2;
    const UINT32 stride = fftSize / points;
    complexTransform<false>(buffer, half, bitReverse, stride, passTwiddles);
    auto bin = [&](UINT32 k, UINT32 a, UINT32 b, float wr, float wi) {
        const float zr = buffer[2 * a], zi = buffer[2 * a + 1];
        const float cr = buffer[2 * b], ci = -buffer[2 * b + 1];
        const float er = 0.5f * (zr + cr), ei = 0.5f * (zi + ci);
        const float orr = 0.5f * (zi - ci), oi = -0.5f * (zr - cr);
        out[2 * k] = er + wr * orr - wi * oi;
        out[2 * k + 1] = ei + wr * oi + wi * orr;
    };
    bin(0, 0, 0, 1.0f, 0.0f);
    for (UINT32 k = 1; k < half; ++k) bin(k, k, half - k, cosTable[k * stride], -sinTable[k * stride]);
    bin(half, 0, 0, -1.0f, 0.0f);
}

// audio thread. The first `count` bins of the transform of the real, even sequence of 2n values
// that `v` holds the first n + 1 of (n a power of two, at most fftSize / 2): the sequence's
// symmetric and antisymmetric halves folded into n values, whose transform holds the even bins
// as its real parts and the steps between odd bins as its imaginary ones.
void FormantCorrector::evenTransform(const float* v, UINT32 n, float* out, UINT32 count) {
    const UINT32 stride = fftSize / (2 * n);  // cosTable[j * stride] = cos(pi j / n)
    float odd = 0.5f * (v[0] - v[n]);
    work[0] = 0.5f * (v[0] + v[n]);
    for (UINT32 j = 1; j < n; ++j) {
        const float a = 0.5f * (v[j] + v[n - j]);
        const float b = v[j] - v[n - j];
        work[j] = a - sinTable[j * stride] * b;
        odd += v[j] * cosTable[j * stride];
    }
    realForward(work, scratch, n);
    for (UINT32 k = 0; 2 * k < count; ++k) {
        out[2 * k] = 2.0f * scratch[2 * k];
        if (k > 0) odd -= scratch[2 * k + 1];
        if (2 * k + 1 < count) out[2 * k + 1] = 2.0f * odd;
    }
}

// audio thread. One analysis and synthesis frame over every channel; the envelope is the
// channels' together, so all of them get the same correction.
void FormantCorrector::runFrame(float warp) {
    const UINT32 half = fftSize / 2;
    const std::size_t bins = half + 1;
    std::fill_n(logPower, bins, 0.0f);
    for (UINT32 c = 0; c < channelCount; ++c) {
        float* frame = work;
        const float* x = input + std::size_t{c} * frameLength;
        for (UINT32 n = 0; n < frameLength; ++n) frame[n] = x[n] * window[n];
        std::fill(frame + frameLength, frame + fftSize, 0.0f);
        float* spectrum = spectra + std::size_t{c} * (fftSize + 2);
        realForward(frame, spectrum, fftSize);
        for (UINT32 k = 0; k <= half; ++k) {
            logPower[k] += spectrum[2 * k] * spectrum[2 * k] + spectrum[2 * k + 1] * spectrum[2 * k + 1];
        }
    }
    envelopeGains(warp);

    // The windows' product (a Hann window) sums to hopsPerFrame / 2 over the overlap; and the 1/M.
    const float scale = 2.0f / static_cast<float>(hopsPerFrame * half);
    for (UINT32 c = 0; c < channelCount; ++c) {
        const float* spectrum = spectra + std::size_t{c} * (fftSize + 2);
        float* z = work;
        for (UINT32 k = 0; k < half; ++k) {
            const float g = gain[k];
            const float g2 = gain[half - k];
            const float xr = g * spectrum[2 * k], xi = g * spectrum[2 * k + 1];
            const float cr = g2 * spectrum[2 * (half - k)], ci = -g2 * spectrum[2 * (half - k) + 1];
            const float er = 0.5f * (xr + cr), ei = 0.5f * (xi + ci);
            const float dr = 0.5f * (xr - cr), di = 0.5f * (xi - ci);
            const float wr = cosTable[k], wi = sinTable[k];  // conj of the forward twiddle
            const float orr = dr * wr - di * wi, oi = dr * wi + di * wr;
            z[2 * k] = er - oi;
            z[2 * k + 1] = ei + orr;
        }
        complexTransform<true>(z, half, bitReverse, 1, passTwiddles);
        float* acc = sum + std::size_t{c} * frameLength;
        for (UINT32 n = 0; n < frameLength; ++n) acc[n] += z[n] * window[n] * scale;
        float* done = ready + std::size_t{c} * hop;
        std::copy_n(acc, hop, done);
        std::memmove(acc, acc + hop, (frameLength - hop) * sizeof(float));
        std::fill(acc + frameLength - hop, acc + frameLength, 0.0f);
        float* x = input + std::size_t{c} * frameLength;
        std::memmove(x, x + hop, (frameLength - hop) * sizeof(float));
    }
}

// audio thread. logPower holds the frame's power per bin on entry; gain receives the
// correction per bin. The cepstrum of the log power, cut to its low quefrencies and turned
// back, is the smooth envelope.
void FormantCorrector::envelopeGains(float warp) {
    const UINT32 half = fftSize / 2;
    const float frameScale = static_cast<float>(frameLength);
    // The running maximum, through gain as scratch, one distance at a time on either side.
    std::copy_n(logPower, half + 1, gain);
    for (UINT32 d = 1; d <= std::min(peakReach, half); ++d) {
        for (UINT32 k = 0; k + d <= half; ++k) logPower[k] = std::max(logPower[k], gain[k + d]);
        for (UINT32 k = d; k <= half; ++k) logPower[k] = std::max(logPower[k], gain[k - d]);
    }
    float mean = 0.0f;
    for (UINT32 k = 0; k <= half; ++k) mean += logPower[k];
    mean /= static_cast<float>(half + 1);
    const float floorPower =
        std::max(meanPowerFloor * mean, silenceFloor * frameScale * frameScale * static_cast<float>(channelCount));
    for (UINT32 k = 0; k <= half; ++k) logPower[k] = logPositive(std::max(logPower[k], floorPower));

    // The cepstrum's low quefrencies, liftered (gain as scratch); what the lifter leaves lies
    // within a quarter of the transform, so a transform of half the size gives the envelope at
    // every other bin, and the bins between are interpolated.
    const UINT32 quarter = half / 2;
    evenTransform(logPower, half, gain, lifterLength);
    const float inverse = 1.0f / static_cast<float>(fftSize);
    for (UINT32 n = 0; n < lifterLength; ++n) gain[n] *= inverse * lifter[n];
    std::fill(gain + lifterLength, gain + quarter + 1, 0.0f);
    evenTransform(gain, quarter, logPower, quarter + 1);
    for (UINT32 k = quarter; k > 0; --k) logPower[2 * k] = logPower[k];  // the envelope, log power
    for (UINT32 k = 1; k < half; k += 2) logPower[k] = 0.5f * (logPower[k - 1] + logPower[k + 1]);

    const float last = static_cast<float>(half);
    for (UINT32 k = 0; k <= half; ++k) {
        const float at = std::min(static_cast<float>(k) * warp, last);
        const UINT32 i = std::min(static_cast<UINT32>(at), half - 1);
        const float f = at - static_cast<float>(i);
        const float target = logPower[i] + f * (logPower[i + 1] - logPower[i]);
        gain[k] = std::clamp(0.5f * (target - logPower[k]), lowestLogGain, highestLogGain);
    }
    for (UINT32 k = 0; k <= half; ++k) gain[k] = expBounded(gain[k]);
}
