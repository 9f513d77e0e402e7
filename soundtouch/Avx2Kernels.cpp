// Built for AVX2 without reassociation or contraction: see Avx2Kernels.h. Nothing here may
// include a library or standard header (their inline functions would be emitted as AVX2 code
// under shared names).
#include "Avx2Kernels.h"

#include <immintrin.h>

namespace soundtouch::avx2 {
namespace {

// Each 128-bit half: lane 0 becomes (v0 + v2) + (v1 + v3), the SSE2 build's final sum.
__m256 pairwiseLaneSums(__m256 v) {
    const __m256 halves = _mm256_add_ps(v, _mm256_permute_ps(v, _MM_SHUFFLE(1, 0, 3, 2)));
    return _mm256_add_ps(halves, _mm256_permute_ps(halves, _MM_SHUFFLE(2, 3, 0, 1)));
}

float pairwiseLaneSum(__m128 v) {
    const __m128 halves = _mm_add_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_add_ss(halves, _mm_shuffle_ps(halves, halves, _MM_SHUFFLE(1, 1, 1, 1))));
}

// Two positions side by side: the low half the first, the high half the one `stride` later.
struct PositionPair {
    __m256 corr = _mm256_setzero_ps();
    __m256 norm = _mm256_setzero_ps();

    void addBlock(const float* a, int stride, const float* b) {
        __m256 x[4];
        __m256 products[4];
        __m256 squares[4];
        for (int q = 0; q < 4; ++q) {
            x[q] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(a + 4 * q)),
                                        _mm_loadu_ps(a + stride + 4 * q), 1);
            products[q] = _mm256_mul_ps(x[q], _mm256_broadcast_ps(reinterpret_cast<const __m128*>(b + 4 * q)));
            squares[q] = _mm256_mul_ps(x[q], x[q]);
        }
        corr = _mm256_add_ps(
            corr, _mm256_add_ps(_mm256_add_ps(products[0], products[1]), _mm256_add_ps(products[2], products[3])));
        norm = _mm256_add_ps(
            norm, _mm256_add_ps(_mm256_add_ps(squares[0], squares[1]), _mm256_add_ps(squares[2], squares[3])));
    }

    void store(float* corrOut, float* normOut) const {
        const __m256 c = pairwiseLaneSums(corr);
        const __m256 n = pairwiseLaneSums(norm);
        corrOut[0] = _mm256_cvtss_f32(c);
        corrOut[1] = _mm_cvtss_f32(_mm256_extractf128_ps(c, 1));
        normOut[0] = _mm256_cvtss_f32(n);
        normOut[1] = _mm_cvtss_f32(_mm256_extractf128_ps(n, 1));
    }
};

void crossCorrOne(const float* a, const float* b, int blocks, float* corr, float* norm) {
    __m128 c = _mm_setzero_ps();
    __m128 n = _mm_setzero_ps();
    for (int t = 0; t < blocks; ++t, a += 16, b += 16) {
        __m128 products[4];
        __m128 squares[4];
        for (int q = 0; q < 4; ++q) {
            const __m128 x = _mm_loadu_ps(a + 4 * q);
            products[q] = _mm_mul_ps(x, _mm_loadu_ps(b + 4 * q));
            squares[q] = _mm_mul_ps(x, x);
        }
        c = _mm_add_ps(c, _mm_add_ps(_mm_add_ps(products[0], products[1]), _mm_add_ps(products[2], products[3])));
        n = _mm_add_ps(n, _mm_add_ps(_mm_add_ps(squares[0], squares[1]), _mm_add_ps(squares[2], squares[3])));
    }
    *corr = pairwiseLaneSum(c);
    *norm = pairwiseLaneSum(n);
}

}  // namespace

void crossCorrPositions(const float* a, int stride, int positions, const float* b, int blocks, float* corr,
                        float* norm) {
    int p = 0;
    // Two pairs in flight: each pair's sums wait on one addition per block.
    for (; p + 4 <= positions; p += 4) {
        PositionPair first;
        PositionPair second;
        const float* x = a + p * stride;
        for (int t = 0; t < blocks; ++t) {
            first.addBlock(x + 16 * t, stride, b + 16 * t);
            second.addBlock(x + 2 * stride + 16 * t, stride, b + 16 * t);
        }
        first.store(corr + p, norm + p);
        second.store(corr + p + 2, norm + p + 2);
    }
    for (; p + 2 <= positions; p += 2) {
        PositionPair pair;
        const float* x = a + p * stride;
        for (int t = 0; t < blocks; ++t) pair.addBlock(x + 16 * t, stride, b + 16 * t);
        pair.store(corr + p, norm + p);
    }
    if (p < positions) crossCorrOne(a + p * stride, b, blocks, corr + p, norm + p);
}

void firMono(float* out, const float* src, const float* coeffs, int taps, int frames) {
    // Eight outputs a vector; lane k of the SSE2 sum is the taps k, k + 4, k + 8, ... in order.
    int j = 0;
    for (; j + 8 <= frames; j += 8) {
        __m256 lanes[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
        const float* s = src + j;
        for (int i = 0; i < taps; i += 4) {
            for (int k = 0; k < 4; ++k) {
                lanes[k] = _mm256_add_ps(
                    lanes[k], _mm256_mul_ps(_mm256_loadu_ps(s + i + k), _mm256_broadcast_ss(coeffs + i + k)));
            }
        }
        _mm256_storeu_ps(out + j, _mm256_add_ps(_mm256_add_ps(lanes[0], lanes[2]), _mm256_add_ps(lanes[1], lanes[3])));
    }
    for (; j < frames; ++j) {
        __m128 sum = _mm_setzero_ps();
        for (int i = 0; i < taps; i += 4)
            sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(src + j + i), _mm_loadu_ps(coeffs + i)));
        out[j] = pairwiseLaneSum(sum);
    }
}

}  // namespace soundtouch::avx2
