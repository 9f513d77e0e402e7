#include "MinimalAPO.h"

#include <LinkThread.h>

#include "ShifterSetup.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <new>

namespace {

constexpr double twoPi = 6.283185307179586;

template <typename T>
void releaseArray(T*& p) {
    delete[] p;
    p = nullptr;
}

// The format's lines come zeroed from the allocator: what it takes fresh from the system is
// mapped only when an effect first writes it, a page or two per block, instead of all at once
// for every engine made (about 0.6 MB each).
float* allocateZeroedLine(std::size_t samples) {
    void* line = std::calloc(samples, sizeof(float));
    if (line == nullptr) throw std::bad_alloc();
    return static_cast<float*>(line);
}

void releaseLine(float*& line) {
    std::free(line);
    line = nullptr;
}

}  // namespace

// host control thread
MinimalAPO* MinimalAPO::create() { return new MinimalAPO(); }

// Zeroed by the system, as the format's lines are: the scratch arrays are mapped as blocks use
// them.
void* MinimalAPO::operator new(std::size_t size) {
    static_assert(alignof(MinimalAPO) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    void* storage = std::calloc(1, size);
    if (storage == nullptr) throw std::bad_alloc();
    return storage;
}

void MinimalAPO::operator delete(void* storage) noexcept { std::free(storage); }

// host control thread
MinimalAPO::MinimalAPO() : CBaseAudioProcessingObject(&registrationProperties) {
    // The member initialisers give every other default; these two per-slot values are not zero.
    for (int s = 0; s < slotCount; ++s) {
        sweepStep[s] = 0.1f;
        togglePitch[s] = 6;
    }

    InitializeCriticalSection(&injectLock);
    InitializeCriticalSection(&replaceLock);
    try {
        // Contents are not cleared: only the bytes below the fill counts are ever read.
        injectBuffer = new BYTE[wire::audioStoreBytes];
        replaceBuffer = new BYTE[wire::audioStoreBytes];
    } catch (...) {
        releaseArray(injectBuffer);
        DeleteCriticalSection(&replaceLock);
        DeleteCriticalSection(&injectLock);
        throw;
    }

    outerUnknown = &innerUnknown;
}

// host control thread
MinimalAPO::~MinimalAPO() {
    // The control link stops first: once this returns its thread has left and both pipes are
    // closed, so nothing below can be touched by it.
    linkStop(*this);

    releaseFormatBuffers();
    releaseArray(injectBuffer);
    releaseArray(replaceBuffer);
    for (std::atomic<DenoiseState*>* state : {&nsStateLeft, &nsStateRight}) {
        if (DenoiseState* made = state->exchange(nullptr); made != nullptr) rnnoise_destroy(made);
    }
    DeleteCriticalSection(&injectLock);
    DeleteCriticalSection(&replaceLock);
    // The pitch shifters (slot 3 first), then bassTrebleRight and bassTrebleLeft, go with the
    // members in reverse order of declaration.
}

bool MinimalAPO::formatSupported(UINT32 sampleRateHz, UINT32 channels) {
    return channels >= 1 && channels <= maxChannels && sampleRateHz >= wire::minSampleRateHz &&
           sampleRateHz <= wire::maxSampleRateHz;
}

void MinimalAPO::releaseFormatBuffers() {
    releaseLine(sineTable);
    releaseLine(reverseRecord);
    releaseLine(reversePlay);
    releaseLine(echoLine);
    releaseLine(delayBuffer);
    formantCorrector.release();
    formantRunning = false;
    sineTableLength = 0;
    reverseLength = 0;
    echoLineLength = 0;
    delayLength = 0;
}

// host control thread
void MinimalAPO::initFormat(UINT32 sampleRateHz, UINT32 channels, UINT16 bits, UINT32 maxFrames) {
    formatReady = false;
    maxFrameCount = maxFrames;
    sampleRate = sampleRateHz;
    channelCount = channels;
    bitsPerSample = bits;

    // The reverse chunks are 20 blocks of interleaved samples; a 0-frame maximum would leave
    // them empty and a huge one would overflow their 32-bit length.
    const std::uint64_t reverseSamples = std::uint64_t{maxFrames} * channels * 20u;
    const bool usable = formatSupported(sampleRateHz, channels) && maxFrames > 0 && reverseSamples <= INT32_MAX;

    if (usable) {
        try {
            for (auto& shifter : pitchShifters) configureShifter(shifter, sampleRateHz, channels);

            for (auto& phase : sinePhase) phase = 0;
            releaseLine(sineTable);
            sineTableLength = static_cast<INT32>(sampleRateHz / 25u);
            sineTable = allocateZeroedLine(static_cast<std::size_t>(sineTableLength));
            const float step = static_cast<float>(twoPi / static_cast<double>(sineTableLength));
            float phase = 0.0f;
            for (INT32 i = 0; i < sineTableLength; ++i) {
                sineTable[i] = std::sin(phase);
                phase = phase + step;
            }

            releaseLine(echoLine);
            echoLineLength = static_cast<INT32>(channels * sampleRateHz);
            echoLine = allocateZeroedLine(static_cast<std::size_t>(echoLineLength));

            releaseLine(delayBuffer);
            delayBuffer = allocateZeroedLine(sampleRateHz);
            delayPos = 0;
            delayLength = static_cast<INT32>((sampleRateHz * channels) >> 2);

            const float bassDbNow = bassGain.load(std::memory_order_relaxed);
            const float trebleDbNow = trebleGain.load(std::memory_order_relaxed);
            bassTrebleLeft.prepare(sampleRateHz, bassDbNow, trebleDbNow);
            bassTrebleRight.prepare(sampleRateHz, bassDbNow, trebleDbNow);

            releaseLine(reverseRecord);
            releaseLine(reversePlay);
            reverseLength = static_cast<INT32>(reverseSamples);
            reverseRecord = allocateZeroedLine(static_cast<std::size_t>(reverseLength));
            reversePlay = allocateZeroedLine(static_cast<std::size_t>(reverseLength));

            formantCorrector.prepare(sampleRateHz, channels);
            formantRunning = false;

            for (int s = 0; s < slotCount; ++s) {
                reverseRecordPos[s] = 0;
                reversePlayPos[s] = reverseLength - 1;
                echoPos[s] = 0;
            }
            formatReady = true;
        } catch (...) {
            // The pitch shifters refuse formats by throwing, and an allocation can fail: the
            // host must never see either. The engine passes audio through instead.
            releaseFormatBuffers();
        }
    } else {
        releaseFormatBuffers();
    }

    // The control-link thread starts last, once every buffer it may use is in place.
    linkStart(*this);
}
