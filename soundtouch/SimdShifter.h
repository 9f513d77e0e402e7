// The pitch shifter's classes whose hottest loops run our kernels (ShifterKernels.h): the
// library's SSE classes with the full correlation search and the mono filter replaced, each
// given the kernel of the path in force when it is made (SimdPath.h). TDStretch::newInstance
// (SimdShifter.cpp) and the anti-alias filter (AntiAliasFilter.cpp) make them.
#pragma once

#include "FIRFilter.h"
#include "ShifterKernels.h"
#include "TDStretch.h"

namespace soundtouch {

// The kernels of the path in force.
CorrelationKernel correlationKernelInForce();
MonoFirKernel monoFirKernelInForce();
CubicMonoKernel cubicMonoKernelInForce();
ScoreKernel scoreKernelInForce();

class TDStretchSimd final : public TDStretchSSE {
public:
    TDStretchSimd(CorrelationKernel correlate, ScoreKernel score) : kernel(correlate), scoreKernel(score) {}
    CorrelationKernel correlationKernel() const { return kernel; }

protected:
    // audio thread: no allocation, the correlations kept on the stack in chunks.
    int seekBestOverlapPositionFull(const float* refPos) override;

private:
    CorrelationKernel kernel;
    ScoreKernel scoreKernel;
};

class FIRFilterSimd : public FIRFilterSSE {
public:
    explicit FIRFilterSimd(MonoFirKernel filter) : kernel(filter) {}
    MonoFirKernel monoKernel() const { return kernel; }

protected:
    // audio thread
    uint evaluateFilterMono(float* dest, const float* src, uint numSamples) const override;

private:
    MonoFirKernel kernel;
};

}  // namespace soundtouch
