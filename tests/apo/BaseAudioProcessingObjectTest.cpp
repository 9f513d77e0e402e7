/*
 * Exercises the base audio processing object through a minimal subclass: locking with connection
 * descriptors, negotiating formats, copying the registration record and initialising. Helpers
 * build the record, whose flags and connection limits steer the checks, and the descriptor arrays
 * that LockForProcess takes. Tests then compare the returned code with the state left behind, such
 * as the locked flag, output pointers and reference counts. One test runs two threads against a
 * single object to check that locking is serialised.
 */
#include "ApoTestSupport.h"
#include "BaseAudioProcessingObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using apotest::describe;
using apotest::describeFailure;
using apotest::ieeeFloat;
using apotest::mediaType;
using apotest::pcm;
using apotest::Ref;
using apotest::refCountOf;
using apotest::undescribable;

namespace {

// Field by field: Windows' own GUID comparison is not usable at compile time.
constexpr bool sameGuid(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
}
// The last two groups of the text go byte by byte into Data4, while the first three are read as
// whole numbers.
static_assert(sameGuid(makeGuid("FD7F2B29-24D0-4B5C-B177-592C39F9CA10"),
                       GUID{0xFD7F2B29, 0x24D0, 0x4B5C, {0xB1, 0x77, 0x59, 0x2C, 0x39, 0xF9, 0xCA, 0x10}}));
// Braces around the text are optional.
static_assert(sameGuid(makeGuid("{00000000-0000-0000-C000-000000000046}"),
                       GUID{0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}}));
static_assert(!sameGuid(IID_IAudioProcessingObject, IID_IAudioProcessingObjectRT));
// S_FALSE counts as success, so SUCCEEDED alone cannot tell a suggestion from an acceptance; the
// tests compare exact codes.
static_assert(FAILED(APOERR_ALREADY_UNLOCKED) && SUCCEEDED(S_FALSE));

// Unset fields stay zero. The defaults ask for exactly one input and one output, which most tests
// here use.
APO_REG_PROPERTIES makeRecord(APO_FLAG flags, UINT32 minIn = 1, UINT32 maxIn = 1, UINT32 minOut = 1,
                              UINT32 maxOut = 1) {
    APO_REG_PROPERTIES r{};
    r.clsid = makeGuid("01234567-89AB-CDEF-0123-456789ABCDEF");
    r.Flags = flags;
    // The size of the literal includes its terminator, so the copied name is terminated.
    std::memcpy(r.szFriendlyName, u"TestApo", sizeof u"TestApo");
    r.u32MajorVersion = 2;
    r.u32MinInputConnections = minIn;
    r.u32MaxInputConnections = maxIn;
    r.u32MinOutputConnections = minOut;
    r.u32MaxOutputConnections = maxOut;
    r.u32MaxInstances = 1;
    r.u32NumAPOInterfaces = 1;
    r.iidAPOInterfaceList[0] = IID_IAudioProcessingObject;
    return r;
}

// The smallest complete object: identity operations that own nothing, and a hook inside the
// connection validation so that tests can act while LockForProcess is under way.
class TestApo final : public CBaseAudioProcessingObject {
public:
    // The tests declare the record before the object, so the record outlives it.
    explicit TestApo(const APO_REG_PROPERTIES* record) : CBaseAudioProcessingObject(record) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppvObject) override {
        if (ppvObject != nullptr) *ppvObject = nullptr;
        return E_NOINTERFACE;
    }
    // Constant counts suit objects that live on the stack: Release must not delete them.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    void STDMETHODCALLTYPE APOProcess(UINT32, APO_CONNECTION_PROPERTY**, UINT32, APO_CONNECTION_PROPERTY**) override {}

    using CBaseAudioProcessingObject::isLocked;
    // Empty unless a test sets it. It must be set before other threads use the object, because it
    // is read without synchronisation of its own.
    std::function<void()> duringValidation;

protected:
    HRESULT validateConnectionInfo(UINT32 numIn, APO_CONNECTION_DESCRIPTOR** in, UINT32 numOut,
                                   APO_CONNECTION_DESCRIPTOR** out) override {
        // The hook runs before the base validation, at a point where LockForProcess has not yet
        // returned its result.
        if (duringValidation) duringValidation();
        return CBaseAudioProcessingObject::validateConnectionInfo(numIn, in, numOut, out);
    }
};

// Descriptors over media types, kept alive together, as LockForProcess takes them.
struct Connections {
    // Owns the references; the descriptors below hold plain pointers to the same objects and must
    // not be used after these are gone.
    std::vector<Ref<IAudioMediaType>> formats;
    std::vector<APO_CONNECTION_DESCRIPTOR> descriptors;
    std::vector<APO_CONNECTION_DESCRIPTOR*> pointers;

    Connections(std::vector<Ref<IAudioMediaType>> types, UINT32 maxFrames = 480) : formats(std::move(types)) {
        // Sized once before addresses are taken. Growing the vector inside the loop could move the
        // descriptors and leave earlier entries of pointers dangling.
        descriptors.resize(formats.size());
        for (std::size_t i = 0; i < formats.size(); ++i) {
            descriptors[i] =
                APO_CONNECTION_DESCRIPTOR{APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0, maxFrames, formats[i].get(), 0};
            pointers.push_back(&descriptors[i]);
        }
    }
    UINT32 count() const { return static_cast<UINT32>(pointers.size()); }
    // An empty list becomes a null array with count 0, which is how the tests pass a side without
    // connections.
    APO_CONNECTION_DESCRIPTOR** data() { return pointers.empty() ? nullptr : pointers.data(); }
};

std::vector<Ref<IAudioMediaType>> formatsOf(std::initializer_list<WAVEFORMATEX> list) {
    std::vector<Ref<IAudioMediaType>> out;
    for (const WAVEFORMATEX& f : list) out.push_back(mediaType(f));
    return out;
}

HRESULT lock(TestApo& apo, Connections& in, Connections& out) {
    return apo.LockForProcess(in.count(), in.data(), out.count(), out.data());
}

// Both ends of the permitted range are inclusive: with 1 to 3 inputs and 0 to 2 outputs, 3 and 2
// pass, 1 and 0 pass, and 4 inputs are refused. A null array is accepted when its count is 0 and
// the record allows that.
TEST(ApoBaseLock, ConnectionCountsAreCheckedAgainstTheRecord) {
    const WAVEFORMATEX f = ieeeFloat(2, 48000);
    struct Case {
        const char* name;
        UINT32 minIn, maxIn, minOut, maxOut;
        std::size_t inputs, outputs;
        HRESULT expected;
    };
    const Case cases[] = {
        {"one of each", 1, 1, 1, 1, 1, 1, S_OK},
        {"no input", 1, 1, 1, 1, 0, 1, APOERR_NUM_CONNECTIONS_INVALID},
        {"two inputs", 1, 1, 1, 1, 2, 1, APOERR_NUM_CONNECTIONS_INVALID},
        {"no output", 1, 1, 1, 1, 1, 0, APOERR_NUM_CONNECTIONS_INVALID},
        {"two outputs", 1, 1, 1, 1, 1, 2, APOERR_NUM_CONNECTIONS_INVALID},
        {"range upper end", 1, 3, 0, 2, 3, 2, S_OK},
        {"range lower end", 1, 3, 0, 2, 1, 0, S_OK},
        {"above range", 1, 3, 0, 2, 4, 1, APOERR_NUM_CONNECTIONS_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const APO_REG_PROPERTIES record = makeRecord(APO_FLAG_DEFAULT, c.minIn, c.maxIn, c.minOut, c.maxOut);
        TestApo apo(&record);
        std::vector<Ref<IAudioMediaType>> inTypes, outTypes;
        // All connections share one format, so a refusal can come only from the counts.
        for (std::size_t i = 0; i < c.inputs; ++i) inTypes.push_back(mediaType(f));
        for (std::size_t i = 0; i < c.outputs; ++i) outTypes.push_back(mediaType(f));
        Connections inputs(std::move(inTypes));
        Connections outputs(std::move(outTypes));
        EXPECT_EQ(lock(apo, inputs, outputs), c.expected);
        // A refused lock must leave the object unlocked.
        EXPECT_EQ(apo.isLocked(), c.expected == S_OK);
    }
}

// The counts are valid here, so the null pointers themselves cause the refusal, whether the whole
// array or a single entry is null.
TEST(ApoBaseLock, NullConnectionArraysAreRefused) {
    const APO_REG_PROPERTIES record = makeRecord(APO_FLAG_DEFAULT);
    TestApo apo(&record);
    Connections good(formatsOf({ieeeFloat(1, 48000)}));
    APO_CONNECTION_DESCRIPTOR* nullEntry[1] = {nullptr};
    EXPECT_EQ(apo.LockForProcess(1, nullptr, 1, good.data()), E_POINTER);
    EXPECT_EQ(apo.LockForProcess(1, good.data(), 1, nullptr), E_POINTER);
    EXPECT_EQ(apo.LockForProcess(1, nullEntry, 1, good.data()), E_POINTER);
    EXPECT_FALSE(apo.isLocked());
}

// Rows marked "free" leave out the flag for the property that differs and keep the other two,
// showing that each flag acts alone. The rows with no flags show that zero channels, a zero rate
// or 4-bit samples are refused even when both sides are equal. The bits flag also compares the
// sample type: 32-bit float against 32-bit integer fails despite the equal width.
TEST(ApoBaseLock, ConnectionFormatsAreValidatedUnderTheFlags) {
    struct Case {
        const char* name;
        APO_FLAG flags;
        WAVEFORMATEX input;
        WAVEFORMATEX output;
        HRESULT expected;
    };
    const Case cases[] = {
        {"same float format", APO_FLAG_DEFAULT, ieeeFloat(2, 48000), ieeeFloat(2, 48000), S_OK},
        {"same 16-bit format", APO_FLAG_DEFAULT, pcm(2, 44100, 16), pcm(2, 44100, 16), S_OK},
        {"channels differ", APO_FLAG_SAMPLESPERFRAME_MUST_MATCH, ieeeFloat(1, 48000), ieeeFloat(2, 48000),
         APOERR_INVALID_CONNECTION_FORMAT},
        {"channels differ, free", APO_FLAG_FRAMESPERSECOND_MUST_MATCH | APO_FLAG_BITSPERSAMPLE_MUST_MATCH,
         ieeeFloat(1, 48000), ieeeFloat(2, 48000), S_OK},
        {"rates differ", APO_FLAG_FRAMESPERSECOND_MUST_MATCH, ieeeFloat(2, 44100), ieeeFloat(2, 48000),
         APOERR_INVALID_CONNECTION_FORMAT},
        {"rates differ, free", APO_FLAG_SAMPLESPERFRAME_MUST_MATCH | APO_FLAG_BITSPERSAMPLE_MUST_MATCH,
         ieeeFloat(2, 44100), ieeeFloat(2, 48000), S_OK},
        {"widths differ", APO_FLAG_BITSPERSAMPLE_MUST_MATCH, pcm(2, 48000, 16), pcm(2, 48000, 24),
         APOERR_INVALID_CONNECTION_FORMAT},
        {"float against 32-bit integer", APO_FLAG_BITSPERSAMPLE_MUST_MATCH, ieeeFloat(2, 48000), pcm(2, 48000, 32),
         APOERR_INVALID_CONNECTION_FORMAT},
        {"widths differ, free", APO_FLAG_SAMPLESPERFRAME_MUST_MATCH | APO_FLAG_FRAMESPERSECOND_MUST_MATCH,
         pcm(2, 48000, 16), ieeeFloat(2, 48000), S_OK},
        {"no channels", APO_FLAG_NONE, pcm(0, 48000, 16), pcm(0, 48000, 16), APOERR_INVALID_CONNECTION_FORMAT},
        {"no rate", APO_FLAG_NONE, pcm(2, 0, 16), pcm(2, 0, 16), APOERR_INVALID_CONNECTION_FORMAT},
        {"4-bit samples", APO_FLAG_NONE, pcm(2, 48000, 4), pcm(2, 48000, 4), APOERR_INVALID_CONNECTION_FORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const APO_REG_PROPERTIES record = makeRecord(c.flags);
        TestApo apo(&record);
        Connections in(formatsOf({c.input}));
        Connections out(formatsOf({c.output}));
        EXPECT_EQ(lock(apo, in, out), c.expected);
        EXPECT_EQ(apo.isLocked(), c.expected == S_OK);
    }
}

TEST(ApoBaseLock, ConnectionsThatDescribeNoFormatAreRefused) {
    const APO_REG_PROPERTIES record = makeRecord(APO_FLAG_DEFAULT);
    WAVEFORMATEX compressed = pcm(2, 48000, 16);
    compressed.wFormatTag = 0x0055;
    struct Case {
        const char* name;
        Ref<IAudioMediaType> format;
        UINT32 maxFrames;
    };
    Case cases[] = {
        {"no format object", Ref<IAudioMediaType>(), 480},
        {"format cannot describe itself", undescribable(describeFailure), 480},
        {"compressed format", mediaType(compressed), 480},
        {"no room for a frame", mediaType(ieeeFloat(2, 48000)), 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The bad descriptor is tried on each side with a good one opposite, so both sides must be
        // checked.
        for (bool onInput : {true, false}) {
            SCOPED_TRACE(onInput ? "input" : "output");
            TestApo apo(&record);
            Connections good(formatsOf({ieeeFloat(2, 48000)}));
            APO_CONNECTION_DESCRIPTOR bad{APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0, c.maxFrames, c.format.get(), 0};
            APO_CONNECTION_DESCRIPTOR* badList[1] = {&bad};
            const HRESULT hr = onInput ? apo.LockForProcess(1, badList, 1, good.data())
                                       : apo.LockForProcess(1, good.data(), 1, badList);
            // The format's own failure code is not passed on here, unlike in the format queries
            // tested below; the four causes share one code.
            EXPECT_EQ(hr, APOERR_INVALID_CONNECTION_FORMAT);
            EXPECT_FALSE(apo.isLocked());
        }
    }
}

TEST(ApoBaseLock, LockedStateFollowsLockAndUnlock) {
    const APO_REG_PROPERTIES record = makeRecord(APO_FLAG_DEFAULT);
    TestApo apo(&record);
    Connections in(formatsOf({ieeeFloat(2, 48000)}));
    Connections out(formatsOf({ieeeFloat(2, 48000)}));

    EXPECT_EQ(apo.UnlockForProcess(), APOERR_ALREADY_UNLOCKED);
    ASSERT_EQ(lock(apo, in, out), S_OK);
    EXPECT_TRUE(apo.isLocked());
    // A second lock is refused without disturbing the first, so one unlock is enough afterwards.
    EXPECT_EQ(lock(apo, in, out), APOERR_APO_LOCKED);
    EXPECT_TRUE(apo.isLocked());
    EXPECT_EQ(apo.UnlockForProcess(), S_OK);
    EXPECT_FALSE(apo.isLocked());
    EXPECT_EQ(apo.UnlockForProcess(), APOERR_ALREADY_UNLOCKED);
    // Unlocking returns the object to a state that can be locked again.
    EXPECT_EQ(lock(apo, in, out), S_OK);
}

// Two control threads race to lock; the validation step yields to widen the window between the
// locked check and the state change. With the two serialised, no lock ever succeeds while the
// other thread holds the object.
TEST(ApoBaseLock, LockAndUnlockAreSerialisedAcrossThreads) {
    const APO_REG_PROPERTIES record = makeRecord(APO_FLAG_DEFAULT);
    TestApo apo(&record);
    // Set before the threads start, so both only read it.
    apo.duringValidation = [] { std::this_thread::yield(); };
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> unexpected{0};
    std::atomic<int> successes{0};

    auto worker = [&] {
        // Each thread has its own descriptors; the object is the one thing they contend for.
        Connections in(formatsOf({ieeeFloat(2, 48000)}));
        Connections out(formatsOf({ieeeFloat(2, 48000)}));
        for (int i = 0; i < 2000; ++i) {
            const HRESULT hr = lock(apo, in, out);
            // Losing the race is a normal outcome and uses up one of the 2000 rounds.
            if (hr == APOERR_APO_LOCKED) continue;
            if (hr != S_OK) {
                ++unexpected;
                continue;
            }
            ++successes;
            // fetch_add returns the count before the addition, so anything but 0 means the other
            // thread also believes it holds the lock.
            if (holders.fetch_add(1) != 0) ++overlaps;
            std::this_thread::yield();
            // Must come before the unlock. Otherwise the other thread could lock and find the
            // count still at 1, reporting an overlap that never happened.
            holders.fetch_sub(1);
            if (apo.UnlockForProcess() != S_OK) ++unexpected;
        }
    };
    std::thread a(worker);
    std::thread b(worker);
    a.join();
    b.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(unexpected.load(), 0);
    // Guards against an empty pass in which no lock ever succeeded and the overlap check had
    // nothing to see.
    EXPECT_GT(successes.load(), 0);
    EXPECT_FALSE(apo.isLocked());
}

// ---------------------------------------------------------------------------------------------

struct FormatCase {
    const char* name;
    APO_FLAG flags;
    WAVEFORMATEX requested;
    // When false, a null opposite format is passed and the opposite member is ignored.
    bool withOpposite;
    WAVEFORMATEX opposite;
    HRESULT expected;
    // For S_FALSE: the suggestion's channels, rate and valid bits.
    DWORD channels;
    // Zero in the rows that expect S_OK or an error, where the suggestion fields are not read.
    float framesPerSecond;
    DWORD validBits;
};

// GoogleTest finds this by its name and parameter type and prints the case name instead of raw
// bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class ApoBaseFormat : public ::testing::TestWithParam<FormatCase> {};

// Each case runs through both queries with a fresh object, as the rules are the same in either
// direction. S_OK hands back the requested object, S_FALSE a different one holding a suggestion,
// and an error hands back null.
TEST_P(ApoBaseFormat, ComparesAndSuggestsOnBothSides) {
    const FormatCase& c = GetParam();
    const APO_REG_PROPERTIES record = makeRecord(c.flags);
    for (bool input : {true, false}) {
        SCOPED_TRACE(input ? "IsInputFormatSupported" : "IsOutputFormatSupported");
        TestApo apo(&record);
        Ref<IAudioMediaType> requested = mediaType(c.requested);
        Ref<IAudioMediaType> opposite;
        if (c.withOpposite) opposite = mediaType(c.opposite);
        Ref<IAudioMediaType> stale = mediaType(ieeeFloat(8, 96000));
        IAudioMediaType* supported = stale.get();  // must be overwritten whatever the answer
        const HRESULT hr = input ? apo.IsInputFormatSupported(opposite.get(), requested.get(), &supported)
                                 : apo.IsOutputFormatSupported(opposite.get(), requested.get(), &supported);
        // Must stop the test before the pointer is wrapped below: a Ref around the untouched stale
        // pointer would release a reference it does not own.
        ASSERT_NE(supported, stale.get());
        ASSERT_EQ(hr, c.expected);
        // Takes over the reference the query handed out, so it is released at the end of each
        // round.
        Ref<IAudioMediaType> answer(supported);
        if (hr == S_OK) {
            // The requested format itself, with a reference for the caller.
            EXPECT_EQ(answer.get(), requested.get());
            // One reference is held by requested and one by answer; a count of 1 would mean the
            // caller got a pointer without a reference.
            EXPECT_EQ(refCountOf(requested.get()), 2u);
        } else if (hr == S_FALSE) {
            ASSERT_NE(answer.get(), nullptr);
            EXPECT_NE(answer.get(), requested.get());
            const UNCOMPRESSEDAUDIOFORMAT s = describe(answer.get());
            EXPECT_EQ(s.dwSamplesPerFrame, c.channels);
            EXPECT_EQ(s.fFramesPerSecond, c.framesPerSecond);
            EXPECT_EQ(s.dwValidBitsPerSample, c.validBits);
            // The suggestion is a separate object and must not keep the requested format alive.
            EXPECT_EQ(refCountOf(requested.get()), 1u);
        } else {
            EXPECT_EQ(answer.get(), nullptr);
        }
    }
}

constexpr APO_FLAG channelsOnly = APO_FLAG_SAMPLESPERFRAME_MUST_MATCH;
constexpr APO_FLAG rateOnly = APO_FLAG_FRAMESPERSECOND_MUST_MATCH;
constexpr APO_FLAG bitsOnly = APO_FLAG_BITSPERSAMPLE_MUST_MATCH;

// A suggestion takes the tied properties from the opposite format and keeps the rest of the
// request. For "rate tied", a request of 1 channel, 44100 and 16 bits against 2 channels, 48000
// and 24 bits gives 1, 48000 and 16. The result is what must be valid: a request with 0 channels
// is mended by an opposite with 2, while a valid request tied to an opposite with 0 channels has
// no usable suggestion and is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApoBaseFormat,
    ::testing::Values(
        FormatCase{"valid, no opposite", APO_FLAG_DEFAULT, pcm(2, 44100, 16), false, {}, S_OK, 0, 0, 0},
        FormatCase{"equal to opposite", APO_FLAG_DEFAULT, ieeeFloat(2, 48000), true, ieeeFloat(2, 48000), S_OK, 0, 0,
                   0},
        FormatCase{"channels tied", channelsOnly, ieeeFloat(1, 44100), true, ieeeFloat(2, 48000), S_FALSE, 2, 44100.0f,
                   32},
        FormatCase{"channels free", rateOnly | bitsOnly, ieeeFloat(1, 48000), true, ieeeFloat(2, 48000), S_OK, 0, 0, 0},
        FormatCase{"rate tied", rateOnly, pcm(1, 44100, 16), true, pcm(2, 48000, 24), S_FALSE, 1, 48000.0f, 16},
        FormatCase{"rate free", channelsOnly | bitsOnly, ieeeFloat(2, 44100), true, ieeeFloat(2, 48000), S_OK, 0, 0, 0},
        FormatCase{"bits tied", bitsOnly, pcm(1, 44100, 16), true, pcm(2, 48000, 24), S_FALSE, 1, 44100.0f, 24},
        FormatCase{"bits free", channelsOnly | rateOnly, pcm(2, 48000, 16), true, pcm(2, 48000, 24), S_OK, 0, 0, 0},
        FormatCase{"all tied", APO_FLAG_DEFAULT, pcm(1, 44100, 16), true, ieeeFloat(2, 48000), S_FALSE, 2, 48000.0f,
                   32},
        FormatCase{"invalid, no opposite",
                   APO_FLAG_DEFAULT,
                   pcm(0, 48000, 16),
                   false,
                   {},
                   APOERR_FORMAT_NOT_SUPPORTED,
                   0,
                   0,
                   0},
        FormatCase{"invalid, mended by the opposite", channelsOnly, pcm(0, 48000, 16), true, pcm(2, 48000, 16), S_FALSE,
                   2, 48000.0f, 16},
        FormatCase{"valid, opposite unusable and tied", channelsOnly, pcm(2, 48000, 16), true, pcm(0, 48000, 16),
                   APOERR_FORMAT_NOT_SUPPORTED, 0, 0, 0}),
    [](const ::testing::TestParamInfo<FormatCase>& param) {
        // GoogleTest does not accept spaces or punctuation in parameter names, so "rate tied"
        // becomes "rate_tied". The names must stay unique after this replacement.
        std::string name = param.param.name;
        for (char& ch : name) {
            // The cast matters because isalnum is undefined for negative values, which a plain
            // char can hold.
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

TEST(ApoBaseFormatErrors, UndescribableFormatsAndNullArguments) {
    const APO_REG_PROPERTIES record = makeRecord(APO_FLAG_DEFAULT);
    TestApo apo(&record);
    Ref<IAudioMediaType> good = mediaType(ieeeFloat(2, 48000));
    Ref<IAudioMediaType> broken = undescribable(describeFailure);
    // Borrowed without a reference of its own, simply to be non-null; the calls below must
    // overwrite it and not release it.
    IAudioMediaType* supported = good.get();

    // A format that cannot describe itself has its own code passed on unchanged, whether it is the
    // requested format or, two lines on, the opposite one.
    EXPECT_EQ(apo.IsInputFormatSupported(nullptr, broken.get(), &supported), describeFailure);
    EXPECT_EQ(supported, nullptr);
    EXPECT_EQ(apo.IsOutputFormatSupported(broken.get(), good.get(), &supported), describeFailure);
    EXPECT_EQ(supported, nullptr);
    EXPECT_EQ(apo.IsInputFormatSupported(nullptr, nullptr, &supported), E_POINTER);
    EXPECT_EQ(apo.IsOutputFormatSupported(nullptr, good.get(), nullptr), E_POINTER);
    // Shows that none of the failed queries kept or dropped a reference.
    EXPECT_EQ(refCountOf(good.get()), 1u);
}

// ---------------------------------------------------------------------------------------------

TEST(ApoBaseRegistration, CopyIsCallerOwnedAndComplete) {
    const APO_REG_PROPERTIES record = makeRecord(APO_FLAG_DEFAULT);
    TestApo apo(&record);
    APO_REG_PROPERTIES* copy = nullptr;
    ASSERT_EQ(apo.GetRegistrationProperties(&copy), S_OK);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, &record);
    EXPECT_EQ(std::memcmp(copy, &record, sizeof record), 0);
    // The copy comes from the COM task allocator, so the caller has to free it with the matching
    // function.
    CoTaskMemFree(copy);

    EXPECT_EQ(apo.GetRegistrationProperties(nullptr), E_POINTER);
}

// A record listing three interfaces carries the extra two after the struct; the copy must too.
TEST(ApoBaseRegistration, CopyCarriesEveryListedInterface) {
    // The struct itself has room for one interface id, so three listed interfaces need two more
    // after it.
    constexpr std::size_t bytes = sizeof(APO_REG_PROPERTIES) + 2 * sizeof(IID);
    // Raw bytes have no alignment guarantee of their own, and they are read as a record below.
    alignas(APO_REG_PROPERTIES) unsigned char storage[bytes];
    APO_REG_PROPERTIES header = makeRecord(APO_FLAG_DEFAULT);
    header.u32NumAPOInterfaces = 3;
    std::memcpy(storage, &header, sizeof header);
    const IID extra[2] = {IID_IAudioProcessingObjectRT, IID_IAudioSystemEffects};
    std::memcpy(storage + sizeof header, extra, sizeof extra);
    const auto* record = reinterpret_cast<const APO_REG_PROPERTIES*>(storage);

    TestApo apo(record);
    APO_REG_PROPERTIES* copy = nullptr;
    ASSERT_EQ(apo.GetRegistrationProperties(&copy), S_OK);
    // Compares the tail as well as the struct; a copy of only sizeof(APO_REG_PROPERTIES) would
    // lose the two extra ids.
    EXPECT_EQ(std::memcmp(copy, storage, bytes), 0);
    CoTaskMemFree(copy);
}

TEST(ApoBaseInitialize, InputChannelCountNeedsInitialisation) {
    const APO_REG_PROPERTIES record = makeRecord(APO_FLAG_DEFAULT);
    TestApo apo(&record);
    // A marker value, showing that the refused call leaves the output untouched.
    UINT32 channels = 99;
    EXPECT_EQ(apo.GetInputChannelCount(&channels), APOERR_NOT_INITIALIZED);
    EXPECT_EQ(channels, 99u);

    Connections in(formatsOf({ieeeFloat(2, 48000)}));
    Connections out(formatsOf({ieeeFloat(2, 48000)}));
    ASSERT_EQ(lock(apo, in, out), S_OK);
    // Locking alone does not count as initialisation, even though the channel count is already
    // known from the connection.
    EXPECT_EQ(apo.GetInputChannelCount(&channels), APOERR_NOT_INITIALIZED);

    // A non-zero size with no data is refused and does not mark the object as initialised, as the
    // next call succeeds. Size 0 with null data is valid, and works here while the object is
    // locked.
    EXPECT_EQ(apo.Initialize(4, nullptr), E_POINTER);
    ASSERT_EQ(apo.Initialize(0, nullptr), S_OK);
    EXPECT_EQ(apo.Initialize(0, nullptr), APOERR_ALREADY_INITIALIZED);
    EXPECT_EQ(apo.GetInputChannelCount(&channels), S_OK);
    // The count comes from the input connection locked earlier, so the lock may precede
    // Initialize.
    EXPECT_EQ(channels, 2u);
    EXPECT_EQ(apo.GetInputChannelCount(nullptr), E_POINTER);
}

}  // namespace
