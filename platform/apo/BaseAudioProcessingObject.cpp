/*
 * Supplies default answers for an audio processing object, driven by its registration record:
 * connection limits, and flags naming the format fields that must agree. Format negotiation and
 * locking share the same helpers, so conformTo both builds a suggestion and tests a match.
 * LockForProcess checks counts, then pointers, then formats through the virtual validation steps,
 * and changes state only when all have passed. The locked flag is written under a mutex but can be
 * read without it.
 */
#include "BaseAudioProcessingObject.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The fields of `target` that the record's flags require to equal those of `reference`, taken
// from `reference`. The sample type goes with the bit width: 32 bits of float and of integer are
// not the same sample.
UNCOMPRESSEDAUDIOFORMAT conformTo(UNCOMPRESSEDAUDIOFORMAT target, const UNCOMPRESSEDAUDIOFORMAT& reference,
                                  APO_FLAG flags) {
    // The mask goes with the count, since a mask for two speakers would not fit a format changed
    // to six channels.
    if ((flags & APO_FLAG_SAMPLESPERFRAME_MUST_MATCH) != APO_FLAG_NONE) {
        target.dwSamplesPerFrame = reference.dwSamplesPerFrame;
        target.dwChannelMask = reference.dwChannelMask;
    }
    if ((flags & APO_FLAG_FRAMESPERSECOND_MUST_MATCH) != APO_FLAG_NONE) {
        target.fFramesPerSecond = reference.fFramesPerSecond;
    }
    if ((flags & APO_FLAG_BITSPERSAMPLE_MUST_MATCH) != APO_FLAG_NONE) {
        target.guidFormatType = reference.guidFormatType;
        target.dwBytesPerSampleContainer = reference.dwBytesPerSampleContainer;
        target.dwValidBitsPerSample = reference.dwValidBitsPerSample;
    }
    return target;
}

// Compares field by field, with the rate compared exactly, so 44100 and 44100.5 are different
// formats.
bool sameFormat(const UNCOMPRESSEDAUDIOFORMAT& a, const UNCOMPRESSEDAUDIOFORMAT& b) {
    return a.guidFormatType == b.guidFormatType && a.dwSamplesPerFrame == b.dwSamplesPerFrame &&
           a.dwBytesPerSampleContainer == b.dwBytesPerSampleContainer &&
           a.dwValidBitsPerSample == b.dwValidBitsPerSample && a.fFramesPerSecond == b.fFramesPerSecond &&
           a.dwChannelMask == b.dwChannelMask;
}

// Fields that no flag ties are taken from the format itself and so cannot cause a mismatch. With
// only the rate flag set, 48000 Hz stereo matches a 48000 Hz mono reference, while 44100 Hz stereo
// does not.
bool matchesUnderFlags(const UNCOMPRESSEDAUDIOFORMAT& format, const UNCOMPRESSEDAUDIOFORMAT& reference,
                       APO_FLAG flags) {
    return sameFormat(format, conformTo(format, reference, flags));
}

}  // namespace

// Only the pointer is kept. A null record is accepted here, and the methods that need it answer
// E_FAIL.
CBaseAudioProcessingObject::CBaseAudioProcessingObject(const APO_REG_PROPERTIES* pRegProperties)
    : regProps(pRegProperties) {}

CBaseAudioProcessingObject::~CBaseAudioProcessingObject() = default;

// control thread
HRESULT CBaseAudioProcessingObject::Reset() { return S_OK; }

// control thread
HRESULT CBaseAudioProcessingObject::GetLatency(HNSTIME* pTime) {
    if (pTime == nullptr) return E_POINTER;
    *pTime = 0;
    return S_OK;
}

// control thread
HRESULT CBaseAudioProcessingObject::GetRegistrationProperties(APO_REG_PROPERTIES** ppRegProps) {
    if (ppRegProps == nullptr) return E_POINTER;
    *ppRegProps = nullptr;
    if (regProps == nullptr) return E_FAIL;
    // The interface list runs past the declared single entry when there are more interfaces.
    const std::size_t extraInterfaces = std::max<UINT32>(regProps->u32NumAPOInterfaces, 1) - 1;
    const std::size_t bytes = sizeof(APO_REG_PROPERTIES) + extraInterfaces * sizeof(IID);
    // The client owns the copy and frees it with CoTaskMemFree, so it must come from the COM task
    // allocator.
    void* copy = CoTaskMemAlloc(bytes);
    if (copy == nullptr) return E_OUTOFMEMORY;
    std::memcpy(copy, regProps, bytes);
    *ppRegProps = static_cast<APO_REG_PROPERTIES*>(copy);
    return S_OK;
}

// control thread
HRESULT CBaseAudioProcessingObject::Initialize(UINT32 cbDataSize, BYTE* pbyData) {
    // The data itself is not read here. Checking the pointer first means a bad call does not use
    // up the one initialization.
    if (cbDataSize != 0 && pbyData == nullptr) return E_POINTER;
    bool expected = false;
    // Test and set are a single atomic step, so of two concurrent callers exactly one succeeds.
    if (!initialized.compare_exchange_strong(expected, true)) return APOERR_ALREADY_INITIALIZED;
    return S_OK;
}

// control thread
HRESULT CBaseAudioProcessingObject::IsInputFormatSupported(IAudioMediaType* pOppositeFormat,
                                                           IAudioMediaType* pRequestedInputFormat,
                                                           IAudioMediaType** ppSupportedInputFormat) {
    // The final argument only tells validateDefaultFormat which side is meant; negotiation is
    // otherwise the same for input and output.
    return isFormatSupported(pOppositeFormat, pRequestedInputFormat, ppSupportedInputFormat, true);
}

// control thread
HRESULT CBaseAudioProcessingObject::IsOutputFormatSupported(IAudioMediaType* pOppositeFormat,
                                                            IAudioMediaType* pRequestedOutputFormat,
                                                            IAudioMediaType** ppSupportedOutputFormat) {
    return isFormatSupported(pOppositeFormat, pRequestedOutputFormat, ppSupportedOutputFormat, false);
}

// S_OK with the requested format itself when it is acceptable as it is; S_FALSE with a new
// format when changing the fields the flags tie to the opposite format makes it acceptable;
// APOERR_FORMAT_NOT_SUPPORTED when nothing close is.
HRESULT CBaseAudioProcessingObject::isFormatSupported(IAudioMediaType* opposite, IAudioMediaType* requested,
                                                      IAudioMediaType** supported, bool isInput) {
    if (requested == nullptr || supported == nullptr) return E_POINTER;
    *supported = nullptr;
    if (regProps == nullptr) return E_FAIL;

    // A requested format that cannot describe itself ends negotiation with its own failure code,
    // not with APOERR_FORMAT_NOT_SUPPORTED.
    UNCOMPRESSEDAUDIOFORMAT wanted{};
    HRESULT hr = requested->GetUncompressedAudioFormat(&wanted);
    if (FAILED(hr)) return hr;
    UNCOMPRESSEDAUDIOFORMAT suggestion = wanted;
    // Without an opposite format nothing ties the fields, so the suggestion stays equal to the
    // request and S_FALSE cannot result.
    if (opposite != nullptr) {
        UNCOMPRESSEDAUDIOFORMAT other{};
        hr = opposite->GetUncompressedAudioFormat(&other);
        if (FAILED(hr)) return hr;
        // For a 44100 Hz stereo request against 48000 Hz stereo with the rate flag set, the
        // suggestion becomes 48000 Hz stereo, and the caller gets it with S_FALSE.
        suggestion = conformTo(wanted, other, regProps->Flags);
    }

    // The suggestion is tested, not the request, so a request this object cannot process may still
    // lead to a usable alternative.
    if (FAILED(validateDefaultFormat(suggestion, isInput))) return APOERR_FORMAT_NOT_SUPPORTED;
    if (sameFormat(suggestion, wanted)) {
        // The caller releases the result in both success cases, so returning the request itself
        // needs an extra reference to match the one a new object starts with.
        requested->AddRef();
        *supported = requested;
        return S_OK;
    }
    // Creation can still refuse a format that passed validation, for example when the block size
    // exceeds a WORD. That is reported as unsupported, and only lack of memory keeps its own code.
    hr = CAudioMediaType::create(&suggestion, supported);
    if (FAILED(hr)) return hr == E_OUTOFMEMORY ? hr : APOERR_FORMAT_NOT_SUPPORTED;
    return S_FALSE;
}

// control thread
HRESULT CBaseAudioProcessingObject::GetInputChannelCount(UINT32* pu32ChannelCount) {
    if (pu32ChannelCount == nullptr) return E_POINTER;
    // After initialization the count reads 0 until a first successful lock, and it keeps the last
    // locked value after an unlock.
    if (!initialized.load()) return APOERR_NOT_INITIALIZED;
    *pu32ChannelCount = inputChannels.load();
    return S_OK;
}

// any thread
UINT32 CBaseAudioProcessingObject::CalcInputFrames(UINT32 u32OutputFrameCount) { return u32OutputFrameCount; }

// any thread
UINT32 CBaseAudioProcessingObject::CalcOutputFrames(UINT32 u32InputFrameCount) { return u32InputFrameCount; }

// control thread
HRESULT CBaseAudioProcessingObject::LockForProcess(UINT32 u32NumInputConnections,
                                                   APO_CONNECTION_DESCRIPTOR** ppInputConnections,
                                                   UINT32 u32NumOutputConnections,
                                                   APO_CONNECTION_DESCRIPTOR** ppOutputConnections) {
    // The mutex is held through the virtual validation call and is not recursive, so an override
    // of validateConnectionInfo must not call LockForProcess or UnlockForProcess on this object.
    const std::lock_guard<std::mutex> guard(lockForProcessMutex);
    if (locked.load()) return APOERR_APO_LOCKED;
    if (regProps == nullptr) return E_FAIL;
    if (u32NumInputConnections < regProps->u32MinInputConnections ||
        u32NumInputConnections > regProps->u32MaxInputConnections ||
        u32NumOutputConnections < regProps->u32MinOutputConnections ||
        u32NumOutputConnections > regProps->u32MaxOutputConnections) {
        return APOERR_NUM_CONNECTIONS_INVALID;
    }
    // A null array is acceptable when its count is zero.
    if ((u32NumInputConnections != 0 && ppInputConnections == nullptr) ||
        (u32NumOutputConnections != 0 && ppOutputConnections == nullptr)) {
        return E_POINTER;
    }
    // Entries are checked here so that validateConnectionInfo can dereference each descriptor
    // without testing it.
    for (UINT32 i = 0; i < u32NumInputConnections; ++i) {
        if (ppInputConnections[i] == nullptr) return E_POINTER;
    }
    for (UINT32 i = 0; i < u32NumOutputConnections; ++i) {
        if (ppOutputConnections[i] == nullptr) return E_POINTER;
    }

    const HRESULT hr = validateConnectionInfo(u32NumInputConnections, ppInputConnections, u32NumOutputConnections,
                                              ppOutputConnections);
    // Nothing has been stored yet, so a refused lock leaves the object unlocked with its previous
    // channel count.
    if (FAILED(hr)) return hr;

    UINT32 channels = 0;
    UNCOMPRESSEDAUDIOFORMAT input{};
    // The format is tested again because an override of validateConnectionInfo may accept a
    // connection that has none. The count is then recorded as 0, as it is when there are no
    // inputs.
    if (u32NumInputConnections != 0 && ppInputConnections[0]->pFormat != nullptr &&
        SUCCEEDED(ppInputConnections[0]->pFormat->GetUncompressedAudioFormat(&input))) {
        channels = input.dwSamplesPerFrame;
    }
    inputChannels.store(channels);
    // Stored last and with release order, so a thread that sees true through isLocked also sees
    // the channel count and whatever validation wrote before it.
    locked.store(true, std::memory_order_release);
    return S_OK;
}

// control thread
HRESULT CBaseAudioProcessingObject::UnlockForProcess() {
    const std::lock_guard<std::mutex> guard(lockForProcessMutex);
    // Locks do not nest: one unlock ends the locked state, and a second is refused.
    if (!locked.load()) return APOERR_ALREADY_UNLOCKED;
    locked.store(false, std::memory_order_release);
    return S_OK;
}

// control thread, under the lock-for-process lock. Every connection must describe a format this
// object processes and room for at least one frame; every connection must match the first input
// in the fields the flags tie together.
HRESULT CBaseAudioProcessingObject::validateConnectionInfo(UINT32 u32NumInputConnections,
                                                           APO_CONNECTION_DESCRIPTOR** ppInputConnections,
                                                           UINT32 u32NumOutputConnections,
                                                           APO_CONNECTION_DESCRIPTOR** ppOutputConnections) {
    bool haveReference = false;
    UNCOMPRESSEDAUDIOFORMAT reference{};
    // The first connection to pass becomes the reference for the rest. With no inputs, that is the
    // first output.
    auto check = [&](const APO_CONNECTION_DESCRIPTOR* connection, bool isInput) -> HRESULT {
        UNCOMPRESSEDAUDIOFORMAT format{};
        // The order matters: the null test guards the call, and the format is validated only after
        // it has been filled in.
        if (connection->pFormat == nullptr || connection->u32MaxFrameCount == 0 ||
            FAILED(connection->pFormat->GetUncompressedAudioFormat(&format)) ||
            FAILED(validateDefaultFormat(format, isInput))) {
            return APOERR_INVALID_CONNECTION_FORMAT;
        }
        if (!haveReference) {
            reference = format;
            haveReference = true;
        } else if (!matchesUnderFlags(format, reference, regProps->Flags)) {
            return APOERR_INVALID_CONNECTION_FORMAT;
        }
        return S_OK;
    };
    for (UINT32 i = 0; i < u32NumInputConnections; ++i) {
        const HRESULT hr = check(ppInputConnections[i], true);
        if (FAILED(hr)) return hr;
    }
    // Outputs come after inputs so that an input, when there is one, sets the reference.
    for (UINT32 i = 0; i < u32NumOutputConnections; ++i) {
        const HRESULT hr = check(ppOutputConnections[i], false);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// control thread. Linear integer samples of 8 to 32 bits in containers of 1 to 4 bytes, or
// 32-bit floats; at least one channel and a positive, finite rate.
HRESULT CBaseAudioProcessingObject::validateDefaultFormat(const UNCOMPRESSEDAUDIOFORMAT& format, bool /*isInput*/) {
    // Valid bits may be fewer than the container holds but not more: 24 bits pass in 3 or 4 bytes
    // and fail in 2, where 2 * 8 is 16. The upper limit on the container size also bounds that
    // product.
    const bool pcm = format.guidFormatType == KSDATAFORMAT_SUBTYPE_PCM && format.dwBytesPerSampleContainer >= 1 &&
                     format.dwBytesPerSampleContainer <= 4 && format.dwValidBitsPerSample >= 8 &&
                     format.dwValidBitsPerSample <= format.dwBytesPerSampleContainer * 8;
    const bool ieeeFloat = format.guidFormatType == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT &&
                           format.dwBytesPerSampleContainer == 4 && format.dwValidBitsPerSample == 32;
    // The channel mask is not examined, so a format with a mask of zero can pass.
    const bool shape =
        format.dwSamplesPerFrame >= 1 && std::isfinite(format.fFramesPerSecond) && format.fFramesPerSecond > 0.0f;
    return (pcm || ieeeFloat) && shape ? S_OK : APOERR_FORMAT_NOT_SUPPORTED;
}
