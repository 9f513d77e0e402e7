// SoundTouch's cubic rate transposer, built in place of the library's own InterpolateCubic.cpp
// so that its mono loop runs our kernels (ShifterKernels.h); stereo and more channels are the
// library's. The class has no room for a kernel of its own, so each call takes the path in
// force: both builds give the same numbers, so a change of path between two calls changes no
// sample.
// Changed from SoundTouch 2.3.2's source/SoundTouch/InterpolateCubic.cpp (Debian's 2.3.2+ds1-1)
// for Velothrix in January 2027; a changed part of that library, under its licence:
//
//  SoundTouch audio processing library
//  Copyright (c) Olli Parviainen
//
//  This library is free software; you can redistribute it and/or modify it under the terms of
//  the GNU Lesser General Public License as published by the Free Software Foundation; either
//  version 2.1 of the License, or (at your option) any later version.
//
//  This library is distributed in the hope that it will be useful, but WITHOUT ANY WARRANTY;
//  without even the implied warranty of MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.
//  See the GNU Lesser General Public License (LICENSES/LGPL-2.1.txt) for more details.
#include "InterpolateCubic.h"

#include "SimdShifter.h"

namespace soundtouch {
namespace {

const float cubicCoeffs[] = {-0.5f, 1.0f, -0.5f, 0.0f, 1.5f, -2.5f, 0.0f, 1.0f,
                             -1.5f, 2.0f, 0.5f,  0.0f, 0.5f, -0.5f, 0.0f, 0.0f};

struct Weights {
    float y0, y1, y2, y3;
};

Weights weightsAt(double fract) {
    const float x3 = 1.0f;
    const auto x2 = static_cast<float>(fract);
    const float x1 = x2 * x2;
    const float x0 = x1 * x2;
    const float* c = cubicCoeffs;
    return {c[0] * x0 + c[1] * x1 + c[2] * x2 + c[3] * x3, c[4] * x0 + c[5] * x1 + c[6] * x2 + c[7] * x3,
            c[8] * x0 + c[9] * x1 + c[10] * x2 + c[11] * x3, c[12] * x0 + c[13] * x1 + c[14] * x2 + c[15] * x3};
}

}  // namespace

InterpolateCubic::InterpolateCubic() { fract = 0; }

void InterpolateCubic::resetRegisters() { fract = 0; }

// audio thread
int InterpolateCubic::transposeMono(SAMPLETYPE* pdest, const SAMPLETYPE* psrc, int& srcSamples) {
    int consumed = 0;
    const int outputs = cubicMonoKernelInForce()(pdest, psrc, srcSamples, rate, &fract, &consumed);
    srcSamples = consumed;
    return outputs;
}

int InterpolateCubic::transposeStereo(SAMPLETYPE* pdest, const SAMPLETYPE* psrc, int& srcSamples) {
    const int srcSampleEnd = srcSamples - 4;
    int srcCount = 0;
    int i = 0;
    while (srcCount < srcSampleEnd) {
        const Weights w = weightsAt(fract);
        pdest[2 * i] = w.y0 * psrc[0] + w.y1 * psrc[2] + w.y2 * psrc[4] + w.y3 * psrc[6];
        pdest[2 * i + 1] = w.y0 * psrc[1] + w.y1 * psrc[3] + w.y2 * psrc[5] + w.y3 * psrc[7];
        i++;
        fract += rate;
        const int whole = static_cast<int>(fract);
        fract -= whole;
        psrc += 2 * whole;
        srcCount += whole;
    }
    srcSamples = srcCount;
    return i;
}

int InterpolateCubic::transposeMulti(SAMPLETYPE* pdest, const SAMPLETYPE* psrc, int& srcSamples) {
    const int srcSampleEnd = srcSamples - 4;
    int srcCount = 0;
    int i = 0;
    while (srcCount < srcSampleEnd) {
        const Weights w = weightsAt(fract);
        for (int c = 0; c < numChannels; c++) {
            *pdest++ = w.y0 * psrc[c] + w.y1 * psrc[c + numChannels] + w.y2 * psrc[c + 2 * numChannels] +
                       w.y3 * psrc[c + 3 * numChannels];
        }
        i++;
        fract += rate;
        const int whole = static_cast<int>(fract);
        fract -= whole;
        psrc += numChannels * whole;
        srcCount += whole;
    }
    srcSamples = srcCount;
    return i;
}

}  // namespace soundtouch
