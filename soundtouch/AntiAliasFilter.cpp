// SoundTouch's anti-alias filter, built in place of the library's own AAFilter.cpp. The
// library redesigns this filter on every rate change (every pitch change of a shifter), and its
// own design puts two work arrays and three coefficient arrays on the heap each time: five
// allocations per pitch change on the audio thread, every block during a sweep. Here the work
// arrays live on the stack and the coefficients are rewritten in the arrays of the first
// design, so a filter allocates only when it is made or its length changes. The design and the
// filtering are the library's: the same window, rounding and scaling (its sines and cosines
// taken by turning a vector, designLowPass), and the library's own evaluation routines but for
// mono, where ours take the same products in a fixed order (SimdShifter.h), so the sound is
// the same to float rounding.
// Changed from SoundTouch 2.3.2's source/SoundTouch/AAFilter.cpp (Debian's 2.3.2+ds1-1) for
// Velothrix in December 2026; a changed part of that library, under its licence:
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
#include "AAFilter.h"

#include <array>
#include <cmath>
#include <type_traits>
#include <vector>

#include "FIRFilter.h"
#include "FIFOSampleBuffer.h"
#include "SimdShifter.h"
#include "cpu_detect.h"

#ifndef SOUNDTOUCH_FLOAT_SAMPLES
#error "the in-place coefficients are written for float samples"
#endif

namespace soundtouch {
namespace {

constexpr double pi = 3.14159265358979323846;
// Far above how far the turned vectors stray (about 1e-14), far below any other tap's sine.
constexpr double nearZeroSine = 1e-9;
// The rate transposer's filter has 64 taps; longer ones design on the heap.
constexpr uint stackTaps = 256;

// A FIR filter of the library's kind (Base) whose coefficients, once the first design has sized
// them, are rewritten where they are. A different length or divider takes the library's path.
template <class Base>
class InPlaceFir final : public Base {
public:
    using Base::Base;

    void setCoefficients(const SAMPLETYPE* coeffs, uint newLength, uint uResultDivFactor) override {
        if (this->filterCoeffs == nullptr || newLength != this->length || uResultDivFactor != this->resultDivFactor) {
            Base::setCoefficients(coeffs, newLength, uResultDivFactor);
            return;
        }
        // The divider is unchanged, so this is the scale the library takes from it.
        const double scale = 1.0 / this->resultDivider;
        for (uint i = 0; i < newLength; ++i) {
            const auto scaled = static_cast<SAMPLETYPE>(coeffs[i] * scale);
            this->filterCoeffs[i] = scaled;
            this->filterCoeffsStereo[2 * i] = scaled;
            this->filterCoeffsStereo[2 * i + 1] = scaled;
        }
#ifdef SOUNDTOUCH_ALLOW_SSE
        if constexpr (std::is_base_of_v<FIRFilterSSE, Base>) {
            const auto divider = static_cast<float>(this->resultDivider);
            for (uint i = 0; i < newLength; ++i) {
                this->filterCoeffsAlign[2 * i] = coeffs[i] / divider;
                this->filterCoeffsAlign[2 * i + 1] = coeffs[i] / divider;
            }
        }
#endif
    }
};

// Our evaluation of mono of the path in force and the library's of other layouts, else the
// library's own choice for a processor without SSE2.
FIRFilter* newInPlaceFir() {
    if ((detectCPUextensions() & SUPPORT_SSE2) != 0) return ::new InPlaceFir<FIRFilterSimd>(monoFirKernelInForce());
#ifdef SOUNDTOUCH_ALLOW_SSE
    if ((detectCPUextensions() & SUPPORT_SSE) != 0) return ::new InPlaceFir<FIRFilterSSE>;
#endif
    return ::new InPlaceFir<FIRFilter>;
}

// Hamming-windowed sinc, scaled so that the taps sum to 16384 and moved half a unit away from
// zero (the library's rounding to whole numbers, which float taps do not complete). Sinc and
// window are even about the middle tap, so half of each is computed, by turning a unit vector
// one angle step at a time: two sines and two cosines a design instead of one of each a tap (a
// sweep redesigns every block; 0.18 of the instructions). The turned vectors stray from sin and
// cos by about 1e-14, which leaves a float tap as sin and cos give it but in rare roundings, one
// float step off (AntiAliasFilterTest).
void designLowPass(double cutoff, uint taps, double* work, SAMPLETYPE* coeffs) {
    const double wc = 2.0 * pi * cutoff;
    const double windowStep = 2.0 * pi / static_cast<double>(taps);
    const double sincTurnCos = std::cos(wc);
    const double sincTurnSin = std::sin(wc);
    const double windowTurnCos = std::cos(windowStep);
    const double windowTurnSin = std::sin(windowStep);
    double sincCos = 1.0;
    double sincSin = 0.0;
    double windowCos = 1.0;
    double windowSin = 0.0;
    const uint middle = taps / 2;
    work[middle] = 1.0;
    for (uint k = 1; k <= middle; ++k) {
        const double nextSincCos = sincCos * sincTurnCos - sincSin * sincTurnSin;
        sincSin = sincSin * sincTurnCos + sincCos * sincTurnSin;
        sincCos = nextSincCos;
        const double nextWindowCos = windowCos * windowTurnCos - windowSin * windowTurnSin;
        windowSin = windowSin * windowTurnCos + windowCos * windowTurnSin;
        windowCos = nextWindowCos;
        const double x = static_cast<double>(k) * wc;
        // At a zero of the sinc the tap's sign alone decides its rounding, and the sign is that
        // of sin(x) for x rounded to a double: only sin itself has it.
        const double sine = std::abs(sincSin) < nearZeroSine ? std::sin(x) : sincSin;
        const double tap = (0.54 + 0.46 * windowCos) * (x != 0 ? sine / x : 1.0);
        work[middle - k] = tap;
        if (middle + k < taps) work[middle + k] = tap;
    }
    double sum = 0;
    for (uint i = 0; i < taps; ++i) sum += work[i];
    const double scale = 16384.0f / sum;
    for (uint i = 0; i < taps; ++i) {
        double tap = work[i] * scale;
        tap += tap >= 0 ? 0.5 : -0.5;
        coeffs[i] = static_cast<SAMPLETYPE>(tap);
    }
}

}  // namespace

AAFilter::AAFilter(uint len) {
    pFIR = newInPlaceFir();
    cutoffFreq = 0.5;
    setLength(len);
}

AAFilter::~AAFilter() { delete pFIR; }

void AAFilter::setCutoffFreq(double newCutoffFreq) {
    cutoffFreq = newCutoffFreq;
    calculateCoeffs();
}

void AAFilter::setLength(uint newLength) {
    length = newLength;
    calculateCoeffs();
}

void AAFilter::calculateCoeffs() {
    if (length <= stackTaps) {
        std::array<double, stackTaps> work;
        std::array<SAMPLETYPE, stackTaps> coeffs;
        designLowPass(cutoffFreq, length, work.data(), coeffs.data());
        pFIR->setCoefficients(coeffs.data(), length, 14);
        return;
    }
    std::vector<double> work(length);
    std::vector<SAMPLETYPE> coeffs(length);
    designLowPass(cutoffFreq, length, work.data(), coeffs.data());
    pFIR->setCoefficients(coeffs.data(), length, 14);
}

uint AAFilter::evaluate(SAMPLETYPE* dest, const SAMPLETYPE* src, uint numSamples, uint numChannels) const {
    return pFIR->evaluate(dest, src, numSamples, numChannels);
}

uint AAFilter::evaluate(FIFOSampleBuffer& dest, FIFOSampleBuffer& src) const {
    const auto numChannels = static_cast<uint>(src.getChannels());
    const uint available = src.numSamples();
    const uint produced = pFIR->evaluate(dest.ptrEnd(available), src.ptrBegin(), available, numChannels);
    src.receiveSamples(produced);
    dest.putSamples(produced);
    return produced;
}

uint AAFilter::getLength() const { return pFIR->getLength(); }

}  // namespace soundtouch
