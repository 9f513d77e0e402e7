/*
 * Keeps one wave format as a private byte copy inside a reference-counted COM object and decodes
 * those bytes when asked. The factory methods check or build a wave record, then hand it to make,
 * which does the allocation. GetUncompressedAudioFormat does the decoding, and IsCompressedFormat
 * and IsEqual build on its answer. Decoding relies on the size checks made at creation, so a new
 * way to construct the object must keep the rule that the stored bytes cover the base record plus
 * its cbSize.
 */
#include "AudioMediaType.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace {

// Used for plain formats, which carry no mask of their own. Zero, for no channels or more than
// two, leaves the speaker layout unspecified.
DWORD defaultChannelMask(WORD channels) {
    if (channels == 1) return SPEAKER_FRONT_CENTER;
    if (channels == 2) return SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    return 0;
}

// The base record plus the bytes its cbSize announces, or 0 when `formatBytes` cannot hold them.
std::size_t wholeFormatSize(const WAVEFORMATEX* format, UINT32 formatBytes) {
    // This test must come first, because cbSize may only be read once the whole base record is
    // known to be there.
    if (formatBytes < sizeof(WAVEFORMATEX)) return 0;
    const std::size_t whole = sizeof(WAVEFORMATEX) + format->cbSize;
    // Surplus bytes are accepted but not counted: a buffer of 64 bytes with cbSize 22 gives 18 +
    // 22 = 40, while one of 39 bytes gives 0.
    if (formatBytes < whole) return 0;
    // GetUncompressedAudioFormat copies a full WAVEFORMATEXTENSIBLE out of the stored bytes, so a
    // shorter tail under this tag would make it read past their end.
    if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE && format->cbSize < waveFormatExtensibleExtraBytes) return 0;
    return whole;
}

}  // namespace

// The vector copies the range, so the caller's record need not outlive this call.
CAudioMediaType::CAudioMediaType(const BYTE* formatBytes, std::size_t size, HRESULT failure)
    : bytes(formatBytes, formatBytes + size), describeFailure(failure) {}

HRESULT CAudioMediaType::make(const BYTE* formatBytes, std::size_t size, HRESULT failure,
                              IAudioMediaType** result) noexcept {
    // Both the object and its byte vector allocate, and this function is noexcept, so bad_alloc is
    // turned into a code here. The result stays as the caller set it on failure, which is why each
    // factory nulls it first.
    try {
        *result = new CAudioMediaType(formatBytes, size, failure);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// control thread
HRESULT CAudioMediaType::create(const WAVEFORMATEX* format, UINT32 formatBytes, IAudioMediaType** result) noexcept {
    if (result == nullptr) return E_POINTER;
    *result = nullptr;
    if (format == nullptr) return E_POINTER;
    const std::size_t size = wholeFormatSize(format, formatBytes);
    if (size == 0) return E_INVALIDARG;
    return make(reinterpret_cast<const BYTE*>(format), size, S_OK, result);
}

// control thread
HRESULT CAudioMediaType::create(const UNCOMPRESSEDAUDIOFORMAT* format, IAudioMediaType** result) noexcept {
    if (result == nullptr) return E_POINTER;
    *result = nullptr;
    if (format == nullptr) return E_POINTER;

    const bool isPcm = format->guidFormatType == KSDATAFORMAT_SUBTYPE_PCM;
    const bool isFloat = format->guidFormatType == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    constexpr DWORD maxWord = std::numeric_limits<WORD>::max();
    const float rate = format->fFramesPerSecond;
    if (!isPcm && !isFloat) return APOERR_FORMAT_NOT_SUPPORTED;
    // These limits make the narrowing casts below lossless. The container limit is 65535 / 8 =
    // 8191 bytes, whose 65528 bits still fit a WORD. The finite test also turns away NaN, which
    // the two range comparisons would let through. A rate of zero passes.
    if (format->dwSamplesPerFrame > maxWord || format->dwBytesPerSampleContainer > maxWord / 8 ||
        format->dwValidBitsPerSample > maxWord || !std::isfinite(rate) || rate < 0.0f || rate > 4.0e9f) {
        return E_INVALIDARG;
    }
    // The products are formed in 64 bits so that an overflow can be seen instead of wrapping. Two
    // channels of 4 bytes give a block of 8, and at 48000 frames that is 384000 bytes per second.
    const std::uint64_t blockAlign =
        std::uint64_t{format->dwSamplesPerFrame} * std::uint64_t{format->dwBytesPerSampleContainer};
    // The wave record holds a whole number of frames, so 44100.4 is stored as 44100 and is read
    // back as that.
    const auto framesPerSecond = static_cast<DWORD>(std::lround(rate));
    const std::uint64_t bytesPerSecond = blockAlign * framesPerSecond;
    if (blockAlign > maxWord || bytesPerSecond > std::numeric_limits<DWORD>::max()) return E_INVALIDARG;

    // Always extensible: only that form carries valid bits and a channel mask.
    WAVEFORMATEXTENSIBLE wfx{};
    wfx.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    wfx.Format.nChannels = static_cast<WORD>(format->dwSamplesPerFrame);
    wfx.Format.nSamplesPerSec = framesPerSecond;
    wfx.Format.nAvgBytesPerSec = static_cast<DWORD>(bytesPerSecond);
    wfx.Format.nBlockAlign = static_cast<WORD>(blockAlign);
    // This is the container width; the valid bits go in their own field. Samples of 24 bits in 4
    // bytes give 32 here and 24 there.
    wfx.Format.wBitsPerSample = static_cast<WORD>(format->dwBytesPerSampleContainer * 8);
    wfx.Format.cbSize = waveFormatExtensibleExtraBytes;
    wfx.Samples.wValidBitsPerSample = static_cast<WORD>(format->dwValidBitsPerSample);
    wfx.dwChannelMask = format->dwChannelMask;
    wfx.SubFormat = format->guidFormatType;
    // The record is a local, which is enough because the new object takes its own copy.
    return make(reinterpret_cast<const BYTE*>(&wfx), sizeof wfx, S_OK, result);
}

// control thread
HRESULT CAudioMediaType::createUndescribable(const WAVEFORMATEX* format, HRESULT failure,
                                             IAudioMediaType** result) noexcept {
    if (result == nullptr) return E_POINTER;
    *result = nullptr;
    if (format == nullptr) return E_POINTER;
    // A success code would leave the object describable, since GetUncompressedAudioFormat refuses
    // only on a failed HRESULT.
    if (SUCCEEDED(failure)) return E_INVALIDARG;
    WAVEFORMATEX base = *format;
    // Zero also keeps the announced size equal to the bytes stored. IsEqual uses cbSize to decide
    // how far to read.
    base.cbSize = 0;  // only the base record is kept
    return make(reinterpret_cast<const BYTE*>(&base), sizeof base, failure, result);
}

// any thread
HRESULT CAudioMediaType::QueryInterface(REFIID riid, void** ppvObject) {
    if (ppvObject == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IAudioMediaType) {
        *ppvObject = static_cast<IAudioMediaType*>(this);
        // The pointer handed out carries its own reference, which the client must release.
        AddRef();
        return S_OK;
    }
    *ppvObject = nullptr;
    return E_NOINTERFACE;
}

// any thread
ULONG CAudioMediaType::AddRef() { return refCount.fetch_add(1, std::memory_order_relaxed) + 1; }

// any thread
ULONG CAudioMediaType::Release() {
    // The release half publishes this thread's last use of the object, and the acquire half lets
    // the thread that deletes it see every other thread's. The count is kept in a local because
    // the member is gone after the delete.
    const ULONG remaining = refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (remaining == 0) delete this;
    return remaining;
}

// any thread
HRESULT CAudioMediaType::IsCompressedFormat(BOOL* pfCompressed) {
    if (pfCompressed == nullptr) return E_POINTER;
    // A real structure is passed because a null pointer would itself fail and be mistaken for a
    // compressed format.
    UNCOMPRESSEDAUDIOFORMAT ignored{};
    // A format that cannot be described as uncompressed samples is, to a client, compressed.
    *pfCompressed = FAILED(GetUncompressedAudioFormat(&ignored)) ? TRUE : FALSE;
    return S_OK;
}

// any thread
HRESULT CAudioMediaType::IsEqual(IAudioMediaType* pIAudioType, DWORD* pdwFlags) {
    if (pIAudioType == nullptr || pdwFlags == nullptr) return E_POINTER;
    *pdwFlags = 0;
    const WAVEFORMATEX* mine = GetAudioFormat();
    const WAVEFORMATEX* theirs = pIAudioType->GetAudioFormat();
    if (theirs == nullptr) return E_POINTER;

    UNCOMPRESSEDAUDIOFORMAT a{};
    UNCOMPRESSEDAUDIOFORMAT b{};
    const bool aDescribed = SUCCEEDED(GetUncompressedAudioFormat(&a));
    const bool bDescribed = SUCCEEDED(pIAudioType->GetUncompressedAudioFormat(&b));
    // When both sides describe themselves the sample types are compared, so plain PCM and
    // extensible PCM count as the same type. When neither does, the raw tags decide. When only one
    // does, the types differ.
    const bool sameType = aDescribed && bDescribed
                              ? a.guidFormatType == b.guidFormatType
                              : !aDescribed && !bDescribed && mine->wFormatTag == theirs->wFormatTag;
    if (sameType) *pdwFlags |= AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES;

    const std::size_t mySize = sizeof(WAVEFORMATEX) + mine->cbSize;
    const std::size_t theirSize = sizeof(WAVEFORMATEX) + theirs->cbSize;
    // Equal sizes are required before either comparison, so neither reads past the shorter record.
    // Two plain records with cbSize 0 that differ only in rate still get the user-data flag, since
    // they have no extra bytes to differ in.
    if (mySize == theirSize && std::memcmp(mine, theirs, mySize) == 0) {
        *pdwFlags |= AUDIOMEDIATYPE_EQUAL_FORMAT_DATA | AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA;
    } else if (mySize == theirSize && std::memcmp(reinterpret_cast<const BYTE*>(mine) + sizeof(WAVEFORMATEX),
                                                  reinterpret_cast<const BYTE*>(theirs) + sizeof(WAVEFORMATEX),
                                                  mySize - sizeof(WAVEFORMATEX)) == 0) {
        *pdwFlags |= AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA;
    }
    return S_OK;
}

// any thread
const WAVEFORMATEX* CAudioMediaType::GetAudioFormat() { return reinterpret_cast<const WAVEFORMATEX*>(bytes.data()); }

// any thread
HRESULT CAudioMediaType::GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT* pUncompressedAudioFormat) {
    // This comes before any decoding because an undescribable object may hold an extensible tag
    // with no tail behind it.
    if (FAILED(describeFailure)) return describeFailure;
    if (pUncompressedAudioFormat == nullptr) return E_POINTER;
    const WAVEFORMATEX& wfx = *GetAudioFormat();

    // The answer is built in a local, so the caller's structure is left untouched on failure.
    UNCOMPRESSEDAUDIOFORMAT out{};
    out.dwSamplesPerFrame = wfx.nChannels;
    // Rounds up to whole bytes: 20 bits give 27 / 8 = 3, and 16 bits give 23 / 8 = 2.
    out.dwBytesPerSampleContainer = (DWORD{wfx.wBitsPerSample} + 7) / 8;
    out.dwValidBitsPerSample = wfx.wBitsPerSample;
    out.fFramesPerSecond = static_cast<FLOAT>(wfx.nSamplesPerSec);
    out.dwChannelMask = defaultChannelMask(wfx.nChannels);
    switch (wfx.wFormatTag) {
        case WAVE_FORMAT_PCM: out.guidFormatType = KSDATAFORMAT_SUBTYPE_PCM; break;
        case WAVE_FORMAT_IEEE_FLOAT: out.guidFormatType = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT; break;
        case WAVE_FORMAT_EXTENSIBLE: {
            // create() guaranteed the extensible tail is present.
            WAVEFORMATEXTENSIBLE ext{};
            // The copy stops at the size of the structure even when cbSize announces more.
            std::memcpy(&ext, bytes.data(), sizeof ext);
            if (ext.SubFormat != KSDATAFORMAT_SUBTYPE_PCM && ext.SubFormat != KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) {
                return APOERR_FORMAT_NOT_SUPPORTED;
            }
            out.guidFormatType = ext.SubFormat;
            // Zero valid bits leaves the container width set above in place.
            if (ext.Samples.wValidBitsPerSample != 0) out.dwValidBitsPerSample = ext.Samples.wValidBitsPerSample;
            out.dwChannelMask = ext.dwChannelMask;
            break;
        }
        default: return APOERR_FORMAT_NOT_SUPPORTED;
    }
    *pUncompressedAudioFormat = out;
    return S_OK;
}

// control thread
HRESULT CreateAudioMediaType(const WAVEFORMATEX* pAudioFormat, UINT32 cbAudioFormatSize,
                             IAudioMediaType** ppIAudioMediaType) noexcept {
    return CAudioMediaType::create(pAudioFormat, cbAudioFormatSize, ppIAudioMediaType);
}

// control thread
HRESULT CreateAudioMediaTypeFromUncompressedAudioFormat(const UNCOMPRESSEDAUDIOFORMAT* pUncompressedAudioFormat,
                                                        IAudioMediaType** ppIAudioMediaType) noexcept {
    return CAudioMediaType::create(pUncompressedAudioFormat, ppIAudioMediaType);
}
