// The settings options and the message they become: exact bytes on the wire, every range
// refused with a message that names it, and the server's own check of what clients send.
#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/LinkFrames.h"
#include "settings/Settings.h"
#include "settings/SettingsOptions.h"

namespace control {
namespace {

// Feeds command-line words through the real option parser and follows the resulting SettingsPatch
// in two directions: onto a Settings and into the plug-in's bytes, or through the control socket's
// text and back. parseArgs starts both paths, and messageOf adds applyPatch on default Settings
// and then encodeSettings. Tables of cases pin the bytes, the error texts and the limits, and each
// case is traced by name or text. Round trips compare the Settings that two patches produce, not
// the patches. Options must be added before parsing and read by toPatch after it, so a refusal may
// surface as an exception from parseArgs itself.
SettingsPatch parseArgs(std::vector<std::string> args, bool forSet = false) {
    CLI::App app;
    SettingsOptions options;
    options.addTo(app, forSet);
    // CLI11 takes argv[0] as the program name. Without this entry the first option of a case would
    // be skipped instead of parsed.
    std::vector<const char*> argv{"velothrix"};
    // The pointers refer into args, which must stay unchanged until parse has returned.
    for (const auto& a : args) argv.push_back(a.c_str());
    app.parse(static_cast<int>(argv.size()), const_cast<char**>(argv.data()));
    return options.toPatch();
}

// Starts from default Settings, so a byte that no option touches shows its default. Widening to
// int lets a failure print numbers and lets the tables hold values from 0 to 255: -1 dB is
// expected as 0xFE, not as -2.
std::vector<int> messageOf(const std::vector<std::string>& args) {
    const SettingsMessage m = encodeSettings(applyPatch(Settings{}, parseArgs(args)));
    return {m.begin(), m.end()};
}

// Pins the position of each value: effect id at 0, pitch as a little-endian float at 1 to 4,
// inject gain in percent at 5, delay at 6, gate in thousandths at 7, chain slots at 9 to 12, bass
// and treble at 16 and 17, then the marker 'V', 'X' with the formant flag and shift behind it.
// Moving a field breaks these rows even when encoder and decoder still agree with each other.
TEST(ControlSettingsMessage, OptionsBecomeExactBytes) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<int> bytes;
    };
    // Some options choose the effect by themselves: --pitch alone gives id 14 and --chain gives
    // 20, while tone, gate and formant options leave it at 0. Bass, treble and formant shift count
    // in halves, so 5.5 dB becomes 11, 63.5 dB becomes 127 (0x7F) and -12 semitones become -24
    // (0xE8). With --chain, --pitch sets only the float: -1 is 00 00 80 BF and the id stays 20.
    const Case cases[] = {
        // Processing on, everything else at the plug-in's defaults (inject gain 0.5).
        {"defaults", {}, {0, 0, 0, 0, 0, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'V', 'X', 0, 0}},
        {"effect by name", {"--effect", "pitch-up-4"}, {6, 0, 0, 0, 0, 50, 0, 0,   0,   0, 0, 0,
                                                        0, 0, 0, 1, 0, 0,  0, 'V', 'X', 0, 0}},
        {"effect by id", {"--effect", "17"}, {17, 0, 0, 0, 0, 50, 0, 0,   0,   0, 0, 0,
                                              0,  0, 0, 1, 0, 0,  0, 'V', 'X', 0, 0}},
        {"custom pitch 3.0 is 00 00 40 40", {"--pitch", "3"}, {14, 0x00, 0x00, 0x40, 0x40, 50, 0, 0,   0,   0, 0, 0,
                                                               0,  0,    0,    1,    0,    0,  0, 'V', 'X', 0, 0}},
        {"chain fills the slots in order",
         {"--chain", "pitch-down-3,mute", "--pitch", "-1"},
         {20, 0x00, 0x00, 0x80, 0xBF, 50, 0, 0, 0, 5, 17, 0, 0, 0, 0, 1, 0, 0, 0, 'V', 'X', 0, 0}},
        {"chain named as an effect too",
         {"--effect", "effect-chain", "--chain", "none,mute"},
         {20, 0, 0, 0, 0, 50, 0, 0, 0, 0, 17, 0, 0, 0, 0, 1, 0, 0, 0, 'V', 'X', 0, 0}},
        {"every other field at its limit",
         {"--delay", "reverse-echo", "--gate", "0.255", "--inject-gain", "1", "--inject-before-effect", "--dry-mix",
          "--denoise", "--bass", "-64", "--treble", "63.5"},
         {0, 0, 0, 0, 0, 100, 4, 255, 1, 0, 0, 0, 0, 1, 1, 1, 0x80, 0x7F, 0, 'V', 'X', 0, 0}},
        {"bypass, smallest gate, -1 dB",
         {"--bypass", "--gate", "0.001", "--bass", "-1", "--inject-gain", "0"},
         {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xFE, 0, 0, 'V', 'X', 0, 0}},
        // Decimal input that is not exact in binary still lands on its step.
        {"steps round to the nearest",
         {"--inject-gain", "0.07", "--gate", "0.007", "--bass", "5.5"},
         {0, 0, 0, 0, 0, 7, 0, 7, 0, 0, 0, 0, 0, 0, 0, 1, 11, 0, 0, 'V', 'X', 0, 0}},
        // The formant settings travel only in the marked extension.
        {"keep formants sets flag bit 0",
         {"--effect", "pitch-down-3", "--keep-formants"},
         {5, 0, 0, 0, 0, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'V', 'X', 1, 0}},
        {"formant shift in half semitones, two's complement",
         {"--formant-shift", "-12"},
         {0, 0, 0, 0, 0, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'V', 'X', 0, 0xE8}},
        {"both at once", {"--formant-shift", "3.5", "--keep-formants"}, {0, 0, 0, 0, 0, 50, 0, 0,   0,   0, 0, 0,
                                                                         0, 0, 0, 1, 0, 0,  0, 'V', 'X', 1, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(messageOf(c.args), c.bytes);
    }
}

// The frame is the 23-byte message behind a two-byte length, low byte first: 23, 0. The length
// counts the message alone, not its own two bytes, hence 25 in total.
TEST(ControlSettingsMessage, FrameCarriesLengthAndWholeMessage) {
    const Bytes frame = settingsFrame(Settings{});
    // Fatal on a mismatch, because the lines below index into the frame.
    ASSERT_EQ(frame.size(), 25u);
    EXPECT_EQ(frame[0], 23);
    EXPECT_EQ(frame[1], 0);
}

// A value out of range must end in a UsageError whose text tells the user what is allowed, never
// in a clamped or wrapped byte. Bass 100 dB would be 200 half-decibels, beyond the 127 that a
// signed byte holds.
TEST(ControlSettingsOptions, RefusesWhatTheWireCannotCarry) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* message;  // part of the error text
    };
    // A gate of 0.0004 is 0.4 thousandths and would round to 0, the value of a gate that was not
    // given, so it is refused instead. "nan" needs its own row because each ordered comparison
    // with NaN is false: a check written as "below the minimum or above the maximum" would let it
    // through.
    const Case cases[] = {
        {"bass too high", {"--bass", "100"}, "between -64 and +63.5 dB"},
        {"treble too low", {"--treble", "-64.5"}, "between -64 and +63.5 dB"},
        {"gate too high", {"--gate", "2"}, "between 0.001 and 0.255"},
        {"gate below its smallest step", {"--gate", "0.0004"}, "between 0.001 and 0.255"},
        {"inject gain over 1", {"--inject-gain", "1.5"}, "between 0 and 1"},
        {"negative inject gain", {"--inject-gain", "-0.1"}, "between 0 and 1"},
        {"pitch beyond two octaves", {"--pitch", "30"}, "between -24 and +24"},
        {"formant shift beyond an octave", {"--formant-shift", "12.5"}, "between -12 and +12 semitones in 0.5"},
        {"formant shift off its step", {"--formant-shift", "0.25"}, "between -12 and +12 semitones in 0.5"},
        {"formant shift not a number", {"--formant-shift", "nan"}, "between -12 and +12 semitones in 0.5"},
        {"unknown effect lists the valid ones", {"--effect", "robot"}, "pitch-up-4, pitch-up-8"},
        // Kind 100 or 102 in the first byte would make the plug-in take settings for audio.
        {"id of injected audio", {"--effect", "100"}, "unknown effect"},
        {"id of replacement audio", {"--effect", "102"}, "unknown effect"},
        {"id without an effect", {"--effect", "3"}, "unknown effect"},
        {"five chain items", {"--chain", "mute,mute,mute,mute,mute"}, "1 to 4 effects"},
        {"chain inside a chain", {"--chain", "effect-chain"}, "cannot run in a chain slot"},
        {"unknown chain item", {"--chain", "mute,robot"}, "cannot run in a chain slot"},
        {"unknown delay lists the valid ones", {"--delay", "huge"}, "off, short-echo, long-echo, comb, reverse-echo"},
        {"effect and chain at once", {"--effect", "mute", "--chain", "mute"}, "exclude each other"},
        {"chain effect without slots", {"--effect", "effect-chain"}, "needs --chain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only UsageError is caught. Another exception type, such as CLI11's own parse errors,
        // leaves the loop and fails the test.
        try {
            parseArgs(c.args);
            // Reached only when nothing was thrown. The failure is not fatal, so the remaining
            // rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const UsageError& e) {
            // Looks for a fragment, so the wording around the range or the list of names may
            // change freely.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// A patch must tell "not given" from "given as off or zero": fields it does not name keep their
// live value, while --no-denoise has to overwrite a true.
TEST(ControlSettingsOptions, SetChangesOnlyWhatItNames) {
    // The live state is a running chain whose first slot holds id 14, the effect --pitch selects
    // when no chain runs. A new pitch therefore has a use here without leaving the chain.
    Settings live;
    live.effectId = 20;
    live.slots = {14, 5, 0, 0};
    live.denoise = true;
    live.bassHalfDb = 6;

    Settings after = applyPatch(live, parseArgs({"--treble", "2", "--pitch", "7"}, true));
    EXPECT_EQ(after.effectId, 20) << "a pitch given under a chain keeps the chain";
    EXPECT_FLOAT_EQ(after.customPitch, 7.0f);
    EXPECT_TRUE(after.denoise);
    EXPECT_EQ(after.bassHalfDb, 6);
    EXPECT_EQ(after.trebleHalfDb, 4);

    // Each patch is applied to the untouched live value, not to the previous result, so the three
    // steps are independent.
    after = applyPatch(live, parseArgs({"--no-denoise", "--effect", "mute"}, true));
    EXPECT_FALSE(after.denoise);
    EXPECT_EQ(after.effectId, 17);

    // Reset puts back the defaults first and the named options come on top: bass ends at 2
    // half-decibels, and the chain and denoise of live are gone. The opposite order would lose the
    // bass.
    after = applyPatch(live, parseArgs({"--reset", "--bass", "1"}, true));
    Settings expected;
    expected.bassHalfDb = 2;
    EXPECT_EQ(after, expected);
}

// Many options in one patch, to show that the fields do not disturb each other in the text form.
// The values include negative and fractional ones, which are the easiest to lose in a conversion.
TEST(ControlSettingsPatch, SurvivesTheControlSocket) {
    const SettingsPatch patch =
        parseArgs({"--chain", "ring-modulation,custom-pitch", "--pitch", "-2.25", "--delay", "comb", "--gate", "0.01",
                   "--bass", "-3.5", "--treble", "1", "--inject-gain", "0.3", "--dry-mix", "--no-denoise", "--bypass"},
                  true);
    const Settings base;
    EXPECT_EQ(applyPatch(base, parsePatch(serializePatch(patch))), applyPatch(base, patch));
}

// Each option alone, at its limits: a value that the server's check refuses after the
// client made it (as a 32-bit bound once did with every custom pitch) shows here.
TEST(ControlSettingsPatch, EveryOptionSurvivesTheControlSocket) {
    const std::vector<std::vector<std::string>> cases = {{"--effect", "pitch-up-4"},
                                                         {"--effect", "0"},
                                                         {"--pitch", "5"},
                                                         {"--pitch", "-2.25"},
                                                         {"--pitch", "0"},
                                                         {"--chain", "ring-modulation,custom-pitch,pitch-up-12,mute"},
                                                         {"--delay", "reverse-echo"},
                                                         {"--gate", "0.001"},
                                                         {"--gate", "0.255"},
                                                         {"--bass", "-64"},
                                                         {"--treble", "63.5"},
                                                         {"--inject-gain", "0"},
                                                         {"--inject-gain", "1"},
                                                         {"--denoise"},
                                                         {"--no-denoise"},
                                                         {"--dry-mix"},
                                                         {"--no-dry-mix"},
                                                         {"--inject-before-effect"},
                                                         {"--inject-after-effect"},
                                                         {"--bypass"},
                                                         {"--no-bypass"},
                                                         {"--keep-formants"},
                                                         {"--no-keep-formants"},
                                                         {"--formant-shift", "-12"},
                                                         {"--formant-shift", "12"},
                                                         {"--formant-shift", "0.5"},
                                                         {"--reset"}};
    Settings base;
    // The base differs from the defaults so that a lost field is visible: on default Settings,
    // dropping "--effect 0", --no-denoise or --reset would change nothing.
    base.effectId = 17;
    base.denoise = true;
    for (const auto& args : cases) {
        // Switches have no second word, so args[1] is read only when it exists.
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        const SettingsPatch patch = parseArgs(args, true);
        SettingsPatch back;
        // Fatal, because after a refusal back would still be an empty patch and the comparison
        // below would say nothing about the option.
        ASSERT_NO_THROW(back = parsePatch(serializePatch(patch)));
        EXPECT_EQ(applyPatch(base, back), applyPatch(base, patch));
    }
}

// The text carries wire units, so the bounds are those of the bytes: inject gain ends at 100
// percent, delay at 4 and formant shift at 24 half semitones either way. Pitch travels as the
// number of its float bits, which is how a NaN can be written at all. The other rows cover an
// unknown key, a missing value, a non-number, a chain inside a chain and a fifth slot.
TEST(ControlSettingsPatch, ServerRefusesValuesNoOptionProduces) {
    for (const char* text : {"effect=100", "effect=3", "bass=200", "inject-gain=101", "delay=5", "chain=20",
                             "chain=1,2,3,4,5", "pitch=2143289344" /* NaN */, "volume=3", "effect", "gate=x",
                             "formant-shift=25", "formant-shift=-25", "keep-formants=2"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(parsePatch(text), UsageError);
    }
}

}  // namespace
}  // namespace control
