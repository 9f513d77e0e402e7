// The engine's COM surface: identity and references, the operations it answers itself, and
// LockForProcess over the base's connection checks.
#include "ApoTestSupport.h"

#include <EngineFixture.h>
#include <MinimalAPO.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

using apotest::describe;
using apotest::describeFailure;
using apotest::ieeeFloat;
using apotest::mediaType;
using apotest::pcm;
using apotest::Ref;
using apotest::undescribable;

namespace {

// Drives the engine through its COM interfaces, then reads its fields to see what each call did.
// Fixture tests borrow an engine that starts with one reference, while the lifetime test takes it
// out of its smart pointer so that the last Release deletes it. Lock packs two media types into
// the descriptors LockForProcess wants, and expectUninitialised confirms that a refused lock left
// nothing behind. A locked engine refuses a second lock at once, so a test that needs another
// format checked must call UnlockForProcess first.
static_assert(sizeof(APOInitSystemEffects) == (sizeof(void*) == 8 ? 56u : 36u));

// Gives each test a newly made engine. The member owner must stay declared before engine, because
// members are initialised in declaration order and engine takes its pointer from owner. A test
// that takes references must give back exactly those: one Release too many would delete the engine
// while owner still points at it.
class ApoSurface : public ::testing::Test {
protected:
    IAudioProcessingObject* apo() { return engine; }
    IAudioProcessingObjectRT* rt() { return engine; }
    IAudioProcessingObjectConfiguration* config() { return engine; }

    testsupport::EnginePtr owner = testsupport::makeEngine();
    MinimalAPO* engine = owner.get();
};

// One input and one output connection, each over its own media type.
struct Lock {
    // The descriptors hold raw format pointers, so these references must live as long as the
    // descriptors are in use.
    Ref<IAudioMediaType> inputFormat, outputFormat;
    APO_CONNECTION_DESCRIPTOR input{}, output{};
    // Both arrays point into this same object. A copied Lock would still refer to the descriptors
    // of the one it was copied from, so build each Lock in place.
    APO_CONNECTION_DESCRIPTOR* inputs[1] = {&input};
    APO_CONNECTION_DESCRIPTOR* outputs[1] = {&output};

    Lock(Ref<IAudioMediaType> in, Ref<IAudioMediaType> out, UINT32 maxFrames)
        : inputFormat(std::move(in)), outputFormat(std::move(out)) {
        // The constructor's parameters have been moved from by now, so the format pointers must
        // come from the members.
        input = {APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0, maxFrames, inputFormat.get(), 0};
        output = {APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0, maxFrames, outputFormat.get(), 0};
    }
    Lock(const WAVEFORMATEX& format, UINT32 maxFrames) : Lock(mediaType(format), mediaType(format), maxFrames) {}

    HRESULT on(IAudioProcessingObjectConfiguration* c) { return c->LockForProcess(1, inputs, 1, outputs); }
};

// The engine as only constructed: no format, no buffers, no link thread, not locked.
void expectUninitialised(MinimalAPO* engine) {
    EXPECT_EQ(engine->sampleRate, 0u);
    EXPECT_EQ(engine->channelCount, 0u);
    EXPECT_EQ(engine->bitsPerSample, 0u);
    EXPECT_EQ(engine->maxFrameCount, 0u);
    EXPECT_EQ(engine->sineTable, nullptr);
    EXPECT_EQ(engine->echoLine, nullptr);
    EXPECT_EQ(engine->linkThreadHandle, nullptr);
    EXPECT_FALSE(engine->formatReady);
    // GetLatency serves as the probe for the lock state: it answers APOERR_ALREADY_UNLOCKED unless
    // the engine is locked.
    HNSTIME latency = 77;
    EXPECT_EQ(engine->GetLatency(&latency), APOERR_ALREADY_UNLOCKED);
}

// ---------------------------------------------------------------------------------------------
// COM identity

TEST_F(ApoSurface, QueryInterfaceHandsOutEachKnownInterface) {
    struct Case {
        const char* name;
        const IID* iid;
        void* expected;
    };
    // Each static_cast has to happen before the conversion to void*, since an object with several
    // base interfaces has a separate address for each and a void* can no longer be adjusted.
    // IUnknown is compared with identity() because the engine reaches IUnknown through several
    // bases and a plain cast would be ambiguous.
    const Case cases[] = {
        {"IUnknown", &IID_IUnknown, engine->identity()},
        {"IAudioProcessingObject", &IID_IAudioProcessingObject, static_cast<IAudioProcessingObject*>(engine)},
        {"IAudioProcessingObjectRT", &IID_IAudioProcessingObjectRT, static_cast<IAudioProcessingObjectRT*>(engine)},
        {"IAudioProcessingObjectConfiguration", &IID_IAudioProcessingObjectConfiguration,
         static_cast<IAudioProcessingObjectConfiguration*>(engine)},
        {"IAudioSystemEffects", &IID_IAudioSystemEffects, static_cast<IAudioSystemEffects*>(engine)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Also shows that the previous round returned its reference, so the 2 expected below can
        // only come from this query.
        ASSERT_EQ(engine->refCount.load(), 1);
        void* result = nullptr;
        ASSERT_EQ(engine->NonDelegatingQueryInterface(*c.iid, &result), S_OK);
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(engine->refCount.load(), 2);
        // The reference handed out is released through the interface it came with.
        EXPECT_EQ(static_cast<IUnknown*>(result)->Release(), 1u);
    }
}

TEST_F(ApoSurface, QueryInterfaceRefusesOtherIdentifiers) {
    const IID others[] = {IID_IAudioMediaType, MinimalAPO::registrationProperties.clsid,
                          makeGuid("FD7F2B29-24D0-4B5C-B177-592C39F9CA11")};
    for (const IID& iid : others) {
        // Starts non-null, so a refusal that forgot to clear the out pointer would show. The
        // non-delegating query and the ordinary one are separate entry points, and each has to
        // clear it.
        void* result = engine;
        EXPECT_EQ(engine->NonDelegatingQueryInterface(iid, &result), E_NOINTERFACE);
        EXPECT_EQ(result, nullptr);
        result = engine;
        EXPECT_EQ(apo()->QueryInterface(iid, &result), E_NOINTERFACE);
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(engine->refCount.load(), 1);
    }
    // The interface asked for is a known one, so only the null out pointer can cause this refusal,
    // and no reference may be taken.
    EXPECT_EQ(engine->NonDelegatingQueryInterface(IID_IAudioProcessingObject, nullptr), E_POINTER);
    EXPECT_EQ(engine->refCount.load(), 1);
}

// COM identity: IUnknown is one pointer whichever interface is asked, and that pointer leads
// back to the engine's interfaces.
TEST_F(ApoSurface, UnknownIsTheSameThroughEveryInterface) {
    IUnknown* askers[] = {apo(), rt(), config(), static_cast<IAudioSystemEffects*>(engine)};
    std::vector<void*> unknowns;
    for (IUnknown* asker : askers) {
        void* result = nullptr;
        ASSERT_EQ(asker->QueryInterface(IID_IUnknown, &result), S_OK);
        unknowns.push_back(result);
    }
    void* direct = nullptr;
    ASSERT_EQ(engine->NonDelegatingQueryInterface(IID_IUnknown, &direct), S_OK);
    unknowns.push_back(direct);
    // One reference from construction, four from the askers and one from the direct query make 6.
    // The two queries below raise that to 8, and the seven releases bring it back to 1.
    EXPECT_EQ(engine->refCount.load(), 6);
    for (void* u : unknowns) EXPECT_EQ(u, unknowns.front());

    auto* unknown = static_cast<IUnknown*>(unknowns.front());
    void* again = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IUnknown, &again), S_OK);
    EXPECT_EQ(again, unknown);
    void* rtAgain = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IAudioProcessingObjectRT, &rtAgain), S_OK);
    EXPECT_EQ(rtAgain, static_cast<void*>(rt()));
    for (int i = 0; i < 7; ++i) unknown->Release();
    EXPECT_EQ(engine->refCount.load(), 1);
}

// References may be added and released on any thread; a count that loses an update would end
// away from 1 (and under ThreadSanitizer a plain counter is reported as a race).
TEST_F(ApoSurface, ReferencesFromManyThreadsBalance) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this] {
            // Each thread adds before it releases, so the count never drops below the fixture's
            // own reference and the engine can't be deleted in the middle of the run. Adding
            // through one interface and releasing through another works only if both share one
            // count; 80000 additions must meet 80000 releases.
            for (int i = 0; i < 20000; ++i) {
                rt()->AddRef();
                config()->Release();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(engine->refCount.load(), 1);
}

// Not a fixture test: the engine here lives by its references alone.
TEST(ApoSurfaceLifetime, LastReleaseDeletesTheEngine) {
    // Giving up the smart pointer leaves the reference from construction as the only owner. The
    // count then runs 2, 1, 2 after the query, 1, and finally 0, after which the engine must not
    // be touched.
    MinimalAPO* engine = testsupport::makeEngine().release();
    IAudioProcessingObject* apo = engine;
    EXPECT_EQ(apo->AddRef(), 2u);
    EXPECT_EQ(apo->Release(), 1u);
    // Released through a different interface from the one that added it: one count.
    void* config = nullptr;
    ASSERT_EQ(apo->QueryInterface(IID_IAudioProcessingObjectConfiguration, &config), S_OK);
    EXPECT_EQ(static_cast<IAudioProcessingObjectConfiguration*>(config)->Release(), 1u);
    EXPECT_EQ(apo->Release(), 0u);
#if defined(__SANITIZE_ADDRESS__)
    // Only the address is examined, never the memory behind it. AddressSanitizer marks freed
    // storage as poisoned, so this holds only if the final Release really deleted the engine.
    EXPECT_TRUE(__asan_address_is_poisoned(engine)) << "the engine's storage was not freed";
#endif
}

// ---------------------------------------------------------------------------------------------
// Operations the engine answers itself

TEST_F(ApoSurface, InitializeChecksOnlyTheSizeOfTheRecord) {
    // The record stays all zero, including its own size field, and is still accepted, so the
    // verdict rests on the arguments and not on the contents.
    APOInitSystemEffects init{};
    auto* data = reinterpret_cast<BYTE*>(&init);
    struct Case {
        const char* name;
        UINT32 size;
        BYTE* data;
        HRESULT expected;
    };
    // Only the exact size together with data succeeds; 40 matches neither the 56 bytes of a 64-bit
    // build nor the 36 of a 32-bit one. Data with a zero size is the one case that gives
    // E_POINTER, while null data gives E_INVALIDARG whatever the size.
    const Case cases[] = {
        {"record size", sizeof(APOInitSystemEffects), data, S_OK},
        {"40 bytes", 40, data, E_INVALIDARG},
        {"one byte more", sizeof(APOInitSystemEffects) + 1, data, E_INVALIDARG},
        {"no size", 0, data, E_POINTER},
        {"no data, record size", sizeof(APOInitSystemEffects), nullptr, E_INVALIDARG},
        {"no data, no size", 0, nullptr, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(apo()->Initialize(c.size, c.data), c.expected);
    }
    // A successful Initialize records nothing: the base still counts the engine uninitialised.
    UINT32 channels = 5;
    EXPECT_EQ(apo()->GetInputChannelCount(&channels), APOERR_NOT_INITIALIZED);
    EXPECT_EQ(channels, 5u);
}

TEST_F(ApoSurface, LatencyIsZeroOnlyWhileLocked) {
    // Setting up a format is not locking: the latency call below is still refused, and 77 must
    // survive it.
    engine->initFormat(48000, 1, 32, 480);  // as the plug-in does
    HNSTIME latency = 77;
    EXPECT_EQ(apo()->GetLatency(&latency), APOERR_ALREADY_UNLOCKED);
    EXPECT_EQ(latency, 77);
    // The engine is unlocked here, yet the answer is E_POINTER, so the null check comes before the
    // lock check.
    EXPECT_EQ(apo()->GetLatency(nullptr), E_POINTER);

    Lock lock(ieeeFloat(1, 48000), 480);
    ASSERT_EQ(lock.on(config()), S_OK);
    EXPECT_EQ(apo()->GetLatency(&latency), S_OK);
    EXPECT_EQ(latency, 0);

    EXPECT_EQ(config()->UnlockForProcess(), S_OK);
    EXPECT_EQ(apo()->GetLatency(&latency), APOERR_ALREADY_UNLOCKED);
    EXPECT_EQ(config()->UnlockForProcess(), APOERR_ALREADY_UNLOCKED);
}

TEST_F(ApoSurface, FrameCountsPassThroughUnchanged) {
    // The extremes 0 and 0xFFFFFFFF would expose added latency, rounding or a clamp that an
    // ordinary count such as 480 might hide.
    for (UINT32 frames : {480u, 0u, 1u, 0xFFFFFFFFu}) {
        EXPECT_EQ(rt()->CalcInputFrames(frames), frames);
        EXPECT_EQ(rt()->CalcOutputFrames(frames), frames);
    }
    EXPECT_EQ(apo()->Reset(), S_OK);
}

TEST_F(ApoSurface, InputFormatCheckAsksBothFormatsThenDefersToTheBase) {
    Ref<IAudioMediaType> stereo = mediaType(ieeeFloat(2, 48000));
    Ref<IAudioMediaType> mono = mediaType(ieeeFloat(1, 48000));
    Ref<IAudioMediaType> broken = undescribable(describeFailure);
    IAudioMediaType* supported = nullptr;

    // The first argument is the opposite side's format, which may be null, and the second is the
    // one requested. An accepted format comes back as the same object with a reference that the
    // caller must release.
    ASSERT_EQ(apo()->IsInputFormatSupported(nullptr, stereo.get(), &supported), S_OK);
    EXPECT_EQ(supported, stereo.get());
    supported->Release();

    // Channels are tied under the record's flags: the base suggests the opposite's count.
    ASSERT_EQ(apo()->IsInputFormatSupported(stereo.get(), mono.get(), &supported), S_FALSE);
    Ref<IAudioMediaType> suggestion(supported);
    EXPECT_EQ(describe(suggestion.get()).dwSamplesPerFrame, 2u);

    // The broken type stands first as the requested format, then as the opposite one. Getting its
    // own error code back both times shows that each side is asked to describe itself.
    EXPECT_EQ(apo()->IsInputFormatSupported(nullptr, broken.get(), &supported), describeFailure);
    EXPECT_EQ(apo()->IsInputFormatSupported(broken.get(), stereo.get(), &supported), describeFailure);
    EXPECT_EQ(apo()->IsInputFormatSupported(stereo.get(), nullptr, &supported), E_POINTER);
}

// ---------------------------------------------------------------------------------------------
// LockForProcess

TEST_F(ApoSurface, LockWithAnUndescribableOutputFailsAndChangesNothing) {
    // The input side is a usable format, so an engine that initialised itself before asking the
    // output to describe itself would be caught below.
    Lock lock(mediaType(pcm(2, 44100, 16)), undescribable(describeFailure), 512);
    EXPECT_EQ(lock.on(config()), describeFailure);
    expectUninitialised(engine);
}

TEST_F(ApoSurface, LockInitialisesTheEngineWithTheInputFormat) {
    Lock lock(pcm(2, 44100, 16), 512);
    ASSERT_EQ(lock.on(config()), S_OK);
    EXPECT_EQ(engine->sampleRate, 44100u);
    EXPECT_EQ(engine->channelCount, 2u);
    EXPECT_EQ(engine->bitsPerSample, 16u);
    EXPECT_EQ(engine->maxFrameCount, 512u);
    EXPECT_TRUE(engine->formatReady);
    // initFormat ran for that format.
    EXPECT_EQ(engine->sineTableLength, 1764);
    EXPECT_EQ(engine->echoLineLength, 88200);
    EXPECT_EQ(engine->delayLength, 22050);
    // 512 frames times 2 channels times 20 gives 20480, so this length depends on the frame limit
    // passed to the lock as well as on the format.
    EXPECT_EQ(engine->reverseLength, 512 * 2 * 20);
    EXPECT_NE(engine->reversePlay, nullptr);
    HNSTIME latency = 1;
    EXPECT_EQ(engine->GetLatency(&latency), S_OK);

    // Locked already: refused before anything is initialised again.
    Lock other(pcm(1, 48000, 16), 480);
    // The second lock differs in rate, channels and frame limit, so any part of it that leaked
    // into the engine would change the values checked here.
    EXPECT_EQ(other.on(config()), APOERR_APO_LOCKED);
    EXPECT_EQ(engine->sampleRate, 44100u);
    EXPECT_EQ(engine->maxFrameCount, 512u);
}

TEST_F(ApoSurface, LockRefusesWhatTheEngineOrTheBaseCannotTake) {
    struct Case {
        const char* name;
        WAVEFORMATEX input, output;
        UINT32 maxFrames;
    };
    // The first three rows use one format on both sides, so the format itself must be refused. The
    // next two differ between the sides in a single property, and the last asks for zero frames.
    const Case cases[] = {
        {"no channels", pcm(0, 48000, 16), pcm(0, 48000, 16), 480},
        {"384000 Hz", pcm(2, 384000, 16), pcm(2, 384000, 16), 480},
        {"17 channels", pcm(17, 48000, 16), pcm(17, 48000, 16), 480},
        {"channels differ between the sides", pcm(2, 48000, 16), pcm(1, 48000, 16), 480},
        {"rates differ between the sides", ieeeFloat(2, 44100), ieeeFloat(2, 48000), 480},
        {"no frames", pcm(2, 48000, 16), pcm(2, 48000, 16), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lock lock(mediaType(c.input), mediaType(c.output), c.maxFrames);
        EXPECT_TRUE(FAILED(lock.on(config())));
        // All rows share the fixture's engine, so this check also guarantees that the next row
        // starts from an untouched one.
        expectUninitialised(engine);
    }
}

// A refused lock after a format was set up, by a good lock or by the plug-in's initFormat,
// leaves the engine in the state that made it.
TEST_F(ApoSurface, RefusedLockKeepsThePreviousFormat) {
    struct Case {
        const char* name;
        bool byLock;
        WAVEFORMATEX refused;
    };
    const Case cases[] = {
        {"384000 Hz after a lock", true, pcm(2, 384000, 16)},
        {"no channels after a lock", true, pcm(0, 44100, 16)},
        {"384000 Hz after initFormat", false, pcm(2, 384000, 16)},
        {"no channels after initFormat", false, pcm(0, 44100, 16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine for each row keeps the two ways of setting up a format apart, whereas the
        // fixture's engine would carry the first row's state into the next.
        testsupport::EnginePtr fresh = testsupport::makeEngine();
        IAudioProcessingObjectConfiguration* configuration = fresh.get();
        if (c.byLock) {
            Lock good(pcm(2, 44100, 16), 512);
            ASSERT_EQ(good.on(configuration), S_OK);
            // Without this unlock the second attempt would be refused merely for being locked, and
            // the bad format would never be examined.
            ASSERT_EQ(configuration->UnlockForProcess(), S_OK);
        } else {
            fresh->initFormat(44100, 2, 16, 512);
        }
        // Comparing the pointer later shows that the buffer was not replaced. The refused lock
        // asks for 480 frames against the 512 in place, so a frame limit stored too early would
        // show as well.
        float* const reverse = fresh->reversePlay;

        Lock refused(c.refused, 480);
        EXPECT_TRUE(FAILED(refused.on(configuration)));
        EXPECT_EQ(fresh->sampleRate, 44100u);
        EXPECT_EQ(fresh->channelCount, 2u);
        EXPECT_EQ(fresh->maxFrameCount, 512u);
        EXPECT_TRUE(fresh->formatReady);
        EXPECT_EQ(fresh->reversePlay, reverse);
        HNSTIME latency = 1;
        EXPECT_EQ(fresh->GetLatency(&latency), APOERR_ALREADY_UNLOCKED);
    }
}

TEST_F(ApoSurface, LockChecksConnectionCounts) {
    Lock lock(ieeeFloat(2, 48000), 480);
    // The same valid descriptor is listed twice, so nothing but the count of 2 is wrong; the
    // registration record allows exactly one connection on each side.
    APO_CONNECTION_DESCRIPTOR* twoInputs[2] = {&lock.input, &lock.input};
    EXPECT_EQ(config()->LockForProcess(2, twoInputs, 1, lock.outputs), APOERR_NUM_CONNECTIONS_INVALID);
    EXPECT_TRUE(FAILED(config()->LockForProcess(1, lock.inputs, 0, nullptr)));
    EXPECT_TRUE(FAILED(config()->LockForProcess(0, nullptr, 1, lock.outputs)));
    expectUninitialised(engine);
}

// ---------------------------------------------------------------------------------------------

TEST_F(ApoSurface, RegistrationPropertiesAreACopyOfTheRecord) {
    APO_REG_PROPERTIES* props = nullptr;
    ASSERT_EQ(apo()->GetRegistrationProperties(&props), S_OK);
    ASSERT_NE(props, nullptr);
    EXPECT_NE(props, &MinimalAPO::registrationProperties);

    EXPECT_EQ(props->clsid, makeGuid("3B5E9A72-C041-4D8E-A6F3-19D0E7B2C84A"));
    EXPECT_EQ(static_cast<UINT32>(props->Flags), 15u);
    EXPECT_EQ(std::basic_string<WCHAR>(props->szFriendlyName), TEXT("VelothrixAPO"));
    const std::basic_string<WCHAR> notice(props->szCopyrightInfo);
    EXPECT_FALSE(notice.empty());
    // The field holds 256 characters, so a length of at most 255 leaves room for the terminator.
    EXPECT_LT(notice.size(), 256u);
    EXPECT_EQ(props->u32MajorVersion, 1u);
    EXPECT_EQ(props->u32MinorVersion, 0u);
    EXPECT_EQ(props->u32MinInputConnections, 1u);
    EXPECT_EQ(props->u32MaxInputConnections, 1u);
    EXPECT_EQ(props->u32MinOutputConnections, 1u);
    EXPECT_EQ(props->u32MaxOutputConnections, 1u);
    EXPECT_EQ(props->u32MaxInstances, 0xFFFFFFFFu);
    EXPECT_EQ(props->u32NumAPOInterfaces, 1u);
    EXPECT_EQ(props->iidAPOInterfaceList[0], IID_IAudioProcessingObject);

    // The caller owns the copy: scribbling on it leaves the record alone.
    props->u32MajorVersion = 9;
    EXPECT_EQ(MinimalAPO::registrationProperties.u32MajorVersion, 1u);
    // The copy is allocated by the callee and must go back through the COM task allocator, not
    // through delete or free.
    CoTaskMemFree(props);
}

}  // namespace
