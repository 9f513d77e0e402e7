// The pitch shifter's hottest loops, the full correlation search, the mono anti-alias filter
// and the rate transposer's mono interpolation, in our own two builds: for SSE2 (every x86 processor) and for AVX2.
// Both take the same sums in the same order with the same roundings (no reassociation, no fused multiply-add: their
// files are compiled without), lane for lane, so both paths give the same numbers on every build and compiler, and the
// correlation search picks the same splices. The speed comes from working on several positions, or outputs, at once
// (and from leaving the norm, which the search carries from one position to the next, out of the correlation). Plain
// functions on plain arrays: Avx2Kernels.cpp, compiled for AVX2, sees no library or standard header, so none of their
// inline functions is ever emitted in AVX2 code that a baseline caller could link to; its functions are called only
// once the processor was found to have AVX2.
#pragma once

namespace soundtouch {

// For each of `positions` candidate positions p: corr[p] the sum of a[p * stride + i] * b[i]
// over `samples` (a multiple of 4), taken as four sums of every fourth product, in order, added
// up first to last.
using CorrelationKernel = void (*)(const float* a, int stride, int positions, const float* b, int samples, float* corr);

// The mono FIR filter, `taps` a multiple of 4, for `frames` outputs: out[j] the sum of
// src[j + i] * coeffs[i], taken as the correlation's sums are.
using MonoFirKernel = void (*)(float* out, const float* src, const float* coeffs, int taps, int frames);

// The rate transposer's mono cubic interpolation: outputs into dest while fewer than
// `srcSamples` - 4 inputs were passed, stepping `rate` inputs an output from *fract past src[1];
// answers the outputs and sets *consumed to the inputs passed and *fract to the fraction left.
// The step's whole inputs are a truncation; the AVX2 build takes it without leaving the vector
// registers, which shortens the chain each output waits on, and gets the same numbers.
using CubicMonoKernel = int (*)(float* dest, const float* src, int srcSamples, double rate, double* fract,
                                int* consumed);

// The full search's scores of `count` positions from `first` on: corr[k] / sqrt(norms[k]) (a
// norm under 1e-9 taken as 1), plus 0.1, times 1 - 0.25 t^2 for t = (2 (first + k) - seekLength)
// / seekLength, all in double.
using ScoreKernel = void (*)(const float* corr, const double* norms, int first, int count, int seekLength,
                             double* scores);

namespace sse2 {
void crossCorrPositions(const float* a, int stride, int positions, const float* b, int samples, float* corr);
void firMono(float* out, const float* src, const float* coeffs, int taps, int frames);
int cubicMono(float* dest, const float* src, int srcSamples, double rate, double* fract, int* consumed);
void scores(const float* corr, const double* norms, int first, int count, int seekLength, double* scores);
}  // namespace sse2

namespace avx2 {
void crossCorrPositions(const float* a, int stride, int positions, const float* b, int samples, float* corr);
void firMono(float* out, const float* src, const float* coeffs, int taps, int frames);
int cubicMono(float* dest, const float* src, int srcSamples, double rate, double* fract, int* consumed);
void scores(const float* corr, const double* norms, int first, int count, int seekLength, double* scores);
}  // namespace avx2

}  // namespace soundtouch
