// The formant stage through the pipeline: the pitch still moves as asked while the envelope
// stays, the formant shift moves the envelope and not the pitch, every frame is counted, and
// with both settings off the pipeline is the plain one, sample for sample.
#include "EngineTestSupport.h"
#include "FormantMeasure.h"

#include <EffectTable.h>
#include <FormantCorrector.h>
#include <SettingsDecoder.h>
#include <SettingsLayout.h>
#include <ZeroCrossings.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace {

using enginetest::EnginePtr;
using enginetest::makeEngine;
using wire::EffectId;

constexpr UINT32 rateHz = 48000;
constexpr UINT32 blockFrames = 480;

struct Settings {
    EffectId effect;
    bool keep = false;
    INT8 shiftSteps = 0;
    std::array<UINT8, 4> slots{};
    float customPitch = 0.0f;
};

EnginePtr engineFor(const Settings& s, UINT32 channels = 1, UINT32 rate = rateHz) {
    EnginePtr engine = makeEngine(rate, channels, blockFrames);
    engine->effectId.store(static_cast<UINT8>(s.effect));
    for (int slot = 0; slot < 4; ++slot) engine->slotEffectIds[slot].store(s.slots[static_cast<std::size_t>(slot)]);
    engine->customPitch.store(s.customPitch);
    engine->keepFormants.store(s.keep ? 1 : 0);
    engine->formantShiftSteps.store(s.shiftSteps);
    engine->engineEnabled.store(1);
    return engine;
}

// The produced frames of `source` (interleaved) through APOProcess, joined up.
std::vector<float> process(MinimalAPO& engine, const std::vector<float>& source, UINT32 channels = 1) {
    std::vector<float> result;
    const std::size_t blockSamples = std::size_t{blockFrames} * channels;
    std::vector<float> in(blockSamples), out(blockSamples);
    for (std::size_t at = 0; at + blockSamples <= source.size(); at += blockSamples) {
        std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(at), blockSamples, in.begin());
        const APO_CONNECTION_PROPERTY record = testsupport::processBlock(engine, in.data(), out.data(), blockFrames);
        result.insert(result.end(), out.begin(),
                      out.begin() + static_cast<std::ptrdiff_t>(std::size_t{record.u32ValidFrameCount} * channels));
    }
    return result;
}

double semitonesBetween(double hz, double referenceHz) { return 12.0 * std::log2(hz / referenceHz); }

// A tone with its first harmonics, the fundamental strongest, so zero crossings still count it.
std::vector<float> harmonicTone(double hz, double seconds) {
    std::vector<float> x(static_cast<std::size_t>(seconds * rateHz));
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = 2.0 * M_PI * hz * static_cast<double>(i) / rateHz;
        x[i] = static_cast<float>(0.4 * std::sin(t) + 0.12 * std::sin(2 * t) + 0.05 * std::sin(3 * t));
    }
    return x;
}

TEST(FormantStage, PitchMovesAsAskedWithTheFormantsKept) {
    struct Case {
        const char* name;
        Settings setup;
        double semitones;
    };
    const Case cases[] = {
        {"pitch-down-3", {EffectId::PitchDown3, true}, -3.0},
        {"pitch-up-4", {EffectId::PitchUp4, true}, 4.0},
        {"pitch-up-8", {EffectId::PitchUp8, true}, 8.0},
        {"pitch-up-12", {EffectId::PitchUp12, true}, 12.0},
        {"custom -5.5", {EffectId::CustomPitch, true, 0, {}, -5.5f}, -5.5},
        {"chain +4 then -3", {EffectId::EffectChain, true, 0, {6, 5, 0, 0}}, 1.0},
        {"pitch-up-4 with the formants shifted down", {EffectId::PitchUp4, true, -6}, 4.0},
    };
    // A pure tone, and a low voice's fundamental with its first harmonics. (The envelope rides
    // the harmonics, so a few sparse ones high up can rightly take the lead under a deep shift.)
    const struct {
        const char* name;
        double hz;
        std::vector<float> tone;
    } tones[] = {{"sine", 200.0, enginetest::sineWave(200.0, rateHz, rateHz * 2, 0.4)},
                 {"harmonics", 120.0, harmonicTone(120.0, 2.0)}};
    for (const Case& c : cases) {
        for (const auto& t : tones) {
            const double hz = t.hz;
            SCOPED_TRACE(std::string(c.name) + ", " + t.name + " at " + std::to_string(hz) + " Hz");
            EnginePtr engine = engineFor(c.setup);
            const std::vector<float> out = process(*engine, t.tone);
            const double measured = testsupport::zeroCrossingHz(out, out.size() / 2, out.size(), rateHz);
            EXPECT_NEAR(semitonesBetween(measured, hz), c.semitones, 0.4);  // 40 cents
        }
    }
}

// The same synthetic vowel through each setting: where its envelope comes out. Without the
// formant stage the envelope moves with the pitch, which is what shows that the figure sees it.
TEST(FormantStage, EnvelopeStaysWhereItWasWithTheFormantsKept) {
    const std::vector<float> speech = formants::syntheticSpeech(rateHz, 3.0);
    const std::vector<double> reference = formants::meanLpcEnvelope(speech, rateHz);
    struct Case {
        const char* name;
        Settings setup;
        double moved;        // semitones
        double maxDistance;  // dB, at no shift
        double minDistance;
    };
    const Case cases[] = {
        {"pitch-down-3 kept", {EffectId::PitchDown3, true}, 0.0, 1.5, 0.0},
        {"pitch-up-4 kept", {EffectId::PitchUp4, true}, 0.0, 1.5, 0.0},
        {"pitch-down-3 plain", {EffectId::PitchDown3}, -3.0, 99.0, 2.5},
        {"pitch-up-4 plain", {EffectId::PitchUp4}, 4.0, 99.0, 2.5},
        {"formant shift +3 alone", {static_cast<EffectId>(0), false, 6}, 3.0, 99.0, 1.5},
        {"formant shift -3 alone", {static_cast<EffectId>(0), false, -6}, -3.0, 99.0, 1.5},
        {"pitch-up-4 kept, formants up 2", {EffectId::PitchUp4, true, 4}, 2.0, 99.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnginePtr engine = engineFor(c.setup);
        const std::vector<double> envelope = formants::meanLpcEnvelope(process(*engine, speech), rateHz);
        const double distance = formants::distanceDb(reference, envelope);
        EXPECT_LE(distance, c.maxDistance);
        EXPECT_GE(distance, c.minDistance);
        EXPECT_NEAR(formants::envelopeShiftSemitones(reference, envelope), c.moved, 0.5);
    }
}

// The spoken sentence through each setting: the envelope of its voiced frames and their median
// pitch. With the formants kept the envelope stays and the pitch moves as the effect's; the
// formant shift moves the envelope and not the pitch. The plain effects' rows show that the
// figure sees an envelope that moves with the pitch.
TEST(FormantStage, SpokenSentenceKeepsItsEnvelopeAndTakesThePitch) {
    const formants::Sound sentence = formants::spokenSentence();
    ASSERT_EQ(sentence.rateHz, rateHz) << VELOTHRIX_SPEECH_FIXTURE;
    ASSERT_GT(sentence.samples.size(), std::size_t{rateHz} * 2);
    const std::vector<double> reference = formants::meanLpcEnvelope(sentence.samples, rateHz);
    const double pitchHz = formants::medianPitchHz(sentence.samples, rateHz);
    ASSERT_GT(pitchHz, 60.0);
    struct Case {
        const char* name;
        Settings setup;
        double moved;        // semitones, within 0.5
        double maxDistance;  // dB, at no shift
        double pitch;        // semitones
        double pitchTolerance;
    };
    const Case cases[] = {
        {"pitch-down-3 kept", {EffectId::PitchDown3, true}, 0.0, 1.5, -3.0, 0.4},
        {"pitch-up-4 kept", {EffectId::PitchUp4, true}, 0.0, 1.5, 4.0, 0.4},
        {"formant shift +3 alone", {static_cast<EffectId>(0), false, 6}, 3.0, 99.0, 0.0, 0.25},
        {"pitch-down-3 plain", {EffectId::PitchDown3}, -3.0, 99.0, -3.0, 0.4},
        {"pitch-up-4 plain", {EffectId::PitchUp4}, 4.0, 99.0, 4.0, 0.4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnginePtr engine = engineFor(c.setup);
        const std::vector<float> out = process(*engine, sentence.samples);
        const std::vector<double> envelope = formants::meanLpcEnvelope(out, rateHz);
        EXPECT_LE(formants::distanceDb(reference, envelope), c.maxDistance);
        EXPECT_NEAR(formants::envelopeShiftSemitones(reference, envelope), c.moved, 0.5);
        EXPECT_NEAR(semitonesBetween(formants::medianPitchHz(out, rateHz), pitchHz), c.pitch, c.pitchTolerance);
    }
}

TEST(FormantStage, FormantShiftLeavesThePitch) {
    for (const INT8 steps : {INT8{6}, INT8{-6}, INT8{24}, INT8{-24}}) {
        SCOPED_TRACE(steps);
        EnginePtr engine = engineFor({static_cast<EffectId>(0), false, steps});
        // A pure tone: with harmonics, moving the envelope an octave rightly makes one of them the loudest.
        const std::vector<float> out = process(*engine, enginetest::sineWave(200.0, rateHz, rateHz * 3 / 2, 0.4));
        const double measured = testsupport::zeroCrossingHz(out, out.size() / 3, out.size(), rateHz);
        EXPECT_NEAR(semitonesBetween(measured, 200.0), 0.0, 0.25);
    }
}

// With both off the stage never runs: the output is the plain pipeline's, sample for sample, for
// an engine that was given the whole extension with both off and for one that never saw it.
// Keeping the formants under an effect that moves no pitch changes nothing either.
TEST(FormantStage, OffIsThePlainPipeline) {
    const std::vector<float> voice = formants::syntheticSpeech(rateHz, 1.0);
    struct Case {
        const char* name;
        Settings plain;
        Settings other;
        bool viaMessage;
    };
    std::vector<Case> cases;
    for (const wire::EffectInfo& info : wire::effectTable) {
        Settings plain{info.id};
        if (info.id == EffectId::EffectChain) plain.slots = {6, 10, 14, 13};
        plain.customPitch = -2.5f;
        cases.push_back({info.name.data(), plain, plain, true});
        if (!info.usesPitchShifter && info.id != EffectId::EffectChain) {
            Settings kept = plain;
            kept.keep = true;
            cases.push_back({info.name.data(), plain, kept, false});
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.viaMessage ? ", extension sent with both off" : ", formants kept"));
        EnginePtr plain = engineFor(c.plain);
        EnginePtr other = engineFor(c.other);
        if (c.viaMessage) {
            // What our application sends: the whole extension, both off, over a record that had both on.
            namespace ws = wire::settings;
            other->keepFormants.store(1);
            other->formantShiftSteps.store(6);
            std::array<BYTE, ws::extendedMessageBytes> m{};
            m[ws::effectIdAt] = static_cast<BYTE>(c.other.effect);
            std::memcpy(&m[ws::customPitchAt], &c.other.customPitch, sizeof(float));
            m[ws::injectGainAt] = 50;
            for (std::size_t s = 0; s < ws::slotCount; ++s) m[ws::slotEffectIdsAt + s] = c.other.slots[s];
            m[ws::engineEnabledAt] = 1;
            m[ws::extensionMarkerAt] = ws::extensionMarker[0];
            m[ws::extensionMarkerAt + 1] = ws::extensionMarker[1];
            applySettings(*other, m.data(), static_cast<INT32>(m.size()));
            ASSERT_EQ(other->keepFormants.load(), 0);
            ASSERT_EQ(other->formantShiftSteps.load(), 0);
            plain->injectGain.store(0.5f);
        }
        const std::vector<float> a = process(*plain, voice);
        const std::vector<float> b = process(*other, voice);
        ASSERT_EQ(a.size(), b.size());
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
    }
}

// The stage alone at the identity (warp 1): its output is its input delayed by exactly its
// latency, whatever the block sizes, and it holds back exactly that many frames when it starts.
TEST(FormantStage, IdentityIsTheInputDelayedByTheLatency) {
    for (const UINT32 channels : {1u, 2u}) {
        for (const UINT32 block : {1u, 37u, 480u, 4096u}) {
            SCOPED_TRACE(std::to_string(channels) + " channel(s), blocks of " + std::to_string(block));
            FormantCorrector stage;
            stage.prepare(rateHz, channels);
            const UINT32 latency = stage.latencyFrames();
            EXPECT_EQ(latency, 768u);  // 16 ms
            const std::vector<float> source = enginetest::noiseBlock(std::size_t{20000} * channels, 0.5f, 7);
            std::vector<float> out;
            std::vector<float> buffer;
            for (std::size_t at = 0; at < source.size(); at += std::size_t{block} * channels) {
                const std::size_t n = std::min<std::size_t>(std::size_t{block} * channels, source.size() - at);
                buffer.assign(source.begin() + static_cast<std::ptrdiff_t>(at),
                              source.begin() + static_cast<std::ptrdiff_t>(at + n));
                const UINT32 written = stage.process(buffer.data(), static_cast<UINT32>(n / channels), 1.0f);
                out.insert(out.end(), buffer.begin(),
                           buffer.begin() + static_cast<std::ptrdiff_t>(std::size_t{written} * channels));
            }
            ASSERT_EQ(out.size(), source.size() - std::size_t{latency} * channels);
            float worst = 0.0f;
            for (std::size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::fabs(out[i] - source[i]));
            EXPECT_LT(worst, 1e-4f);
        }
    }
}

// Through the pipeline the held-back frames are the only ones missing, and the effect stage
// reports them as the frames it produced, as render's alignment reads them.
TEST(FormantStage, EveryFrameIsCountedThroughThePipeline) {
    EnginePtr engine = engineFor({static_cast<EffectId>(0), false, 6});
    const std::vector<float> voice = formants::syntheticSpeech(rateHz, 1.0);
    std::vector<float> in(blockFrames), out(blockFrames);
    std::size_t produced = 0;
    std::size_t blocks = 0;
    for (std::size_t at = 0; at + blockFrames <= voice.size(); at += blockFrames, ++blocks) {
        std::copy_n(voice.begin() + static_cast<std::ptrdiff_t>(at), blockFrames, in.begin());
        const APO_CONNECTION_PROPERTY record = testsupport::processBlock(*engine, in.data(), out.data(), blockFrames);
        EXPECT_EQ(engine->effectFrames.load(), record.u32ValidFrameCount);
        produced += record.u32ValidFrameCount;
    }
    EXPECT_EQ(produced, blocks * blockFrames - engine->formantCorrector.latencyFrames());

    // Switched off and on again, it starts afresh and holds back its delay once more.
    engine->formantShiftSteps.store(0);
    EXPECT_EQ(testsupport::processBlock(*engine, in.data(), out.data(), blockFrames).u32ValidFrameCount, blockFrames);
    engine->formantShiftSteps.store(-6);
    EXPECT_EQ(testsupport::processBlock(*engine, in.data(), out.data(), blockFrames).u32ValidFrameCount, 0u);
}

// One correction for all channels: identical channels stay identical; and the widest format
// the engine takes gives finite audio.
TEST(FormantStage, ChannelsShareOneCorrectionAndEveryFormatStaysFinite) {
    const std::vector<float> mono = formants::syntheticSpeech(rateHz, 0.5);
    std::vector<float> stereo(mono.size() * 2);
    for (std::size_t i = 0; i < mono.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
    EnginePtr engine = engineFor({EffectId::PitchUp4, true, -3}, 2);
    const std::vector<float> out = process(*engine, stereo, 2);
    ASSERT_GT(out.size(), 0u);
    for (std::size_t i = 0; i + 1 < out.size(); i += 2) ASSERT_EQ(out[i], out[i + 1]) << "frame " << i / 2;

    for (const UINT32 rate : {25u, 8000u, 44100u, 192000u}) {
        SCOPED_TRACE(rate);
        const UINT32 channels = rate == 192000u ? 16u : 1u;
        EnginePtr wide = engineFor({EffectId::PitchDown3, true, 24}, channels, rate);
        const std::vector<float> loud = enginetest::noiseBlock(std::size_t{blockFrames} * channels * 40, 1.0f, 3);
        const std::vector<float> result = process(*wide, loud, channels);
        ASSERT_GT(result.size(), 0u);
        for (float v : result) ASSERT_TRUE(std::isfinite(v));
    }
}

}  // namespace
