// The choice between the shifter's two builds of its hottest loops (SimdPath.h), the classes
// that run them (SimdShifter.h), and the library's TDStretch::newInstance, which this file
// supplies in place of the library's own (renamed out of the way where it is built,
// cmake/SoundTouch.cmake) so that a new shifter gets our class. Built for the baseline
// processor: the AVX2 kernels are chosen only once the processor was found to have AVX2.
// As a changed part of that library, this file is under the library's own licence (LGPL 2.1).
#include "SimdPath.h"
#include "SimdShifter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "cpu_detect.h"

namespace shiftersimd {
namespace {

static_assert(std::atomic<Path>::is_always_lock_free);

bool processorHasAvx2() {
#if VELOTHRIX_SHIFTER_AVX2
    // True only where the system also saves the wide registers (the check reads XCR0).
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

Path pathAtLoad() {
    const char* forced = std::getenv("VELOTHRIX_SIMD");
    if (forced != nullptr && std::strcmp(forced, "sse2") == 0) return Path::Sse2;
    return processorHasAvx2() ? Path::Avx2 : Path::Sse2;
}

std::atomic<Path>& chosen() {
    static std::atomic<Path> path{pathAtLoad()};
    return path;
}

// The environment is read when the module loads, not when the first shifter is made.
[[maybe_unused]] const Path readAtLoad = chosen().load(std::memory_order_relaxed);

}  // namespace

Path current() { return chosen().load(std::memory_order_relaxed); }

bool avx2Available() {
    static const bool available = processorHasAvx2();
    return available;
}

bool use(Path path) {
    if (path == Path::Avx2 && !avx2Available()) return false;
    chosen().store(path, std::memory_order_relaxed);
    return true;
}

}  // namespace shiftersimd

namespace soundtouch {

CorrelationKernel correlationKernelInForce() {
#if VELOTHRIX_SHIFTER_AVX2
    if (shiftersimd::current() == shiftersimd::Path::Avx2) return avx2::crossCorrPositions;
#endif
    return sse2::crossCorrPositions;
}

MonoFirKernel monoFirKernelInForce() {
#if VELOTHRIX_SHIFTER_AVX2
    if (shiftersimd::current() == shiftersimd::Path::Avx2) return avx2::firMono;
#endif
    return sse2::firMono;
}

CubicMonoKernel cubicMonoKernelInForce() {
#if VELOTHRIX_SHIFTER_AVX2
    if (shiftersimd::current() == shiftersimd::Path::Avx2) return avx2::cubicMono;
#endif
    return sse2::cubicMono;
}

ScoreKernel scoreKernelInForce() {
#if VELOTHRIX_SHIFTER_AVX2
    if (shiftersimd::current() == shiftersimd::Path::Avx2) return avx2::scores;
#endif
    return sse2::scores;
}

TDStretch* TDStretch::newInstance() {
    if ((detectCPUextensions() & SUPPORT_SSE2) != 0)
        return ::new TDStretchSimd(correlationKernelInForce(), scoreKernelInForce());
    // The library's own choice, for a processor without SSE2 (which the rest of the build needs).
    if ((detectCPUextensions() & SUPPORT_SSE) != 0) return ::new TDStretchSSE;
    return ::new TDStretch;
}

// The library's full search (TDStretch::seekBestOverlapPositionFull), its weighting and tie
// rule, with the correlations and scores taken in chunks of positions at a time and the norm
// carried from one position to the next in double, as the library's own calcCrossCorrAccumulate
// does.
int TDStretchSimd::seekBestOverlapPositionFull(const float* refPos) {
    constexpr int chunkPositions = 64;
    float corr[chunkPositions];
    double norms[chunkPositions];
    double scores[chunkPositions];
    const int samples = channels * overlapLength;
    double norm = 0.0;
    for (int i = 0; i < samples; ++i) norm += refPos[i] * refPos[i];
    double bestCorr = 0.0;
    int bestOffs = 0;
    for (int from = 0; from < seekLength; from += chunkPositions) {
        const int count = std::min(chunkPositions, seekLength - from);
        kernel(refPos + channels * from, channels, count, pMidBuffer, samples, corr);
        for (int k = 0; k < count; ++k) {
            const float* window = refPos + channels * (from + k);
            if (from + k > 0) {
                for (int c = 1; c <= channels; ++c) norm -= window[-c] * window[-c];
                for (int c = 1; c <= channels; ++c) norm += window[samples - c] * window[samples - c];
            }
            norms[k] = norm;
        }
        scoreKernel(corr, norms, from, count, seekLength, scores);
        // The first position's weight is 0.75 and it sets the best unconditionally.
        int k = 0;
        if (from == 0) bestCorr = scores[k++];
        for (; k < count; ++k) {
            if (scores[k] > bestCorr) {
                bestCorr = scores[k];
                bestOffs = from + k;
            }
        }
    }
    clearCrossCorrState();
    return bestOffs;
}

uint FIRFilterSimd::evaluateFilterMono(float* dest, const float* src, uint numSamples) const {
    const uint frames = numSamples - length;
    kernel(dest, src, filterCoeffs, static_cast<int>(length), static_cast<int>(frames));
    return frames;
}

}  // namespace soundtouch
