// The pitch shifter's two hottest loops built a second time, for processors with AVX2
// (Avx2Kernels.cpp is compiled for them). Each repeats, lane for lane, the sums the library's
// SSE2 build takes, in the same order and with the same roundings (no fused multiply-add), so
// that both paths give the same numbers: the correlation search then picks the same splices.
// The speed comes from working on two correlation positions, or eight filter outputs, at once,
// which also frees the SSE2 loops from waiting on one chain of additions.
// Only TDStretchAvx2 and FIRFilterAvx2 call them, and only once the processor was found to
// have AVX2. Plain functions on plain arrays: the file that holds them sees no library or
// standard header, so none of their inline functions is ever emitted in AVX2 code that a
// baseline caller could link to.
#pragma once

namespace soundtouch::avx2 {

// For each of `positions` candidate positions p, over `blocks` blocks of 16 samples:
// corr[p] the sum of a[p * stride + i] * b[i] and norm[p] that of a[p * stride + i] squared,
// as TDStretchSSE::calcCrossCorr sums them (four lanes, each block's four products added in
// pairs, the lanes added in pairs at the end).
void crossCorrPositions(const float* a, int stride, int positions, const float* b, int blocks, float* corr,
                        float* norm);

// The mono FIR filter, `taps` a multiple of 4, for `frames` outputs: out[j] is the sum of
// src[j + i] * coeffs[i], as FIRFilter::evaluateFilterMono sums it (four lanes in tap order,
// added in pairs at the end).
void firMono(float* out, const float* src, const float* coeffs, int taps, int frames);

}  // namespace soundtouch::avx2
