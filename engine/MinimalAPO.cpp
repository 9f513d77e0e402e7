#include "MinimalAPO.h"

#include <LinkThread.h>

#include "ShifterSetup.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>

namespace {

constexpr double twoPi = 6.283185307179586;

template <typename T>
void releaseArray(T*& p) {
    delete[] p;
    p = nullptr;
}

}  // namespace

// host control thread
MinimalAPO::MinimalAPO() : CBaseAudioProcessingObject(&registrationProperties) {
    // Settings, positions and the effects' per-slot state.
    engineEnabled.store(0, std::memory_order_relaxed);
    audioExchange.store(0, std::memory_order_relaxed);
    effectId.store(0, std::memory_order_relaxed);
    injectFill = 0;
    replaceFill = 0;
    gateThreshold.store(0.0f, std::memory_order_relaxed);
    gateQuietBlocks = 0;
    customPitch.store(0.0f, std::memory_order_relaxed);
    injectBeforeEffect.store(0, std::memory_order_relaxed);
    linkRunning.store(0, std::memory_order_relaxed);
    linkThreadActive.store(0, std::memory_order_relaxed);
    for (auto& id : slotEffectIds) id.store(0, std::memory_order_relaxed);
    injectGain.store(0.5f, std::memory_order_relaxed);
    for (int s = 0; s < slotCount; ++s) {
        sweepPitch[s] = 0.0f;
        sweepStep[s] = 0.1f;
        togglePitch[s] = 6;
    }
    readPipe = INVALID_HANDLE_VALUE;
    writePipe.store(INVALID_HANDLE_VALUE, std::memory_order_relaxed);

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

    channelCount = 0;
    bitsPerSample = 0;
    sampleRate = 0;
    dryMix.store(0, std::memory_order_relaxed);
    noiseSuppression.store(0, std::memory_order_relaxed);
    for (auto& phase : sinePhase) phase = 0;
    sineTable = nullptr;
    reverseRecord = nullptr;
    reversePlay = nullptr;
    echoLine = nullptr;
    delayBuffer = nullptr;
    reverseLength = 0;
    echoLineLength = 0;
    delayPos = 0;
    delayBackPos = -1;
    nsInputCount = 0;
    nsOutputCount = 0;
    bassGain.store(0.0f, std::memory_order_relaxed);
    trebleGain.store(0.0f, std::memory_order_relaxed);

    nsStateLeft = rnnoise_create(nullptr);
    nsStateRight = rnnoise_create(nullptr);

    refCount.store(1, std::memory_order_relaxed);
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
    if (nsStateLeft != nullptr) rnnoise_destroy(nsStateLeft);
    if (nsStateRight != nullptr) rnnoise_destroy(nsStateRight);
    nsStateLeft = nullptr;
    nsStateRight = nullptr;
    DeleteCriticalSection(&injectLock);
    DeleteCriticalSection(&replaceLock);
    // The pitch shifters (slot 3 first), then bassTrebleRight and bassTrebleLeft, go with the
    // members in reverse order of declaration.
}

bool MinimalAPO::formatSupported(UINT32 sampleRateHz, UINT32 channels) {
    return channels >= 1 && channels <= maxChannels && sampleRateHz >= minSampleRateHz && sampleRateHz <= maxSampleRateHz;
}

void MinimalAPO::releaseFormatBuffers() {
    releaseArray(sineTable);
    releaseArray(reverseRecord);
    releaseArray(reversePlay);
    releaseArray(echoLine);
    releaseArray(delayBuffer);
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
            for (auto& shifter : pitchShifters) velothrix::configureShifter(shifter, sampleRateHz, channels);

            for (auto& phase : sinePhase) phase = 0;
            releaseArray(sineTable);
            sineTableLength = static_cast<INT32>(sampleRateHz / 25u);
            sineTable = new float[static_cast<std::size_t>(sineTableLength)];
            const float step = static_cast<float>(twoPi / static_cast<double>(sineTableLength));
            float phase = 0.0f;
            for (INT32 i = 0; i < sineTableLength; ++i) {
                sineTable[i] = std::sin(phase);
                phase = phase + step;
            }

            releaseArray(echoLine);
            echoLineLength = static_cast<INT32>(channels * sampleRateHz);
            echoLine = new float[static_cast<std::size_t>(echoLineLength)]();

            releaseArray(delayBuffer);
            delayBuffer = new float[sampleRateHz]();
            delayPos = 0;
            delayLength = static_cast<INT32>((sampleRateHz * channels) >> 2);

            const float bassDbNow = bassGain.load(std::memory_order_relaxed);
            const float trebleDbNow = trebleGain.load(std::memory_order_relaxed);
            bassTrebleLeft.prepare(sampleRateHz, bassDbNow, trebleDbNow);
            bassTrebleRight.prepare(sampleRateHz, bassDbNow, trebleDbNow);

            releaseArray(reverseRecord);
            releaseArray(reversePlay);
            reverseLength = static_cast<INT32>(reverseSamples);
            reverseRecord = new float[static_cast<std::size_t>(reverseLength)]();
            reversePlay = new float[static_cast<std::size_t>(reverseLength)]();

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
