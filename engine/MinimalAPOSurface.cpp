// The engine's audio processing object identity: registration record, COM identity, the
// operations it answers itself, and LockForProcess.
#include "MinimalAPO.h"

namespace {

constexpr CLSID engineClassId = makeGuid("3B5E9A72-C041-4D8E-A6F3-19D0E7B2C84A");

}  // namespace

const APO_REG_PROPERTIES MinimalAPO::registrationProperties = {
    engineClassId,
    APO_FLAG_INPLACE | APO_FLAG_SAMPLESPERFRAME_MUST_MATCH | APO_FLAG_FRAMESPERSECOND_MUST_MATCH |
        APO_FLAG_BITSPERSAMPLE_MUST_MATCH,
    TEXT("VelothrixAPO"),
    TEXT("Copyright (c) Velothrix developers"),
    1,            // major version
    0,            // minor version
    1,            // min input connections
    1,            // max input connections
    1,            // min output connections
    1,            // max output connections
    0xFFFFFFFFu,  // no instance limit
    1,
    {IID_IAudioProcessingObject},
};

// any thread
HRESULT MinimalAPO::QueryInterface(REFIID iid, void** result) { return outerUnknown->QueryInterface(iid, result); }
ULONG MinimalAPO::AddRef() { return outerUnknown->AddRef(); }
ULONG MinimalAPO::Release() { return outerUnknown->Release(); }

// any thread
HRESULT MinimalAPO::NonDelegatingQueryInterface(REFIID iid, void** result) {
    if (result == nullptr) return E_POINTER;
    if (iid == IID_IUnknown) {
        // The identity is a real IUnknown that forwards to this non-delegating unknown.
        *result = static_cast<IUnknown*>(&innerUnknown);
        innerUnknown.AddRef();
        return S_OK;
    }
    if (iid == IID_IAudioProcessingObject) {
        auto* p = static_cast<IAudioProcessingObject*>(this);
        *result = p;
        p->AddRef();
        return S_OK;
    }
    if (iid == IID_IAudioProcessingObjectRT) {
        auto* p = static_cast<IAudioProcessingObjectRT*>(this);
        *result = p;
        p->AddRef();
        return S_OK;
    }
    if (iid == IID_IAudioProcessingObjectConfiguration) {
        auto* p = static_cast<IAudioProcessingObjectConfiguration*>(this);
        *result = p;
        p->AddRef();
        return S_OK;
    }
    if (iid == IID_IAudioSystemEffects) {
        auto* p = static_cast<IAudioSystemEffects*>(this);
        *result = p;
        p->AddRef();
        return S_OK;
    }
    *result = nullptr;
    return E_NOINTERFACE;
}

// any thread
ULONG MinimalAPO::NonDelegatingAddRef() {
    return static_cast<ULONG>(refCount.fetch_add(1, std::memory_order_relaxed) + 1);
}

// any thread
ULONG MinimalAPO::NonDelegatingRelease() {
    const LONG before = refCount.fetch_sub(1, std::memory_order_acq_rel);
    if (before == 1) {
        delete this;
        return 0;
    }
    return static_cast<ULONG>(before - 1);
}

// host control thread
HRESULT MinimalAPO::Reset() { return S_OK; }

// host control thread
HRESULT MinimalAPO::GetLatency(HNSTIME* time) {
    if (time == nullptr) return E_POINTER;
    if (!isLocked()) return APOERR_ALREADY_UNLOCKED;
    *time = 0;
    return S_OK;
}

// host control thread. The data is not read and nothing is recorded.
HRESULT MinimalAPO::Initialize(UINT32 cbDataSize, BYTE* pbyData) {
    if (pbyData == nullptr) return E_INVALIDARG;
    if (cbDataSize == 0) return E_POINTER;
    return cbDataSize == sizeof(APOInitSystemEffects) ? S_OK : E_INVALIDARG;
}

// host control thread
HRESULT MinimalAPO::IsInputFormatSupported(IAudioMediaType* pOppositeFormat, IAudioMediaType* pRequestedInputFormat,
                                           IAudioMediaType** ppSupportedInputFormat) {
    if (pRequestedInputFormat == nullptr) return E_POINTER;
    UNCOMPRESSEDAUDIOFORMAT description{};
    HRESULT hr = pRequestedInputFormat->GetUncompressedAudioFormat(&description);
    if (FAILED(hr)) return hr;
    if (pOppositeFormat != nullptr) {
        hr = pOppositeFormat->GetUncompressedAudioFormat(&description);
        if (FAILED(hr)) return hr;
    }
    return CBaseAudioProcessingObject::IsInputFormatSupported(pOppositeFormat, pRequestedInputFormat,
                                                              ppSupportedInputFormat);
}

// any thread
UINT32 MinimalAPO::CalcInputFrames(UINT32 u32OutputFrameCount) { return u32OutputFrameCount; }
UINT32 MinimalAPO::CalcOutputFrames(UINT32 u32InputFrameCount) { return u32InputFrameCount; }

// host control thread
HRESULT MinimalAPO::LockForProcess(UINT32 u32NumInputConnections, APO_CONNECTION_DESCRIPTOR** ppInputConnections,
                                   UINT32 u32NumOutputConnections, APO_CONNECTION_DESCRIPTOR** ppOutputConnections) {
    if (u32NumOutputConnections == 0 || ppOutputConnections == nullptr || ppOutputConnections[0] == nullptr ||
        ppOutputConnections[0]->pFormat == nullptr)
        return E_POINTER;
    UNCOMPRESSEDAUDIOFORMAT description{};
    HRESULT hr = ppOutputConnections[0]->pFormat->GetUncompressedAudioFormat(&description);
    if (FAILED(hr)) return hr;

    if (u32NumInputConnections == 0 || ppInputConnections == nullptr || ppInputConnections[0] == nullptr)
        return E_POINTER;
    const APO_CONNECTION_DESCRIPTOR& input = *ppInputConnections[0];

    // Work out the format first, so that one the engine cannot take is refused before the
    // base locks and nothing of the engine changes.
    UINT32 rate = sampleRate;
    UINT32 channels = channelCount;
    UINT16 bits = bitsPerSample;
    if (input.pFormat != nullptr) {
        const WAVEFORMATEX* wave = input.pFormat->GetAudioFormat();
        if (wave == nullptr) return APOERR_INVALID_CONNECTION_FORMAT;
        rate = wave->nSamplesPerSec;
        channels = wave->nChannels;
        bits = wave->wBitsPerSample;
    }
    if (!formatSupported(rate, channels) || input.u32MaxFrameCount == 0) return APOERR_FORMAT_NOT_SUPPORTED;

    const HRESULT lockResult = CBaseAudioProcessingObject::LockForProcess(u32NumInputConnections, ppInputConnections,
                                                                          u32NumOutputConnections, ppOutputConnections);
    if (FAILED(lockResult)) return lockResult;

    sampleRate = rate;
    channelCount = channels;
    bitsPerSample = bits;
    maxFrameCount = input.u32MaxFrameCount;
    initFormat(sampleRate, channelCount, bitsPerSample, maxFrameCount);
    if (!formatReady) {
        // Only an allocation failure gets here: the format itself was checked above.
        CBaseAudioProcessingObject::UnlockForProcess();
        return E_OUTOFMEMORY;
    }
    return lockResult;
}
