/*
 * Checks how media type objects are created from wave formats or uncompressed descriptions, and
 * what they then report. Most tests run a table of cases: build a format, create the object, then
 * compare its description, raw bytes or error code with the expected row. Refusals are checked for
 * their effect on the output pointer as well as for their code. The last tests cover COM identity,
 * reference counts and the comparison flags.
 */
#include "ApoTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using apotest::describe;
using apotest::describeFailure;
using apotest::ieeeFloat;
using apotest::mediaType;
using apotest::pcm;
using apotest::Ref;
using apotest::refCountOf;

namespace {

// Starts from pcm, so block align and byte rate follow the container width, not the valid bits: 6
// channels of 32 bits give 24 bytes per frame even when 24 bits are valid. The tag and cbSize must
// be set after that call, which writes the plain PCM values.
WAVEFORMATEXTENSIBLE extensible(WORD channels, DWORD rate, WORD containerBits, WORD validBits, DWORD mask,
                                const GUID& subFormat) {
    WAVEFORMATEXTENSIBLE f{};
    f.Format = pcm(channels, rate, containerBits);
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.cbSize = waveFormatExtensibleExtraBytes;
    f.Samples.wValidBitsPerSample = validBits;
    f.dwChannelMask = mask;
    f.SubFormat = subFormat;
    return f;
}

// Plain headers carry no channel mask, so the expected one follows from the channel count: left
// and right for two channels, centre for one. Extensible formats must report the mask they were
// given.
TEST(ApoMediaType, DescribesUncompressedFormats) {
    struct Case {
        const char* name;
        WAVEFORMATEXTENSIBLE format;
        GUID type;
        DWORD channels, containerBytes, validBits;
        float rate;
        DWORD mask;
    };
    // Plain formats sit in the extensible struct so that one table holds both kinds. Their cbSize
    // stays 0, so the zeroed tail is outside the size passed below.
    const WAVEFORMATEXTENSIBLE plain16{pcm(2, 44100, 16), {}, 0, {}};
    const WAVEFORMATEXTENSIBLE plainFloat{ieeeFloat(1, 48000), {}, 0, {}};
    const Case cases[] = {
        {"16-bit stereo", plain16, KSDATAFORMAT_SUBTYPE_PCM, 2, 2, 16, 44100.0f,
         SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT},
        {"float mono", plainFloat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 1, 4, 32, 48000.0f, SPEAKER_FRONT_CENTER},
        {"24 bits in 32, six channels", extensible(6, 96000, 32, 24, 0x3F, KSDATAFORMAT_SUBTYPE_PCM),
         KSDATAFORMAT_SUBTYPE_PCM, 6, 4, 24, 96000.0f, 0x3F},
        {"extensible float", extensible(2, 48000, 32, 32, 0x3, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT),
         KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 4, 32, 48000.0f, 0x3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UINT32 size = static_cast<UINT32>(sizeof(WAVEFORMATEX) + c.format.Format.cbSize);
        Ref<IAudioMediaType> type;
        ASSERT_EQ(CreateAudioMediaType(&c.format.Format, size, type.out()), S_OK);
        const UNCOMPRESSEDAUDIOFORMAT u = describe(type.get());
        EXPECT_EQ(u.guidFormatType, c.type);
        EXPECT_EQ(u.dwSamplesPerFrame, c.channels);
        EXPECT_EQ(u.dwBytesPerSampleContainer, c.containerBytes);
        EXPECT_EQ(u.dwValidBitsPerSample, c.validBits);
        EXPECT_EQ(u.fFramesPerSecond, c.rate);
        EXPECT_EQ(u.dwChannelMask, c.mask);
        // Starts at the opposite of the expected answer, so a call that writes nothing fails the
        // test.
        BOOL compressed = TRUE;
        EXPECT_EQ(type->IsCompressedFormat(&compressed), S_OK);
        EXPECT_EQ(compressed, FALSE);
        EXPECT_EQ(std::memcmp(type->GetAudioFormat(), &c.format, size), 0);
    }
}

// Creation succeeds for a format that cannot be described as uncompressed; the refusal comes when
// the description is asked for.
TEST(ApoMediaType, CompressedFormatsDoNotDescribeThemselves) {
    // With 0 bits, (0 + 7) / 8 is 0, so block align and byte rate are 0 too.
    WAVEFORMATEX mp3 = pcm(2, 44100, 0);
    mp3.wFormatTag = 0x0055;
    // The first GUID field holds 0x55, the same value as the plain tag above, so both ways of
    // naming the format are covered.
    const WAVEFORMATEXTENSIBLE unknownSub =
        extensible(2, 48000, 16, 16, 3, makeGuid("00000055-0000-0010-8000-00AA00389B71"));
    for (const WAVEFORMATEX* f : {static_cast<const WAVEFORMATEX*>(&mp3), &unknownSub.Format}) {
        Ref<IAudioMediaType> type;
        ASSERT_EQ(CreateAudioMediaType(f, static_cast<UINT32>(sizeof(WAVEFORMATEX) + f->cbSize), type.out()), S_OK);
        UNCOMPRESSEDAUDIOFORMAT u{};
        EXPECT_EQ(type->GetUncompressedAudioFormat(&u), APOERR_FORMAT_NOT_SUPPORTED);
        BOOL compressed = FALSE;
        EXPECT_EQ(type->IsCompressedFormat(&compressed), S_OK);
        EXPECT_EQ(compressed, TRUE);
    }
}

// A media type copies only what the given size covers, so a short buffer or a cbSize larger than
// the buffer must be refused rather than read past.
TEST(ApoMediaType, RefusesFormatsLargerThanTheirBuffer) {
    const WAVEFORMATEX plain = pcm(2, 48000, 16);
    WAVEFORMATEX overlong = plain;
    overlong.cbSize = 100;
    WAVEFORMATEXTENSIBLE shortTail = extensible(2, 48000, 16, 16, 3, KSDATAFORMAT_SUBTYPE_PCM);
    shortTail.Format.cbSize = 10;
    struct Case {
        const char* name;
        const WAVEFORMATEX* format;
        UINT32 size;
        HRESULT expected;
    };
    // The second row is one byte short: cbSize asks for 100 extra bytes and the size covers 99. In
    // the third the buffer is large enough, but a cbSize of 10 does not cover the extensible tail
    // its tag promises.
    const Case cases[] = {
        {"one byte short", &plain, sizeof(WAVEFORMATEX) - 1, E_INVALIDARG},
        {"extra bytes beyond the buffer", &overlong, sizeof(WAVEFORMATEX) + 99, E_INVALIDARG},
        {"extensible without its tail", &shortTail.Format, sizeof(WAVEFORMATEXTENSIBLE), E_INVALIDARG},
        {"no format", nullptr, sizeof(WAVEFORMATEX), E_POINTER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A non-null marker that is not dereferenced, showing that a refusal clears the output.
        // Ref::out would hide this, because it hands over a pointer that is already null.
        IAudioMediaType* type = reinterpret_cast<IAudioMediaType*>(0x1);
        EXPECT_EQ(CreateAudioMediaType(c.format, c.size, &type), c.expected);
        EXPECT_EQ(type, nullptr);
    }
    EXPECT_EQ(CreateAudioMediaType(&plain, sizeof plain, nullptr), E_POINTER);
}

TEST(ApoMediaType, KeepsItsOwnCopyOfTheFormat) {
    WAVEFORMATEX f = pcm(2, 48000, 16);
    Ref<IAudioMediaType> type = mediaType(f);
    // Changed after creation; an object that still pointed at the caller's struct would report 7
    // channels and 8000 frames per second.
    f.nChannels = 7;
    f.nSamplesPerSec = 8000;
    EXPECT_EQ(type->GetAudioFormat()->nChannels, 2);
    EXPECT_EQ(describe(type.get()).fFramesPerSecond, 48000.0f);
}

TEST(ApoMediaType, UncompressedDescriptionsRoundTrip) {
    const UNCOMPRESSEDAUDIOFORMAT cases[] = {
        {KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 2, 4, 32, 48000.0f, 0x3},
        {KSDATAFORMAT_SUBTYPE_PCM, 6, 4, 24, 96000.0f, 0x3F},
        {KSDATAFORMAT_SUBTYPE_PCM, 1, 2, 16, 44100.0f, 0x4},
    };
    for (const UNCOMPRESSEDAUDIOFORMAT& u : cases) {
        SCOPED_TRACE(u.dwSamplesPerFrame);
        Ref<IAudioMediaType> type;
        ASSERT_EQ(CreateAudioMediaTypeFromUncompressedAudioFormat(&u, type.out()), S_OK);
        const UNCOMPRESSEDAUDIOFORMAT back = describe(type.get());
        // Comparing bytes works because the struct is a GUID followed by four-byte members, with
        // no padding between them.
        EXPECT_EQ(std::memcmp(&back, &u, sizeof u), 0);
        const WAVEFORMATEX* wfx = type->GetAudioFormat();
        // The wave format fields are derived: 2 channels of 4 bytes give a block of 8, and at
        // 48000 frames per second 384000 bytes.
        EXPECT_EQ(wfx->nBlockAlign, u.dwSamplesPerFrame * u.dwBytesPerSampleContainer);
        EXPECT_EQ(wfx->nAvgBytesPerSec, wfx->nBlockAlign * static_cast<DWORD>(u.fFramesPerSecond));
    }
}

// The channel count and block align of a wave format are 16-bit fields, at most 65535. So 70000
// channels do not fit, and neither does a block of 30000 * 4 = 120000 bytes, although 30000
// channels alone would. An unknown sample type gets its own code, distinct from the one for bad
// numbers.
TEST(ApoMediaType, RefusesDescriptionsNoWaveFormatCanHold) {
    struct Case {
        const char* name;
        UNCOMPRESSEDAUDIOFORMAT format;
        HRESULT expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"too many channels", {KSDATAFORMAT_SUBTYPE_PCM, 70000, 2, 16, 48000.0f, 0}, E_INVALIDARG},
        {"rate not a number", {KSDATAFORMAT_SUBTYPE_PCM, 2, 2, 16, nan, 0}, E_INVALIDARG},
        {"negative rate", {KSDATAFORMAT_SUBTYPE_PCM, 2, 2, 16, -1.0f, 0}, E_INVALIDARG},
        {"block too wide", {KSDATAFORMAT_SUBTYPE_PCM, 30000, 4, 32, 48000.0f, 0}, E_INVALIDARG},
        {"unknown sample type", {IID_IUnknown, 2, 2, 16, 48000.0f, 0}, APOERR_FORMAT_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IAudioMediaType* type = reinterpret_cast<IAudioMediaType*>(0x1);
        EXPECT_EQ(CreateAudioMediaTypeFromUncompressedAudioFormat(&c.format, &type), c.expected);
        EXPECT_EQ(type, nullptr);
    }
}

TEST(ApoMediaType, UndescribableTypeAnswersItsFailure) {
    const WAVEFORMATEX f = pcm(2, 48000, 16);
    Ref<IAudioMediaType> type;
    ASSERT_EQ(CAudioMediaType::createUndescribable(&f, describeFailure, type.out()), S_OK);
    UNCOMPRESSEDAUDIOFORMAT u{};
    EXPECT_EQ(type->GetUncompressedAudioFormat(&u), describeFailure);
    // Only the description fails; the raw wave format stays readable.
    EXPECT_EQ(type->GetAudioFormat()->nSamplesPerSec, 48000u);

    IAudioMediaType* none = nullptr;
    // The stored code has to be a failure, so a success code is refused and no object is handed
    // out.
    EXPECT_EQ(CAudioMediaType::createUndescribable(&f, S_OK, &none), E_INVALIDARG);
    EXPECT_EQ(none, nullptr);
}

TEST(ApoMediaType, IdentityAndReferenceCount) {
    Ref<IAudioMediaType> type = mediaType(ieeeFloat(2, 48000));
    for (const IID* iid : {&IID_IUnknown, &IID_IAudioMediaType}) {
        void* p = nullptr;
        ASSERT_EQ(type->QueryInterface(*iid, &p), S_OK);
        EXPECT_EQ(p, static_cast<void*>(type.get()));
        // One reference belongs to the Ref and one came from QueryInterface. The explicit Release
        // below gives back the second, so the next round starts from 1 again.
        EXPECT_EQ(refCountOf(type.get()), 2u);
        EXPECT_EQ(type->Release(), 1u);
    }
    // Preset to a real pointer, so the null check shows that a failed query clears its output.
    void* p = type.get();
    EXPECT_EQ(type->QueryInterface(IID_IAudioProcessingObject, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(type->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    // Neither failed query may leave a reference behind.
    EXPECT_EQ(refCountOf(type.get()), 1u);
}

// The call returns S_OK even for formats that differ; the answer is in the flags. Another rate
// loses only the data flag, while float against integer loses the type flag as well. These formats
// have no extra bytes, so the user data matches in each row.
TEST(ApoMediaType, IsEqualReportsWhatMatches) {
    struct Case {
        const char* name;
        WAVEFORMATEX a, b;
        DWORD expected;
    };
    constexpr DWORD all =
        AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES | AUDIOMEDIATYPE_EQUAL_FORMAT_DATA | AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA;
    const Case cases[] = {
        {"same format", pcm(2, 48000, 16), pcm(2, 48000, 16), all},
        {"other rate", pcm(2, 48000, 16), pcm(2, 44100, 16),
         AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES | AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA},
        {"float against integer", ieeeFloat(2, 48000), pcm(2, 48000, 32), AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<IAudioMediaType> a = mediaType(c.a);
        Ref<IAudioMediaType> b = mediaType(c.b);
        // Starts with unrelated bits set, so flags that were merely added to instead of assigned
        // would show up.
        DWORD flags = 0xFFFF;
        EXPECT_EQ(a->IsEqual(b.get(), &flags), S_OK);
        EXPECT_EQ(flags, c.expected);
    }
    Ref<IAudioMediaType> a = mediaType(pcm(2, 48000, 16));
    DWORD flags = 0;
    EXPECT_EQ(a->IsEqual(nullptr, &flags), E_POINTER);
    EXPECT_EQ(a->IsEqual(a.get(), nullptr), E_POINTER);
}

}  // namespace
