// A reference-counted audio media type: one wave format, described as uncompressed on request.
// Control thread only (creation allocates); the reference count itself is atomic.
#pragma once

#include "ApoTypes.h"

#include <atomic>
#include <vector>

class CAudioMediaType final : public IAudioMediaType {
public:
    // Each answers S_OK with a new object holding one reference, or a failure and a null result.
    static HRESULT create(const WAVEFORMATEX* format, UINT32 formatBytes, IAudioMediaType** result) noexcept;
    static HRESULT create(const UNCOMPRESSEDAUDIOFORMAT* format, IAudioMediaType** result) noexcept;
    // A media type whose GetUncompressedAudioFormat answers `failure` (a failed HRESULT):
    // stands for a format that cannot describe itself.
    static HRESULT createUndescribable(const WAVEFORMATEX* format, HRESULT failure, IAudioMediaType** result) noexcept;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE IsCompressedFormat(BOOL* pfCompressed) override;
    HRESULT STDMETHODCALLTYPE IsEqual(IAudioMediaType* pIAudioType, DWORD* pdwFlags) override;
    const WAVEFORMATEX* STDMETHODCALLTYPE GetAudioFormat() override;
    HRESULT STDMETHODCALLTYPE GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT* pUncompressedAudioFormat) override;

private:
    CAudioMediaType(const BYTE* formatBytes, std::size_t size, HRESULT describeFailure);
    ~CAudioMediaType() = default;
    static HRESULT make(const BYTE* formatBytes, std::size_t size, HRESULT describeFailure,
                        IAudioMediaType** result) noexcept;

    std::atomic<ULONG> refCount{1};
    std::vector<BYTE> bytes;  // the WAVEFORMATEX and its cbSize extra bytes
    HRESULT describeFailure;  // S_OK for an ordinary media type
};

// The platform's creation functions, over CAudioMediaType.
HRESULT CreateAudioMediaType(const WAVEFORMATEX* pAudioFormat, UINT32 cbAudioFormatSize,
                             IAudioMediaType** ppIAudioMediaType) noexcept;
HRESULT CreateAudioMediaTypeFromUncompressedAudioFormat(const UNCOMPRESSEDAUDIOFORMAT* pUncompressedAudioFormat,
                                                        IAudioMediaType** ppIAudioMediaType) noexcept;
