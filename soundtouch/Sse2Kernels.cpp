// The SSE2 build of the shifter's kernels (ShifterKernels.h), compiled without reassociation or
// contraction. Like Avx2Kernels.cpp it includes no library or standard header.
#include "ShifterKernels.h"

#include "CubicPoint.h"
#include "PositionScores.h"

#include <emmintrin.h>

namespace soundtouch::sse2 {
namespace {

// ((v0 + v1) + v2) + v3
float laneSum(__m128 v) {
    // The lanes are added one by one from lane 0 up. Each float addition rounds, so another order
    // could change the last bits of the sum.
    __m128 s = _mm_add_ss(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1)));
    s = _mm_add_ss(s, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_add_ss(s, _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3))));
}

struct Position {
    __m128 corr = _mm_setzero_ps();

    void add(__m128 x, __m128 b) { corr = _mm_add_ps(corr, _mm_mul_ps(x, b)); }
};

}  // namespace

void crossCorrPositions(const float* a, int stride, int positions, const float* b, int samples, float* corr) {
    int p = 0;
    // Four positions in flight: each sum waits on one addition per four samples.
    for (; p + 4 <= positions; p += 4) {
        Position at[4];
        const float* x = a + p * stride;
        // Each step loads four whole floats, so samples must be a multiple of 4. With 6, the
        // second step would read b[4] to b[7], two floats past the count.
        for (int i = 0; i < samples; i += 4) {
            const __m128 bv = _mm_loadu_ps(b + i);
            for (int q = 0; q < 4; ++q) at[q].add(_mm_loadu_ps(x + q * stride + i), bv);
        }
        for (int q = 0; q < 4; ++q) corr[p + q] = laneSum(at[q].corr);
    }
    // Takes what the blocks of four leave: of 10 positions, 8 and 9. The additions run in the same
    // order, so a sum does not depend on which loop made it.
    for (; p < positions; ++p) {
        Position at;
        const float* x = a + p * stride;
        for (int i = 0; i < samples; i += 4) at.add(_mm_loadu_ps(x + i), _mm_loadu_ps(b + i));
        corr[p] = laneSum(at.corr);
    }
}

void firMono(float* out, const float* src, const float* coeffs, int taps, int frames) {
    int j = 0;
    // Output j is the sum of src[j + i] * coeffs[i], so src must hold frames + taps - 1 floats,
    // and taps must be a multiple of 4.
    for (; j + 4 <= frames; j += 4) {
        __m128 sums[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
        for (int i = 0; i < taps; i += 4) {
            const __m128 c = _mm_loadu_ps(coeffs + i);
            for (int q = 0; q < 4; ++q) sums[q] = _mm_add_ps(sums[q], _mm_mul_ps(_mm_loadu_ps(src + j + q + i), c));
        }
        for (int q = 0; q < 4; ++q) out[j + q] = laneSum(sums[q]);
    }
    for (; j < frames; ++j) {
        __m128 sum = _mm_setzero_ps();
        for (int i = 0; i < taps; i += 4)
            sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(src + j + i), _mm_loadu_ps(coeffs + i)));
        out[j] = laneSum(sum);
    }
}

int cubicMono(float* dest, const float* src, int srcSamples, double rate, double* fract, int* consumed) {
    const int end = srcSamples - 4;
    double at = *fract;
    int passed = 0;
    int outputs = 0;
    // The rate must be above 0 for the loop to advance. With srcSamples 10, rate 2.5 and fract 0,
    // passed goes 2, 5, 7 and stops beyond end (6): three outputs, 7 consumed and 0.5 left in
    // fract for the next call.
    while (passed < end) {
        dest[outputs++] = cubicPoint(src, static_cast<float>(at));
        at += rate;
        const int whole = static_cast<int>(at);
        at -= whole;
        src += whole;
        passed += whole;
    }
    *fract = at;
    *consumed = passed;
    return outputs;
}

void scores(const float* corr, const double* norms, int first, int count, int seekLength, double* scores) {
    positionScores(corr, norms, first, count, seekLength, scores);
}

}  // namespace soundtouch::sse2
