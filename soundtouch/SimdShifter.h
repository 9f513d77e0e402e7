// The pitch shifter's classes whose hottest loops run the AVX2 kernels (Avx2Kernels.h): the
// library's SSE classes with the full correlation search and the mono filter replaced, to the
// same results. Made only when shiftersimd::current() is Avx2, by TDStretch::newInstance
// (SimdShifter.cpp) and the anti-alias filter (AntiAliasFilter.cpp).
#pragma once

#include "FIRFilter.h"
#include "TDStretch.h"

#if VELOTHRIX_SHIFTER_AVX2

namespace soundtouch {

class TDStretchAvx2 final : public TDStretchSSE {
protected:
    // audio thread: no allocation, the correlations kept on the stack in chunks.
    int seekBestOverlapPositionFull(const float* refPos) override;
};

class FIRFilterAvx2 : public FIRFilterSSE {
protected:
    // audio thread
    uint evaluateFilterMono(float* dest, const float* src, uint numSamples) const override;
};

}  // namespace soundtouch

#endif
