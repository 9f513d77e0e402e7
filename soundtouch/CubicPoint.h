// One output of the rate transposer's cubic interpolation (the library's coefficients, its
// products and sums in its order), for the SSE2 kernels (the AVX2 ones take the same sums a
// vector at a time). Internal to the file that includes it, like the kernels' other helpers.
#pragma once

namespace soundtouch {
namespace {

// src[0..3] around the point, x its fraction past src[1].
inline float cubicPoint(const float* src, float x) {
    const float x3 = 1.0f;
    const float x2 = x;
    const float x1 = x2 * x2;
    const float x0 = x1 * x2;
    const float y0 = -0.5f * x0 + 1.0f * x1 + -0.5f * x2 + 0.0f * x3;
    const float y1 = 1.5f * x0 + -2.5f * x1 + 0.0f * x2 + 1.0f * x3;
    const float y2 = -1.5f * x0 + 2.0f * x1 + 0.5f * x2 + 0.0f * x3;
    const float y3 = 0.5f * x0 + -0.5f * x1 + 0.0f * x2 + 0.0f * x3;
    return y0 * src[0] + y1 * src[1] + y2 * src[2] + y3 * src[3];
}

}  // namespace
}  // namespace soundtouch
