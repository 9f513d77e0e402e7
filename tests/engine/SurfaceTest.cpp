/*
 * Checks the engine as a COM object: interface lookup and reference counts, simple queries,
 * locking to a format and the registration record. Each test builds its own engine, so counts and
 * formats start from a known state. The locking tests build media types from wave formats, pass
 * them through one input and one output descriptor, and then read the engine's fields to see what
 * was taken over or left alone.
 */
#include <gtest/gtest.h>

#include <AudioMediaType.h>

#include "EngineTestSupport.h"

using namespace enginetest;

namespace {

// Owns one reference to a media type and gives it back at the end of the scope, also when an
// ASSERT leaves the test early. Copying is deleted because two owners would release the same
// reference twice.
struct MediaType {
    IAudioMediaType* p = nullptr;
    MediaType() = default;
    explicit MediaType(IAudioMediaType* type) : p(type) {}
    MediaType(const MediaType&) = delete;
    MediaType& operator=(const MediaType&) = delete;
    ~MediaType() {
        if (p != nullptr) p->Release();
    }
};

// Only 32 bits is tagged as float; other depths become PCM, despite the function's name. The byte
// fields follow from the arguments: 44100 Hz, 2 channels and 16 bits give a block of 4 bytes and
// 176400 bytes per second.
WAVEFORMATEX floatFormat(DWORD rate, WORD channels, WORD bits) {
    WAVEFORMATEX w{};
    w.wFormatTag = bits == 32 ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
    w.nChannels = channels;
    w.nSamplesPerSec = rate;
    w.wBitsPerSample = bits;
    w.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    w.nAvgBytesPerSec = rate * w.nBlockAlign;
    w.cbSize = 0;
    return w;
}

// The caller receives the new reference and must release it, which the tests do by wrapping the
// result in MediaType. A failed create is recorded as a test failure but does not stop the caller.
IAudioMediaType* mediaType(DWORD rate, WORD channels, WORD bits) {
    const WAVEFORMATEX w = floatFormat(rate, channels, bits);
    IAudioMediaType* type = nullptr;
    EXPECT_EQ(CAudioMediaType::create(&w, sizeof w, &type), S_OK);
    return type;
}

// Both descriptors carry the same maxFrames and live on this stack frame, so they are valid only
// during the LockForProcess call.
HRESULT lock(MinimalAPO& e, IAudioMediaType* inFormat, IAudioMediaType* outFormat, UINT32 maxFrames) {
    APO_CONNECTION_DESCRIPTOR in{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, maxFrames, inFormat, 0};
    APO_CONNECTION_DESCRIPTOR out{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, maxFrames, outFormat, 0};
    APO_CONNECTION_DESCRIPTOR* ins[] = {&in};
    APO_CONNECTION_DESCRIPTOR* outs[] = {&out};
    return e.LockForProcess(1, ins, 1, outs);
}

}  // namespace

// The expected pointer depends on the engine, so each case holds a function that computes it. The
// cast to the exact interface has to come before the conversion to void*, because each base of the
// engine can sit at its own address.
TEST(EngineSurface, QueryInterfaceHandsOutEachInterfaceWithAReference) {
    struct Case {
        const char* name;
        IID iid;
        void* (*expected)(MinimalAPO&);
    };
    const Case cases[] = {
        {"IUnknown", IID_IUnknown, [](MinimalAPO& e) -> void* { return e.identity(); }},
        {"IAudioProcessingObject", IID_IAudioProcessingObject,
         [](MinimalAPO& e) -> void* { return static_cast<IAudioProcessingObject*>(&e); }},
        {"IAudioProcessingObjectRT", IID_IAudioProcessingObjectRT,
         [](MinimalAPO& e) -> void* { return static_cast<IAudioProcessingObjectRT*>(&e); }},
        {"IAudioProcessingObjectConfiguration", IID_IAudioProcessingObjectConfiguration,
         [](MinimalAPO& e) -> void* { return static_cast<IAudioProcessingObjectConfiguration*>(&e); }},
        {"IAudioSystemEffects", IID_IAudioSystemEffects,
         [](MinimalAPO& e) -> void* { return static_cast<IAudioSystemEffects*>(&e); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh engine per case starts with one reference, so a count of 2 shows that this one
        // query added exactly one.
        EnginePtr e = makeEngine();
        void* result = nullptr;
        EXPECT_EQ(e->NonDelegatingQueryInterface(c.iid, &result), S_OK);
        EXPECT_EQ(result, c.expected(*e));
        EXPECT_EQ(e->refCount.load(), 2);
    }
    EnginePtr e = makeEngine();
    // Starts as a non-null pointer so that the null check below proves the failed query cleared
    // it.
    void* result = &e;
    EXPECT_EQ(e->NonDelegatingQueryInterface(IID_IAudioMediaType, &result), E_NOINTERFACE);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(e->refCount.load(), 1);
}

TEST(EngineSurface, IdentityIsTheSameThroughEveryInterface) {
    EnginePtr e = makeEngine();
    void* viaRt = nullptr;
    void* viaConfig = nullptr;
    static_cast<IAudioProcessingObjectRT*>(e.get())->QueryInterface(IID_IUnknown, &viaRt);
    static_cast<IAudioProcessingObjectConfiguration*>(e.get())->QueryInterface(IID_IUnknown, &viaConfig);
    EXPECT_NE(viaRt, nullptr);
    EXPECT_EQ(viaRt, viaConfig);
    // The identity is a working IUnknown.
    auto* unknown = static_cast<IUnknown*>(viaRt);
    // The creating reference and the two queries make 3, so AddRef answers 4 and Release goes back
    // to 3. This also shows that the identity counts on the engine's own counter.
    EXPECT_EQ(unknown->AddRef(), 4u);
    EXPECT_EQ(unknown->Release(), 3u);
}

TEST(EngineSurface, LastReleaseDeletesTheEngine) {
    // Held by a bare pointer because the final Release deletes the object; nothing may touch the
    // engine after the count reaches 0.
    auto* engine = new MinimalAPO();
    IAudioProcessingObject* apo = engine;
    EXPECT_EQ(apo->AddRef(), 2u);
    EXPECT_EQ(apo->Release(), 1u);
    EXPECT_EQ(apo->Release(), 0u);  // AddressSanitizer reports a leak if the engine survived
}

TEST(EngineSurface, SimpleAnswers) {
    EnginePtr e = makeInitialisedEngine();
    BYTE data[sizeof(APOInitSystemEffects)] = {};
    EXPECT_EQ(e->Initialize(sizeof(APOInitSystemEffects), data), S_OK);
    EXPECT_EQ(e->Initialize(40, data), E_INVALIDARG);
    // Null data is refused as an invalid argument whatever the size, while a size of 0 with real
    // data gives E_POINTER. The two zero-size cases together pin down which answer wins.
    EXPECT_EQ(e->Initialize(sizeof(APOInitSystemEffects), nullptr), E_INVALIDARG);
    EXPECT_EQ(e->Initialize(0, nullptr), E_INVALIDARG);
    EXPECT_EQ(e->Initialize(0, data), E_POINTER);
    EXPECT_EQ(e->CalcInputFrames(480), 480u);
    EXPECT_EQ(e->CalcOutputFrames(480), 480u);
    EXPECT_EQ(e->Reset(), S_OK);
    HNSTIME latency = 99;
    // The engine is not locked here, yet a null pointer still gives E_POINTER, so the pointer is
    // checked ahead of the lock state.
    EXPECT_EQ(e->GetLatency(nullptr), E_POINTER);
    // Having a format is not enough: the latency is answered only between a successful
    // LockForProcess and UnlockForProcess.
    EXPECT_EQ(e->GetLatency(&latency), APOERR_ALREADY_UNLOCKED);
}

TEST(EngineSurface, LockForProcessInitialisesFromTheInputFormat) {
    EnginePtr e = makeEngine();
    MediaType in(mediaType(44100, 2, 16));
    MediaType out(mediaType(44100, 2, 16));
    ASSERT_EQ(lock(*e, in.p, out.p, 512), S_OK);
    EXPECT_EQ(e->sampleRate, 44100u);
    EXPECT_EQ(e->channelCount, 2u);
    EXPECT_EQ(e->bitsPerSample, 16);
    EXPECT_EQ(e->maxFrameCount, 512u);
    EXPECT_TRUE(e->formatReady);
    // The delay length is half the sample rate, 44100 / 2. The reverse length below is 512 frames
    // times 2 channels times 20, or 20480.
    EXPECT_EQ(e->delayLength, 22050);
    EXPECT_EQ(e->reverseLength, 512 * 2 * 20);
    HNSTIME latency = 99;
    EXPECT_EQ(e->GetLatency(&latency), S_OK);
    EXPECT_EQ(latency, 0);
    EXPECT_EQ(e->UnlockForProcess(), S_OK);
    EXPECT_EQ(e->GetLatency(&latency), APOERR_ALREADY_UNLOCKED);
}

TEST(EngineSurface, LockForProcessRefusals) {
    {
        SCOPED_TRACE("output format that cannot describe itself");
        EnginePtr e = makeEngine();
        const WAVEFORMATEX w = floatFormat(48000, 1, 32);
        IAudioMediaType* broken = nullptr;
        ASSERT_EQ(CAudioMediaType::createUndescribable(&w, E_FAIL, &broken), S_OK);
        MediaType out(broken);
        MediaType in(mediaType(48000, 1, 32));
        // The input format is valid, so the error can come only from the output side. The rate
        // still being 0 shows that nothing was taken from the input before the lock failed.
        EXPECT_EQ(lock(*e, in.p, out.p, 480), E_FAIL);
        EXPECT_EQ(e->sampleRate, 0u);
        EXPECT_FALSE(e->formatReady);
    }
    struct Refused {
        const char* name;
        DWORD rate;
        WORD channels;
    };
    for (const Refused& c : {Refused{"no channels", 48000, 0}, Refused{"384000 Hz", 384000, 2}}) {
        SCOPED_TRACE(c.name);
        // Starts with 48000 Hz mono already in place, so the checks below can show that a refused
        // lock keeps the earlier format. The first case would change the channel count, the second
        // both the rate and the channel count.
        EnginePtr e = makeInitialisedEngine();
        MediaType in(mediaType(c.rate, c.channels, 32));
        MediaType out(mediaType(c.rate, c.channels, 32));
        EXPECT_TRUE(FAILED(lock(*e, in.p, out.p, 480)));
        EXPECT_EQ(e->sampleRate, 48000u);
        EXPECT_EQ(e->channelCount, 1u);
        EXPECT_TRUE(e->formatReady);
        HNSTIME latency = 0;
        // The format is still ready, but a refused lock must not count as locked.
        EXPECT_EQ(e->GetLatency(&latency), APOERR_ALREADY_UNLOCKED);
    }
}

TEST(EngineSurface, RegistrationRecordCopy) {
    EnginePtr e = makeEngine();
    APO_REG_PROPERTIES* props = nullptr;
    ASSERT_EQ(e->GetRegistrationProperties(&props), S_OK);
    ASSERT_NE(props, nullptr);
    EXPECT_EQ(props->clsid, makeGuid("3B5E9A72-C041-4D8E-A6F3-19D0E7B2C84A"));
    EXPECT_EQ(static_cast<UINT32>(props->Flags), 15u);
    EXPECT_EQ(std::u16string(props->szFriendlyName), u"VelothrixAPO");
    EXPECT_EQ(props->u32MajorVersion, 1u);
    EXPECT_EQ(props->u32MinorVersion, 0u);
    EXPECT_EQ(props->u32MinInputConnections, 1u);
    EXPECT_EQ(props->u32MaxInputConnections, 1u);
    EXPECT_EQ(props->u32MinOutputConnections, 1u);
    EXPECT_EQ(props->u32MaxOutputConnections, 1u);
    EXPECT_EQ(props->u32MaxInstances, 0xFFFFFFFFu);
    EXPECT_EQ(props->u32NumAPOInterfaces, 1u);
    EXPECT_EQ(props->iidAPOInterfaceList[0], IID_IAudioProcessingObject);
    // The record is a copy owned by the caller and has to go back through the COM task allocator.
    CoTaskMemFree(props);
}
