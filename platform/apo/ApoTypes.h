// COM basics and the audio processing object interfaces. On Windows the platform's headers
// give the COM basics and wave formats, and only the audio processing object part is ours
// (the toolchain has no library for it); the names, values, member order and interface slot
// order here are the ones code written against that platform expects.
#pragma once

#include <windows.h>
#ifdef _WIN32
#include <mmreg.h>
#endif

#include <cstddef>
#include <cstdint>

// Windows calls COM methods with __stdcall on 32-bit x86; on Linux the default convention is used.
#ifndef _WIN32
#define STDMETHODCALLTYPE

using FLOAT = float;
#endif
using HNSTIME = LONGLONG;

// ---------------------------------------------------------------------------------------------
// GUID

#ifndef _WIN32
struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};
static_assert(sizeof(GUID) == 16);

using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

constexpr bool operator==(const GUID& a, const GUID& b) noexcept {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
}

constexpr bool IsEqualGUID(REFGUID a, REFGUID b) noexcept { return a == b; }
constexpr bool IsEqualIID(REFIID a, REFIID b) noexcept { return a == b; }
constexpr bool IsEqualCLSID(REFCLSID a, REFCLSID b) noexcept { return a == b; }

#endif

namespace apo::detail {
consteval unsigned hexDigit(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    throw "not a hexadecimal digit in a GUID";  // reached only at compile time: a build error
}
consteval std::uint64_t hexField(const char* text, int digits) {
    std::uint64_t value = 0;
    for (int i = 0; i < digits; ++i) value = (value << 4) | hexDigit(text[i]);
    return value;
}
}  // namespace apo::detail

// makeGuid("FD7F2B29-24D0-4B5C-B177-592C39F9CA10"), with or without braces; checked at compile time.
template <std::size_t N>
consteval GUID makeGuid(const char (&text)[N]) {
    static_assert(N == 37 || N == 39, "a GUID is written as 8-4-4-4-12 hexadecimal digits");
    const char* s = N == 39 ? text + 1 : text;
    if (N == 39 && (text[0] != '{' || text[37] != '}')) throw "unbalanced braces in a GUID";
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') throw "misplaced dash in a GUID";
    GUID g{};
    g.Data1 = static_cast<DWORD>(apo::detail::hexField(s, 8));
    g.Data2 = static_cast<WORD>(apo::detail::hexField(s + 9, 4));
    g.Data3 = static_cast<WORD>(apo::detail::hexField(s + 14, 4));
    g.Data4[0] = static_cast<BYTE>(apo::detail::hexField(s + 19, 2));
    g.Data4[1] = static_cast<BYTE>(apo::detail::hexField(s + 21, 2));
    for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<BYTE>(apo::detail::hexField(s + 24 + 2 * i, 2));
    return g;
}

// ---------------------------------------------------------------------------------------------
// Result codes

constexpr HRESULT makeHresult(std::uint32_t bits) noexcept { return static_cast<HRESULT>(bits); }

#ifndef _WIN32
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOINTERFACE = makeHresult(0x80004002u);
constexpr HRESULT E_POINTER = makeHresult(0x80004003u);
constexpr HRESULT E_FAIL = makeHresult(0x80004005u);
constexpr HRESULT E_OUTOFMEMORY = makeHresult(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = makeHresult(0x80070057u);
#endif
constexpr HRESULT APOERR_ALREADY_INITIALIZED = makeHresult(0x887D0001u);
constexpr HRESULT APOERR_NOT_INITIALIZED = makeHresult(0x887D0002u);
constexpr HRESULT APOERR_NUM_CONNECTIONS_INVALID = makeHresult(0x887D0003u);
constexpr HRESULT APOERR_FORMAT_NOT_SUPPORTED = makeHresult(0x887D0004u);
constexpr HRESULT APOERR_INVALID_CONNECTION_FORMAT = makeHresult(0x887D0005u);
constexpr HRESULT APOERR_ALREADY_UNLOCKED = makeHresult(0x887D0006u);
constexpr HRESULT APOERR_APO_LOCKED = makeHresult(0x887D0007u);

#ifndef _WIN32
constexpr bool SUCCEEDED(HRESULT hr) noexcept { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) noexcept { return hr < 0; }
#endif

// ---------------------------------------------------------------------------------------------
// Interface identifiers

#ifndef _WIN32
inline constexpr IID IID_IUnknown = makeGuid("00000000-0000-0000-C000-000000000046");
#endif
inline constexpr IID IID_IAudioMediaType = makeGuid("4E997F73-B71F-4798-873B-ED7DFCF15B4D");
inline constexpr IID IID_IAudioProcessingObject = makeGuid("FD7F2B29-24D0-4B5C-B177-592C39F9CA10");
inline constexpr IID IID_IAudioProcessingObjectRT = makeGuid("9E1D6A6D-DDBC-4E95-A4C7-AD64BA37846C");
inline constexpr IID IID_IAudioProcessingObjectConfiguration = makeGuid("0E5ED805-ABA6-49C3-8F9A-2B8C889C4FA8");
inline constexpr IID IID_IAudioSystemEffects = makeGuid("5FA00F27-ADD6-499A-8A9D-6B98521FA75B");

// Sub-formats of an extensible wave format, and the format types of an uncompressed description.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = makeGuid("00000001-0000-0010-8000-00AA00389B71");
inline constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = makeGuid("00000003-0000-0010-8000-00AA00389B71");

// ---------------------------------------------------------------------------------------------
// Task memory: blocks handed across an interface and freed by the receiver.

#ifndef _WIN32
LPVOID CoTaskMemAlloc(SIZE_T cb) noexcept;
void CoTaskMemFree(LPVOID pv) noexcept;
#endif

// ---------------------------------------------------------------------------------------------
// IUnknown. Interfaces have no virtual destructor (it would take a slot in the table); objects
// are destroyed by their own Release. The protected destructor keeps `delete` through them out.

#ifndef _WIN32
struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

protected:
    IUnknown() = default;
    IUnknown(const IUnknown&) = default;
    IUnknown& operator=(const IUnknown&) = default;
    ~IUnknown() = default;
};
#endif

// The unknown that owns an object's identity and reference count; the IUnknown operations of the
// object's other interfaces forward to it (or to an outer object when aggregated).
struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;

protected:
    INonDelegatingUnknown() = default;
    INonDelegatingUnknown(const INonDelegatingUnknown&) = default;
    INonDelegatingUnknown& operator=(const INonDelegatingUnknown&) = default;
    ~INonDelegatingUnknown() = default;
};

struct IPropertyStore;       // opaque here: only carried in APOInitSystemEffects
struct IMMDeviceCollection;  // opaque here: only carried in APOInitSystemEffects

// ---------------------------------------------------------------------------------------------
// Wave formats, packed as on Windows.

#ifndef _WIN32
constexpr WORD WAVE_FORMAT_PCM = 0x0001;
constexpr WORD WAVE_FORMAT_IEEE_FLOAT = 0x0003;
constexpr WORD WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

#pragma pack(push, 1)
struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;  // bytes of format-specific data that follow this record
};

struct WAVEFORMATEXTENSIBLE {
    WAVEFORMATEX Format;
    union {
        WORD wValidBitsPerSample;
        WORD wSamplesPerBlock;
        WORD wReserved;
    } Samples;
    DWORD dwChannelMask;
    GUID SubFormat;
};
#pragma pack(pop)
#endif
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);
// What follows the base record in an extensible format.
constexpr WORD waveFormatExtensibleExtraBytes = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);

#ifndef _WIN32
constexpr DWORD SPEAKER_FRONT_LEFT = 0x1;
constexpr DWORD SPEAKER_FRONT_RIGHT = 0x2;
constexpr DWORD SPEAKER_FRONT_CENTER = 0x4;
#endif

struct UNCOMPRESSEDAUDIOFORMAT {
    GUID guidFormatType;  // KSDATAFORMAT_SUBTYPE_PCM or KSDATAFORMAT_SUBTYPE_IEEE_FLOAT
    DWORD dwSamplesPerFrame;
    DWORD dwBytesPerSampleContainer;
    DWORD dwValidBitsPerSample;
    FLOAT fFramesPerSecond;
    DWORD dwChannelMask;
};

// Bits answered by IAudioMediaType::IsEqual.
constexpr DWORD AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES = 0x1;
constexpr DWORD AUDIOMEDIATYPE_EQUAL_FORMAT_DATA = 0x2;
constexpr DWORD AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA = 0x4;

struct IAudioMediaType : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE IsCompressedFormat(BOOL* pfCompressed) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsEqual(IAudioMediaType* pIAudioType, DWORD* pdwFlags) = 0;
    virtual const WAVEFORMATEX* STDMETHODCALLTYPE GetAudioFormat() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT* pUncompressedAudioFormat) = 0;

protected:
    IAudioMediaType() = default;
    IAudioMediaType(const IAudioMediaType&) = default;
    IAudioMediaType& operator=(const IAudioMediaType&) = default;
    ~IAudioMediaType() = default;
};

// ---------------------------------------------------------------------------------------------
// Connections and registration

enum APO_BUFFER_FLAGS : UINT32 {
    BUFFER_INVALID = 0,
    BUFFER_VALID = 1,
    BUFFER_SILENT = 2,
};

// One block as handed to APOProcess.
struct APO_CONNECTION_PROPERTY {
    UINT_PTR pBuffer;  // first sample: 32-bit floats, frames interleaved
    UINT32 u32ValidFrameCount;
    APO_BUFFER_FLAGS u32BufferFlags;
    UINT32 u32Signature;
};

enum APO_CONNECTION_BUFFER_TYPE : UINT32 {
    APO_CONNECTION_BUFFER_TYPE_ALLOCATED = 0,
    APO_CONNECTION_BUFFER_TYPE_EXTERNAL = 1,
    APO_CONNECTION_BUFFER_TYPE_DEPENDANT = 2,
};

// One connection as handed to LockForProcess.
struct APO_CONNECTION_DESCRIPTOR {
    APO_CONNECTION_BUFFER_TYPE Type;
    UINT_PTR pBuffer;
    UINT32 u32MaxFrameCount;
    IAudioMediaType* pFormat;
    UINT32 u32Signature;
};

enum APO_FLAG : UINT32 {
    APO_FLAG_NONE = 0x0,
    APO_FLAG_INPLACE = 0x1,
    APO_FLAG_SAMPLESPERFRAME_MUST_MATCH = 0x2,
    APO_FLAG_FRAMESPERSECOND_MUST_MATCH = 0x4,
    APO_FLAG_BITSPERSAMPLE_MUST_MATCH = 0x8,
    APO_FLAG_DEFAULT =
        APO_FLAG_SAMPLESPERFRAME_MUST_MATCH | APO_FLAG_FRAMESPERSECOND_MUST_MATCH | APO_FLAG_BITSPERSAMPLE_MUST_MATCH,
};
constexpr APO_FLAG operator|(APO_FLAG a, APO_FLAG b) noexcept {
    return static_cast<APO_FLAG>(static_cast<UINT32>(a) | static_cast<UINT32>(b));
}
constexpr APO_FLAG operator&(APO_FLAG a, APO_FLAG b) noexcept {
    return static_cast<APO_FLAG>(static_cast<UINT32>(a) & static_cast<UINT32>(b));
}

// Registration record. The interface list is declared with one entry; a record with more
// interfaces is allocated with room for them after the struct.
struct APO_REG_PROPERTIES {
    CLSID clsid;
    APO_FLAG Flags;
    WCHAR szFriendlyName[256];
    WCHAR szCopyrightInfo[256];
    UINT32 u32MajorVersion;
    UINT32 u32MinorVersion;
    UINT32 u32MinInputConnections;
    UINT32 u32MaxInputConnections;
    UINT32 u32MinOutputConnections;
    UINT32 u32MaxOutputConnections;
    UINT32 u32MaxInstances;
    UINT32 u32NumAPOInterfaces;
    IID iidAPOInterfaceList[1];
};

struct APOInitBaseStruct {
    UINT32 cbSize;
    CLSID clsid;
};

// What a system-effect host passes to Initialize.
struct APOInitSystemEffects {
    APOInitBaseStruct APOInit;
    IPropertyStore* pAPOEndpointProperties;
    IPropertyStore* pAPOSystemEffectsProperties;
    void* pReserved;
    IMMDeviceCollection* pDeviceCollection;
};
static_assert(sizeof(APOInitSystemEffects) == (sizeof(void*) == 8 ? 56 : 36));

// ---------------------------------------------------------------------------------------------
// The audio processing object interfaces, operations in slot order.

struct IAudioProcessingObject : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetLatency(HNSTIME* pTime) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRegistrationProperties(APO_REG_PROPERTIES** ppRegProps) = 0;
    virtual HRESULT STDMETHODCALLTYPE Initialize(UINT32 cbDataSize, BYTE* pbyData) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsInputFormatSupported(IAudioMediaType* pOppositeFormat,
                                                             IAudioMediaType* pRequestedInputFormat,
                                                             IAudioMediaType** ppSupportedInputFormat) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsOutputFormatSupported(IAudioMediaType* pOppositeFormat,
                                                              IAudioMediaType* pRequestedOutputFormat,
                                                              IAudioMediaType** ppSupportedOutputFormat) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInputChannelCount(UINT32* pu32ChannelCount) = 0;

protected:
    IAudioProcessingObject() = default;
    IAudioProcessingObject(const IAudioProcessingObject&) = default;
    IAudioProcessingObject& operator=(const IAudioProcessingObject&) = default;
    ~IAudioProcessingObject() = default;
};

struct IAudioProcessingObjectRT : public IUnknown {
    virtual void STDMETHODCALLTYPE APOProcess(UINT32 u32NumInputConnections,
                                              APO_CONNECTION_PROPERTY** ppInputConnections,
                                              UINT32 u32NumOutputConnections,
                                              APO_CONNECTION_PROPERTY** ppOutputConnections) = 0;
    virtual UINT32 STDMETHODCALLTYPE CalcInputFrames(UINT32 u32OutputFrameCount) = 0;
    virtual UINT32 STDMETHODCALLTYPE CalcOutputFrames(UINT32 u32InputFrameCount) = 0;

protected:
    IAudioProcessingObjectRT() = default;
    IAudioProcessingObjectRT(const IAudioProcessingObjectRT&) = default;
    IAudioProcessingObjectRT& operator=(const IAudioProcessingObjectRT&) = default;
    ~IAudioProcessingObjectRT() = default;
};

struct IAudioProcessingObjectConfiguration : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE LockForProcess(UINT32 u32NumInputConnections,
                                                     APO_CONNECTION_DESCRIPTOR** ppInputConnections,
                                                     UINT32 u32NumOutputConnections,
                                                     APO_CONNECTION_DESCRIPTOR** ppOutputConnections) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnlockForProcess() = 0;

protected:
    IAudioProcessingObjectConfiguration() = default;
    IAudioProcessingObjectConfiguration(const IAudioProcessingObjectConfiguration&) = default;
    IAudioProcessingObjectConfiguration& operator=(const IAudioProcessingObjectConfiguration&) = default;
    ~IAudioProcessingObjectConfiguration() = default;
};

// Marks a system effect; no operations of its own.
struct IAudioSystemEffects : public IUnknown {
protected:
    IAudioSystemEffects() = default;
    IAudioSystemEffects(const IAudioSystemEffects&) = default;
    IAudioSystemEffects& operator=(const IAudioSystemEffects&) = default;
    ~IAudioSystemEffects() = default;
};
