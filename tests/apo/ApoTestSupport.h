// Helpers shared by the audio processing object tests: wave formats, media types and an owning
// interface pointer.
#pragma once

#include "AudioMediaType.h"

#include <gtest/gtest.h>

#include <utility>

namespace apotest {

// Owns one reference to a COM object.
template <typename T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* object) : p(object) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        reset();
        p = std::exchange(other.p, nullptr);
        return *this;
    }
    ~Ref() { reset(); }

    void reset() {
        if (p != nullptr) p->Release();
        p = nullptr;
    }
    T* get() const { return p; }
    T* operator->() const { return p; }
    T** out() {
        reset();
        return &p;
    }

private:
    T* p = nullptr;
};

inline WAVEFORMATEX pcm(WORD channels, DWORD framesPerSecond, WORD bits) {
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = framesPerSecond;
    f.wBitsPerSample = bits;
    f.nBlockAlign = static_cast<WORD>(channels * ((bits + 7) / 8));
    f.nAvgBytesPerSec = framesPerSecond * f.nBlockAlign;
    f.cbSize = 0;
    return f;
}

inline WAVEFORMATEX ieeeFloat(WORD channels, DWORD framesPerSecond) {
    WAVEFORMATEX f = pcm(channels, framesPerSecond, 32);
    f.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    return f;
}

inline Ref<IAudioMediaType> mediaType(const WAVEFORMATEX& format) {
    Ref<IAudioMediaType> type;
    EXPECT_EQ(CreateAudioMediaType(&format, sizeof format, type.out()), S_OK);
    return type;
}

inline Ref<IAudioMediaType> undescribable(HRESULT failure) {
    Ref<IAudioMediaType> type;
    const WAVEFORMATEX format = pcm(2, 48000, 16);
    EXPECT_EQ(CAudioMediaType::createUndescribable(&format, failure, type.out()), S_OK);
    return type;
}

inline UNCOMPRESSEDAUDIOFORMAT describe(IAudioMediaType* type) {
    UNCOMPRESSEDAUDIOFORMAT u{};
    EXPECT_EQ(type->GetUncompressedAudioFormat(&u), S_OK);
    return u;
}

// The current reference count of a COM object, read without changing it.
inline ULONG refCountOf(IUnknown* object) {
    object->AddRef();
    return object->Release();
}

// A distinctive failure for checking that codes are passed on unchanged.
inline const HRESULT describeFailure = makeHresult(0x80041234u);

}  // namespace apotest
