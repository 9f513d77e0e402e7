// The settings message applied byte by byte to a real engine record: every field, every length
// condition, the decoding limits and the noise-suppression reset request.
#include <EngineFixture.h>

#include <SettingsDecoder.h>
#include <SettingsLayout.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

using testsupport::EnginePtr;
using testsupport::makeEngine;

namespace {

// Every field the decoder writes, read whole.
struct Snapshot {
    UINT8 effectId;
    // Semitones, copied from message bytes 1-4 with no range test, so the field can hold infinity
    // or NaN. That is why expectSame compares its bits and not its value.
    float customPitch;
    float injectGain;
    INT32 delayMode;
    // Thousandths of the message byte: 255 becomes 0.255, and 0 switches the gate off.
    float gateThreshold;
    UINT8 injectBeforeEffect;
    UINT8 slots[4];
    UINT8 dryMix;
    UINT8 noiseSuppression;
    UINT8 engineEnabled;
    // Both tone gains are in dB and come from one signed byte each in half-dB steps, so they run
    // from -64 (0x80) to +63.5 (0x7F).
    float bassGain;
    float trebleGain;
    UINT8 audioExchange;
    // Index 0 is the left filter and index 1 the right. Both channels are expected to carry the
    // same gains after a message.
    double filterBass[2];
    double filterTreble[2];
    UINT8 nsResetRequest;
    UINT8 keepFormants;
    // Counted in half semitones: 6 stands for +3 st and -24 for -12 st, the lowest value the
    // decoder stores.
    INT8 formantShiftSteps;

    // Reads the fields one atomic load at a time, so the result is one consistent state only while
    // no other thread writes the record. The values fill the struct by position: their order must
    // follow the member declarations, and two neighbours of the same type swapped by mistake would
    // still compile.
    static Snapshot of(const MinimalAPO& e) {
        return {e.effectId.load(),
                e.customPitch.load(),
                e.injectGain.load(),
                e.delayMode.load(),
                e.gateThreshold.load(),
                e.injectBeforeEffect.load(),
                {e.slotEffectIds[0].load(), e.slotEffectIds[1].load(), e.slotEffectIds[2].load(),
                 e.slotEffectIds[3].load()},
                e.dryMix.load(),
                e.noiseSuppression.load(),
                e.engineEnabled.load(),
                e.bassGain.load(),
                e.trebleGain.load(),
                e.audioExchange.load(),
                {e.bassTrebleLeft.bassDb.load(), e.bassTrebleRight.bassDb.load()},
                {e.bassTrebleLeft.trebleDb.load(), e.bassTrebleRight.trebleDb.load()},
                e.nsResetRequest.load(),
                e.keepFormants.load(),
                e.formantShiftSteps.load()};
    }
};

// Uses EXPECT and not ASSERT throughout, so one run reports every field that differs. A field
// added to Snapshot is checked only once it has its own line here as well.
void expectSame(const Snapshot& got, const Snapshot& want) {
    EXPECT_EQ(got.effectId, want.effectId);
    // Bit for bit: a NaN pitch is stored as sent too.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got.customPitch), std::bit_cast<std::uint32_t>(want.customPitch))
        << got.customPitch << " instead of " << want.customPitch;
    // Plain equality is enough from here on: these gains are single message bytes scaled by a
    // fixed factor or seeded constants, so they are never NaN. The match must be exact, with no
    // tolerance.
    EXPECT_EQ(got.injectGain, want.injectGain);
    EXPECT_EQ(got.delayMode, want.delayMode);
    EXPECT_EQ(got.gateThreshold, want.gateThreshold);
    EXPECT_EQ(got.injectBeforeEffect, want.injectBeforeEffect);
    for (int s = 0; s < 4; ++s) EXPECT_EQ(got.slots[s], want.slots[s]) << "slot " << s;
    EXPECT_EQ(got.dryMix, want.dryMix);
    EXPECT_EQ(got.noiseSuppression, want.noiseSuppression);
    EXPECT_EQ(got.engineEnabled, want.engineEnabled);
    EXPECT_EQ(got.bassGain, want.bassGain);
    EXPECT_EQ(got.trebleGain, want.trebleGain);
    EXPECT_EQ(got.audioExchange, want.audioExchange);
    for (int f = 0; f < 2; ++f) {
        EXPECT_EQ(got.filterBass[f], want.filterBass[f]) << "filter " << f;
        EXPECT_EQ(got.filterTreble[f], want.filterTreble[f]) << "filter " << f;
    }
    EXPECT_EQ(got.nsResetRequest, want.nsResetRequest);
    EXPECT_EQ(got.keepFormants, want.keepFormants);
    EXPECT_EQ(got.formantShiftSteps, want.formantShiftSteps);
}

// A record whose every setting differs from what the messages below write, so that "left
// unchanged" and "written" can be told apart. The filters hold stale gains to show the refresh.
void seed(MinimalAPO& e) {
    e.effectId = 33;
    e.customPitch = -7.25f;
    e.injectGain = 0.25f;
    e.delayMode = 9;
    e.gateThreshold = 0.5f;
    e.injectBeforeEffect = 1;
    for (auto& slot : e.slotEffectIds) slot = 44;
    e.dryMix = 1;
    // With both switches seeded to 1, a message that reaches byte 14 with 0 there changes noise
    // suppression and must raise a reset request. One that stops earlier, or sends non-zero flags,
    // must not. The request field itself is not seeded, so its expected value is what the new
    // record holds unless a case sets it.
    e.noiseSuppression = 1;
    e.engineEnabled = 1;
    e.bassGain = 12.5f;
    e.trebleGain = -3.0f;
    e.audioExchange = 1;
    e.keepFormants = 1;
    e.formantShiftSteps = 5;
    for (EffectBassTreble* f : {&e.bassTrebleLeft, &e.bassTrebleRight}) {
        // No message can produce 99 dB, since a tone byte reaches 63.5 at most. A filter still at
        // 99 after a message was therefore not refreshed.
        f->bassDb = 99.0;
        f->trebleDb = 99.0;
    }
}

// Builds a body of exactly `length` bytes. Missing bytes are zero and leading bytes past the end
// are dropped: message({1, 0, 0, 0, 0, 100}, 5) loses the 100. That lets a case name a byte and
// still show that the decoder does not reach it.
std::vector<BYTE> message(std::initializer_list<BYTE> leading, std::size_t length) {
    std::vector<BYTE> body(length, 0);
    std::size_t i = 0;
    for (BYTE b : leading) {
        if (i < length) body[i] = b;
        ++i;
    }
    return body;
}

// Expected filter state after any non-empty message: both channels follow the current gains, even
// if the message did not carry them. After a one-byte message the filters go from the stale 99 to
// the seeded 12.5 and -3. The float gains convert to double exactly, so equality holds.
void refreshedFilters(Snapshot& s) {
    s.filterBass[0] = s.filterBass[1] = s.bassGain;
    s.filterTreble[0] = s.filterTreble[1] = s.trebleGain;
}

struct Case {
    const char* name;
    std::vector<BYTE> body;
    std::function<void(Snapshot&)> change;  // from the seeded record; filters are refreshed after
};

class LinkSettings : public ::testing::Test {
protected:
    // Each case gets a new seeded engine, so no case sees what another wrote. The expectation is
    // the seeded snapshot with the case's changes on top, which means every field a case does not
    // mention is checked to be unchanged, apart from the formant fields and the filters.
    void run(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            EnginePtr engine = makeEngine();
            seed(*engine);
            Snapshot want = Snapshot::of(*engine);
            // Any message without the whole extension serves its sender as before: both off.
            want.keepFormants = 0;
            // Cleared before change() runs, so that a case with a complete extension can put its
            // own values over these zeros.
            want.formantShiftSteps = 0;
            c.change(want);
            // Must follow change(): the filters are expected to hold the gains as the case leaves
            // them, not the seeded ones.
            refreshedFilters(want);
            applySettings(*engine, c.body.data(), static_cast<INT32>(c.body.size()));
            expectSame(Snapshot::of(*engine), want);
        }
    }
};

TEST_F(LinkSettings, LengthZeroChangesNothingNotEvenTheFilters) {
    EnginePtr engine = makeEngine();
    seed(*engine);
    const Snapshot before = Snapshot::of(*engine);
    const BYTE body[] = {5};
    // The body holds a valid id, 5, so only the length can stop the decoder. The length is signed,
    // and a negative one counts as empty too. Unlike in run(), the formant fields must also keep
    // their seeded 1 and 5, and the filters their stale 99.
    applySettings(*engine, body, 0);
    applySettings(*engine, body, -1);
    expectSame(Snapshot::of(*engine), before);
}

TEST_F(LinkSettings, EffectIdAndCustomPitch) {
    run({
        {"one byte sets the id only and refreshes the filters", message({5}, 1), [](Snapshot& s) { s.effectId = 5; }},
        {"id 14 takes bytes 1-4 as semitones", message({14, 0x00, 0x00, 0x40, 0x40}, 5),
         [](Snapshot& s) {
             s.effectId = 14;
             // Bytes 1-4 are a little-endian float: 00 00 40 40 reads as 0x40400000, which is 3.0.
             // With C0 as the last byte the sign bit is set and the value is -3.0.
             s.customPitch = 3.0f;
         }},
        {"id 20 takes them too", message({20, 0x00, 0x00, 0x40, 0xC0}, 5),
         [](Snapshot& s) {
             s.effectId = 20;
             s.customPitch = -3.0f;
         }},
        {"any other id leaves the pitch", message({7, 0x00, 0x00, 0x40, 0x40}, 5), [](Snapshot& s) { s.effectId = 7; }},
        {"id 14 shorter than 5 bytes keeps the previous pitch", message({14, 0x00, 0x00, 0x40}, 4),
         [](Snapshot& s) { s.effectId = 14; }},
        {"id 20 alone keeps the previous pitch", message({20}, 1), [](Snapshot& s) { s.effectId = 20; }},
        {"60 semitones is taken", message({14, 0x00, 0x00, 0x70, 0x42}, 5),
         [](Snapshot& s) {
             s.effectId = 14;
             s.customPitch = 60.0f;
         }},
        {"-60 semitones is taken", message({14, 0x00, 0x00, 0x70, 0xC2}, 5),
         [](Snapshot& s) {
             s.effectId = 14;
             s.customPitch = -60.0f;
         }},
        // No range is tested: the effect stage alone holds the pitch to what a shifter takes.
        {"beyond 60 semitones is stored as sent", message({14, 0x01, 0x00, 0x70, 0x42}, 5),
         [](Snapshot& s) {
             s.effectId = 14;
             // 0x42700000 is 60.0, so this is the very next float above it: the smallest step past
             // 60 is kept as well.
             s.customPitch = std::bit_cast<float>(0x42700001u);
         }},
        {"a huge negative pitch is stored as sent", message({14, 0xDA, 0xDA, 0xDA, 0xDA}, 5),
         [](Snapshot& s) {
             s.effectId = 14;
             // About -3.1e16, a finite number.
             s.customPitch = std::bit_cast<float>(0xDADADADAu);
         }},
        {"infinity is stored as sent", message({20, 0x00, 0x00, 0x80, 0x7F}, 5),
         [](Snapshot& s) {
             s.effectId = 20;
             s.customPitch = std::bit_cast<float>(0x7F800000u);
         }},
        {"NaN is stored as sent", message({14, 0x00, 0x40, 0xFF, 0xFF}, 5),
         [](Snapshot& s) {
             s.effectId = 14;
             // All exponent bits are set and the fraction is not zero, which makes a NaN. Its
             // exact bits must survive the decoder.
             s.customPitch = std::bit_cast<float>(0xFFFF4000u);
         }},
        {"ids are stored as received", message({200}, 1), [](Snapshot& s) { s.effectId = 200; }},
    });
}

TEST_F(LinkSettings, InjectionGainGateAndDelay) {
    run({
        {"byte 5 is not reached at length 5", message({1, 0, 0, 0, 0, 100}, 5), [](Snapshot& s) { s.effectId = 1; }},
        {"byte 5 at 0 gives 0.0", message({1, 0, 0, 0, 0, 0}, 6),
         [](Snapshot& s) {
             s.effectId = 1;
             s.injectGain = 0.0f;
         }},
        {"byte 5 at 100 gives 1.0", message({1, 0, 0, 0, 0, 100}, 6),
         [](Snapshot& s) {
             s.effectId = 1;
             // Byte 5 is a percentage: 100 is the last value taken, and 101 to 255 leave the
             // seeded 0.25 in place.
             s.injectGain = 1.0f;
         }},
        {"byte 5 at 37 gives 0.37", message({1, 0, 0, 0, 0, 37}, 6),
         [](Snapshot& s) {
             s.effectId = 1;
             s.injectGain = 37.0f / 100.0f;
         }},
        {"byte 5 at 101 keeps the gain", message({1, 0, 0, 0, 0, 101}, 6), [](Snapshot& s) { s.effectId = 1; }},
        {"byte 5 at 255 keeps the gain", message({1, 0, 0, 0, 0, 255}, 6), [](Snapshot& s) { s.effectId = 1; }},
        {"byte 6 is the delay mode, zero-extended", message({1, 0, 0, 0, 0, 255, 0xFF}, 7),
         [](Snapshot& s) {
             // Byte 5 is 255 here and in the messages that follow, which is out of range. The
             // injection gain thus stays as seeded and the cases need not mention it. The delay
             // byte 0xFF must become 255, not -1.
             s.effectId = 1;
             s.delayMode = 255;
         }},
        {"byte 7 at 0 switches the gate off", message({1, 0, 0, 0, 0, 255, 2, 0}, 8),
         [](Snapshot& s) {
             s.effectId = 1;
             s.delayMode = 2;
             s.gateThreshold = 0.0f;
         }},
        {"byte 7 at 255 gives 255/1000", message({1, 0, 0, 0, 0, 255, 2, 255}, 8),
         [](Snapshot& s) {
             s.effectId = 1;
             s.delayMode = 2;
             s.gateThreshold = 255.0f / 1000.0f;
         }},
    });
}

TEST_F(LinkSettings, FlagsAndSlotsEachUnderItsLength) {
    // Every flag byte holds 2: any non-zero value stores 1.
    const std::vector<BYTE> full = message({1, 0, 0, 0, 0, 255, 3, 255, 2, 11, 12, 13, 16, 2, 2, 2, 0, 0, 2}, 19);
    // Cuts the one full message at `length`, so neighbouring cases differ only in how far the
    // decoder can read. `length` must not exceed the 19 bytes of `full`, or the end iterator would
    // run past it.
    auto prefix = [&](std::size_t length) {
        return std::vector<BYTE>(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
    };
    // What bytes 0-7 change. Bytes 1-4 have no effect because id 1 takes no pitch, and byte 5 is
    // out of range.
    auto upTo8 = [](Snapshot& s) {
        s.effectId = 1;
        s.delayMode = 3;
        s.gateThreshold = 255.0f / 1000.0f;
    };
    run({
        {"length 8 stops before byte 8", prefix(8), upTo8},
        {"length 9 sets the injection point", prefix(9),
         [&](Snapshot& s) {
             upTo8(s);
             s.injectBeforeEffect = 1;
         }},
        {"length 10 sets slot 0 only", prefix(10),
         [&](Snapshot& s) {
             upTo8(s);
             s.injectBeforeEffect = 1;
             s.slots[0] = 11;
         }},
        {"length 12 sets slots 0-2", prefix(12),
         [&](Snapshot& s) {
             upTo8(s);
             s.injectBeforeEffect = 1;
             s.slots[0] = 11;
             s.slots[1] = 12;
             s.slots[2] = 13;
         }},
        {"length 14 sets all slots and the dry mix", prefix(14),
         [&](Snapshot& s) {
             upTo8(s);
             s.injectBeforeEffect = 1;
             s.slots[0] = 11;
             s.slots[1] = 12;
             s.slots[2] = 13;
             s.slots[3] = 16;
             s.dryMix = 1;
         }},
    });
    // Zero bytes clear the flags.
    run({{"zero flags clear", message({1, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0}, 14), [](Snapshot& s) {
              // The seed holds 1 in both flags and 44 in every slot, so each of them has to move
              // to 0 here. Length 14 ends before the noise-suppression and processing bytes, which
              // therefore stay on and raise no reset request.
              s.effectId = 1;
              s.delayMode = 0;
              s.gateThreshold = 0.0f;
              s.injectBeforeEffect = 0;
              for (auto& slot : s.slots) slot = 0;
              s.dryMix = 0;
          }}});
}

TEST_F(LinkSettings, ToneGainsAndAudioExchange) {
    // Bytes 6 and 8-15 repeat the seeded values, so only the id, the gate and the tone or exchange
    // bytes can show a change. The body is built at 19 bytes and then cut: at 17 the treble and
    // exchange arguments are dropped, whatever the caller passed.
    auto tone = [](BYTE bass, BYTE treble, std::size_t length, BYTE exchange = 0) {
        std::vector<BYTE> body =
            message({1, 0, 0, 0, 0, 255, 9, 128, 1, 44, 44, 44, 44, 1, 1, 1, bass, treble, exchange}, 19);
        body.resize(length, 0);
        return body;
    };
    auto same = [](Snapshot& s) {
        s.effectId = 1;
        s.gateThreshold = 128.0f / 1000.0f;
    };
    run({
        {"bass 0x80 is -64 dB", tone(0x80, 0, 17),
         [&](Snapshot& s) {
             same(s);
             s.bassGain = -64.0f;
         }},
        {"bass 0x7F is +63.5 dB", tone(0x7F, 0, 17),
         [&](Snapshot& s) {
             same(s);
             s.bassGain = 63.5f;
         }},
        {"bass 0xFE is -1 dB; 17 bytes leave treble and exchange", tone(0xFE, 0x10, 17),
         [&](Snapshot& s) {
             same(s);
             // 0xFE is -2 as a signed byte, and half of that is -1 dB. The treble byte 0x10 lies
             // beyond the 17 bytes, so the seeded -3 dB stays.
             s.bassGain = -1.0f;
         }},
        {"treble at 18 bytes", tone(0x02, 0x81, 18),
         [&](Snapshot& s) {
             same(s);
             s.bassGain = 1.0f;
             s.trebleGain = -63.5f;
         }},
        {"exchange byte 0 clears it at 19 bytes", tone(0, 0, 19, 0),
         [&](Snapshot& s) {
             same(s);
             s.bassGain = 0.0f;
             s.trebleGain = 0.0f;
             s.audioExchange = 0;
         }},
        {"bytes 19-24 of a 25-byte message have no effect",
         [&] {
             std::vector<BYTE> body = tone(0x04, 0x06, 19, 0);
             // Six bytes after the first 19. The first two are not 'V' 'X', so they are not read
             // as a formant extension either.
             body.insert(body.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
             return body;
         }(),
         [&](Snapshot& s) {
             same(s);
             s.bassGain = 2.0f;
             s.trebleGain = 3.0f;
             s.audioExchange = 0;
         }},
    });
}

TEST_F(LinkSettings, FormantExtensionOnlyBehindItsMarkerAndWhole) {
    // A full message with processing on, then whatever the case puts from byte 19 on.
    auto extended = [](std::initializer_list<BYTE> tail) {
        std::vector<BYTE> body = message({1, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, 19);
        // The tail starts at byte 19: two marker bytes, a flag byte and a signed step byte. A
        // whole extension therefore makes the message 23 bytes long, and one with three tail bytes
        // is ignored completely.
        body.insert(body.end(), tail);
        return body;
    };
    auto plain = [](Snapshot& s) {
        s.effectId = 1;
        s.delayMode = 0;
        s.gateThreshold = 0.0f;
        s.injectBeforeEffect = 0;
        for (auto& slot : s.slots) slot = 0;
        s.dryMix = 0;
        s.noiseSuppression = 0;
        s.engineEnabled = 1;
        // Noise suppression goes from the seeded 1 to 0, which raises the request. Processing was
        // on already and adds nothing.
        s.nsResetRequest = 1;
        s.bassGain = 0.0f;
        s.trebleGain = 0.0f;
        s.audioExchange = 0;
    };
    auto with = [&](UINT8 keep, INT8 steps) {
        // Captures by value because keep and steps are parameters that are gone once `with` has
        // returned, while the returned function runs later, inside run().
        return [=](Snapshot& s) {
            plain(s);
            s.keepFormants = keep;
            s.formantShiftSteps = steps;
        };
    };
    run({
        {"exactly full: keep on, +3 st", extended({'V', 'X', 0x01, 6}), with(1, 6)},
        {"longer than full reads the same bytes", extended({'V', 'X', 0x01, 0xFA, 0x55, 0xAA}), with(1, -6)},
        {"only bit 0 keeps formants", extended({'V', 'X', 0xFE, 0}), with(0, 0)},
        {"-12 st is the lowest step", extended({'V', 'X', 0x00, 0xE8}), with(0, -24)},
        {"a foreign step beyond 12 st is held to it", extended({'V', 'X', 0x00, 0x80}), with(0, -24)},
        {"one byte short: neither", extended({'V', 'X', 0x01}), with(0, 0)},
        {"no marker: neither", extended({'V', 'Y', 0x01, 6}), with(0, 0)},
        {"marker bytes swapped: neither", extended({'X', 'V', 0x01, 6}), with(0, 0)},
        {"a peer's own longer message: neither", extended({0xFF, 0xFF, 0xFF, 0xFF}), with(0, 0)},
        {"an old peer's 19 bytes: neither", extended({}), with(0, 0)},
    });
}

TEST(LinkSettingsSwitches, NoiseResetRequestedOnlyWhenAFlagChanges) {
    EnginePtr engine = makeEngine();
    auto apply = [&](BYTE noise, BYTE enabled, std::size_t length) {
        // Cleared before each message, so the value returned shows what this message alone
        // requested.
        engine->nsResetRequest = 0;
        const std::vector<BYTE> body = message({1, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, noise, enabled}, length);
        applySettings(*engine, body.data(), static_cast<INT32>(body.size()));
        return engine->nsResetRequest.load();
    };
    struct Step {
        const char* name;
        BYTE noise, enabled;
        std::size_t length;
        UINT8 request;
        UINT8 noiseAfter, enabledAfter;
    };
    // The steps share one engine and build on each other, so their order matters. Each one
    // compares its flags with what the step before left: in the fifth, noise suppression stays 1
    // and only processing goes from 0 to 1, which is enough for a request. The first step needs an
    // engine that starts with both switches off.
    const Step steps[] = {
        {"noise suppression switched on", 1, 0, 15, 1, 1, 0},
        {"the same again", 1, 0, 15, 0, 1, 0},
        {"2 is the same flag value as 1", 2, 0, 15, 0, 1, 0},
        {"14 bytes do not reach the flag", 0, 0, 14, 0, 1, 0},
        {"processing switched on", 1, 1, 16, 1, 1, 1},
        {"processing switched off at 16 bytes", 1, 0, 16, 1, 1, 0},
        {"noise suppression off, processing unchanged at 15 bytes", 0, 1, 15, 1, 0, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(apply(s.noise, s.enabled, s.length), s.request);
        EXPECT_EQ(engine->noiseSuppression.load(), s.noiseAfter);
        EXPECT_EQ(engine->engineEnabled.load(), s.enabledAfter);
    }
    // The counts belong to the audio thread: the decoder never writes them itself.
    engine->nsInputCount = 480;
    engine->nsOutputCount = 960;
    // Both switches go from 0 to 1 in this message, and the request is still a plain 1, not a
    // count.
    EXPECT_EQ(apply(1, 1, 16), 1);
    EXPECT_EQ(engine->nsInputCount, 480);
    EXPECT_EQ(engine->nsOutputCount, 960);
}

// The denoiser's states are made by the first settings that switch noise suppression on, before
// the switch, and kept from then on; until then the stage passes blocks through untouched.
TEST(LinkSettingsSwitches, TheDenoiserIsMadeWhenNoiseSuppressionIsFirstSwitchedOn) {
    // The checks below need a record whose two denoiser states are still null.
    EnginePtr engine(MinimalAPO::create());
    auto apply = [&](BYTE noise, std::size_t length) {
        const std::vector<BYTE> body = message({1, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, noise, 1}, length);
        applySettings(*engine, body.data(), static_cast<INT32>(body.size()));
    };
    engine->initFormat(48000, 1, 32, 480);
    std::vector<float> block(480, 0.25f);
    // Set directly on the record, because settings that switch the flag on would also make the
    // states. This is how the stage can be seen with the flag on and no denoiser.
    engine->noiseSuppression = 1;
    engine->denoiseBlock(block.data(), 480);
    EXPECT_EQ(block, std::vector<float>(480, 0.25f)) << "no denoiser yet: the block passes as it came";
    // Back to off, so that the flag is not already on when the settings below are applied.
    engine->noiseSuppression = 0;

    apply(0, 16);
    // Noise is 1 here, but 14 bytes end just before byte 14, so the decoder does not see it.
    apply(1, 14);
    EXPECT_EQ(engine->nsStateLeft.load(), nullptr) << "not switched on: nothing made";
    EXPECT_EQ(engine->nsStateRight.load(), nullptr);
    apply(1, 16);
    // The pointers are kept to show after the next off and on that the same two states are still
    // in place.
    DenoiseState* const left = engine->nsStateLeft.load();
    DenoiseState* const right = engine->nsStateRight.load();
    ASSERT_NE(left, nullptr);
    ASSERT_NE(right, nullptr);
    // Left and right need a state each: sharing one would mix the history of the two channels.
    EXPECT_NE(left, right);
    apply(0, 16);
    apply(1, 16);
    EXPECT_EQ(engine->nsStateLeft.load(), left) << "made once, kept while switched off and on";
    EXPECT_EQ(engine->nsStateRight.load(), right);
}

}  // namespace
