// The AVX2 build of the shifter's kernels (ShifterKernels.h), compiled for AVX2 without
// reassociation or contraction. Nothing here may include a library or standard header (their
// inline functions would be emitted as AVX2 code under shared names).
#include "ShifterKernels.h"

#include "PositionScores.h"

#include <immintrin.h>

namespace soundtouch::avx2 {
namespace {

// ((v0 + v1) + v2) + v3 in lane 0 of each 128-bit half, as sse2::laneSum.
__m256 halfLaneSums(__m256 v) {
    __m256 s = _mm256_add_ps(v, _mm256_permute_ps(v, _MM_SHUFFLE(1, 1, 1, 1)));
    s = _mm256_add_ps(s, _mm256_permute_ps(v, _MM_SHUFFLE(2, 2, 2, 2)));
    return _mm256_add_ps(s, _mm256_permute_ps(v, _MM_SHUFFLE(3, 3, 3, 3)));
}

float laneSum(__m128 v) {
    __m128 s = _mm_add_ss(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1)));
    s = _mm_add_ss(s, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_add_ss(s, _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3))));
}

// Two positions side by side, the low half the first, the high half the one `stride` later:
// each half does what one sse2 position does.
struct PositionPair {
    __m256 corr = _mm256_setzero_ps();

    void add(const float* x, int stride, __m256 b) {
        const __m256 v = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(x)), _mm_loadu_ps(x + stride), 1);
        corr = _mm256_add_ps(corr, _mm256_mul_ps(v, b));
    }
    void store(float* out) const {
        const __m256 c = halfLaneSums(corr);
        out[0] = _mm256_cvtss_f32(c);
        out[1] = _mm_cvtss_f32(_mm256_extractf128_ps(c, 1));
    }
};

// Sixteen sliding dot products of `weights` (n of them, a multiple of 4) with x + 0 ... x + 15:
// eight consecutive positions a vector, sums[k] holding their lane k of the sse2 sum (products
// k, k + 4, ...), so no vector needs putting together. The mono correlation and the mono filter
// are both this.
void slidingDots16(const float* x, const float* weights, int n, float* out) {
    __m256 low[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    __m256 high[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    for (int i = 0; i < n; i += 4) {
        for (int k = 0; k < 4; ++k) {
            const __m256 w = _mm256_broadcast_ss(weights + i + k);
            low[k] = _mm256_add_ps(low[k], _mm256_mul_ps(_mm256_loadu_ps(x + i + k), w));
            high[k] = _mm256_add_ps(high[k], _mm256_mul_ps(_mm256_loadu_ps(x + 8 + i + k), w));
        }
    }
    _mm256_storeu_ps(out, _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(low[0], low[1]), low[2]), low[3]));
    _mm256_storeu_ps(out + 8, _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(high[0], high[1]), high[2]), high[3]));
}

int crossCorrMono(const float* a, int positions, const float* b, int samples, float* corr) {
    int p = 0;
    for (; p + 16 <= positions; p += 16) slidingDots16(a + p, b, samples, corr + p);
    return p;
}

}  // namespace

void crossCorrPositions(const float* a, int stride, int positions, const float* b, int samples, float* corr) {
    int p = stride == 1 ? crossCorrMono(a, positions, b, samples, corr) : 0;
    // Four pairs in flight: each sum waits on one addition per four samples.
    for (; p + 8 <= positions; p += 8) {
        PositionPair at[4];
        const float* x = a + p * stride;
        for (int i = 0; i < samples; i += 4) {
            const __m256 bv = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(b + i));
            for (int q = 0; q < 4; ++q) at[q].add(x + 2 * q * stride + i, stride, bv);
        }
        for (int q = 0; q < 4; ++q) at[q].store(corr + p + 2 * q);
    }
    for (; p + 2 <= positions; p += 2) {
        PositionPair at;
        const float* x = a + p * stride;
        for (int i = 0; i < samples; i += 4) {
            at.add(x + i, stride, _mm256_broadcast_ps(reinterpret_cast<const __m128*>(b + i)));
        }
        at.store(corr + p);
    }
    if (p < positions) {
        __m128 c = _mm_setzero_ps();
        const float* x = a + p * stride;
        for (int i = 0; i < samples; i += 4) c = _mm_add_ps(c, _mm_mul_ps(_mm_loadu_ps(x + i), _mm_loadu_ps(b + i)));
        corr[p] = laneSum(c);
    }
}

void firMono(float* out, const float* src, const float* coeffs, int taps, int frames) {
    int j = 0;
    for (; j + 16 <= frames; j += 16) slidingDots16(src + j, coeffs, taps, out + j);
    for (; j < frames; ++j) {
        __m128 sum = _mm_setzero_ps();
        for (int i = 0; i < taps; i += 4) {
            sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(src + j + i), _mm_loadu_ps(coeffs + i)));
        }
        out[j] = laneSum(sum);
    }
}

// As sse2::cubicMono, with the four weights of an output taken side by side (each lane the
// same products and sums in the same order, the terms that are exact zeros or ones included)
// and the whole inputs of a step taken off by a truncation in the vector registers (the same
// number as the integer conversion gives), the conversion to an integer for the pointer left
// off the chain from one output to the next.
int cubicMono(float* dest, const float* src, int srcSamples, double rate, double* fract, int* consumed) {
    // The weights' factors of x^3, x^2, x and 1, one output's four weights a vector.
    const __m128 cubes = _mm_setr_ps(-0.5f, 1.5f, -1.5f, 0.5f);
    const __m128 squares = _mm_setr_ps(1.0f, -2.5f, 2.0f, -0.5f);
    const __m128 linears = _mm_setr_ps(-0.5f, 0.0f, 0.5f, 0.0f);
    const __m128 constants = _mm_setr_ps(0.0f, 1.0f, 0.0f, 0.0f);
    const int end = srcSamples - 4;
    const __m128d step = _mm_set_sd(rate);
    __m128d at = _mm_set_sd(*fract);
    int passed = 0;
    int outputs = 0;
    while (passed < end) {
        const __m128 x = _mm_set1_ps(static_cast<float>(_mm_cvtsd_f64(at)));
        const __m128 x2 = _mm_mul_ps(x, x);
        const __m128 x3 = _mm_mul_ps(x2, x);
        const __m128 weights = _mm_add_ps(
            _mm_add_ps(_mm_add_ps(_mm_mul_ps(cubes, x3), _mm_mul_ps(squares, x2)), _mm_mul_ps(linears, x)), constants);
        dest[outputs++] = laneSum(_mm_mul_ps(weights, _mm_loadu_ps(src)));
        at = _mm_add_sd(at, step);
        const __m128d whole = _mm_round_sd(at, at, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        at = _mm_sub_sd(at, whole);
        const int count = _mm_cvttsd_si32(whole);
        src += count;
        passed += count;
    }
    *fract = _mm_cvtsd_f64(at);
    *consumed = passed;
    return outputs;
}

void scores(const float* corr, const double* norms, int first, int count, int seekLength, double* scores) {
    positionScores(corr, norms, first, count, seekLength, scores);
}

}  // namespace soundtouch::avx2
