// Presets from the command line: saved from a running serve, applied to it whole, started
// from, and refused whole when their file is damaged.
#include "support/CliSupport.h"

namespace controltest {
namespace {

// Runs the program's preset commands against a private config folder and judges them by exit
// status, printed text and the preset files left behind. Settings travel from a running serve or
// from options into a JSON file, then back through `preset apply`, `serve --preset` or `render
// --preset`. Tests that read `status` must start a serve first, since its output is their view of
// the settings in force. Exit status 2 marks a request refused as a mistake, such as a bad name,
// and 1 a preset whose content cannot be used.
class PresetCli : public CliFixture {
protected:
    fs::path presetFile(const std::string& name) { return dir / "config" / "velothrix" / "presets" / (name + ".json"); }
    std::string status() { return run({"status"}).out; }
};

TEST_F(PresetCli, SaveListApplyDeleteAgainstARunningServe) {
    startServe({"--effect", "pitch-down-3", "--bass", "4", "--denoise"});
    Result r = run({"preset", "save", "mine"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(fs::exists(presetFile("mine")));

    r = run({"preset", "list"});
    EXPECT_NE(r.out.find("mine"), std::string::npos) << r.out;
    // The padding between name and label is part of the match, so a change of column width fails
    // here.
    EXPECT_NE(r.out.find("robot                (shipped)"), std::string::npos) << r.out;

    // Applying replaces every setting: what the preset does not change is back at its default.
    ASSERT_EQ(run({"set", "--effect", "mute", "--treble", "-6", "--dry-mix"}).status, 0);
    r = run({"preset", "apply", "mine"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string now = status();
    // `set` had moved effect, treble and dry mix, so these show that apply took effect: treble
    // goes from -6 back to 0. Bass and denoise were left alone by `set` and would expose an apply
    // that only reset to defaults.
    EXPECT_NE(now.find("effect       pitch-down-3"), std::string::npos) << now;
    EXPECT_NE(now.find("bass         4 dB"), std::string::npos) << now;
    EXPECT_NE(now.find("denoise      on"), std::string::npos) << now;
    EXPECT_NE(now.find("treble       0 dB"), std::string::npos) << now;
    EXPECT_NE(now.find("dry mix      off"), std::string::npos) << now;

    ASSERT_EQ(run({"preset", "apply", "robot"}).status, 0);
    EXPECT_NE(status().find("effect       ring-modulation"), std::string::npos);

    EXPECT_EQ(run({"preset", "delete", "mine"}).status, 0);
    EXPECT_FALSE(fs::exists(presetFile("mine")));
    r = run({"preset", "delete", "robot"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("shipped"), std::string::npos) << r.err;
}

TEST_F(PresetCli, ADamagedPresetChangesNothingAndNamesItsFile) {
    startServe({"--effect", "mute"});
    const std::string before = status();
    // An output file stream creates no folders, and this test has saved no preset that might have;
    // "x" only serves to reach the parent folder.
    fs::create_directories(presetFile("x").parent_path());
    // Valid JSON up to a field out of range: a reader applying fields one by one would have
    // changed the effect before it met the gate.
    std::ofstream(presetFile("broken")) << R"({"format": "velothrix-preset", "version": 1, "settings": {
        "effect": "pitch-up-12", "customPitch": 0, "chain": ["none"], "injectGain": 0.5,
        "injectBeforeEffect": false, "delay": "off", "gate": 7, "dryMix": false, "denoise": false,
        "bypass": false, "bassDb": 0, "trebleDb": 0}})";
    // The second command starts another serve while the first still runs, yet its error must name
    // the damaged file.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"preset", "apply", "broken"}, {"serve", "--preset", "broken"}}) {
        SCOPED_TRACE(args[0]);
        const Result r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(presetFile("broken").string()), std::string::npos) << r.err;
    }
    EXPECT_EQ(status(), before);
    const Result listed = run({"preset", "list"});
    EXPECT_NE(listed.out.find("broken               cannot be applied"), std::string::npos) << listed.out;
}

TEST_F(PresetCli, ServeAndRenderStartFromAPreset) {
    ASSERT_EQ(run({"preset", "save", "silent", "--effect", "mute"}).status, 0) << "saving from options needs no serve";
    startServe({"--preset", "deep-voice", "--treble", "1"});
    const std::string now = status();
    EXPECT_NE(now.find("custom-pitch (-5 semitones)"), std::string::npos) << now;
    EXPECT_NE(now.find("treble       1 dB"), std::string::npos) << "options apply over the preset: " << now;

    writeSound(dir / "in.wav", mono(sine(220.0, 0.5, 0.3)));
    // The serve above still runs with deep-voice, so exact silence from a 0.5 tone shows that
    // render used its own preset.
    const Result r = run({"render", (dir / "in.wav").string(), (dir / "out.wav").string(), "--plugin", VELOTHRIX_PLUGIN,
                          "--preset", "silent"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(peak(readSound(dir / "out.wav").samples), 0.0);
}

TEST_F(PresetCli, BadNamesAreUsageMistakes) {
    for (const char* name : {"../outside", "a/b", ".x"}) {
        SCOPED_TRACE(name);
        // Giving an effect means no running serve is needed, which leaves the name as the reason
        // for refusal.
        const Result r = run({"preset", "save", name, "--effect", "mute"});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("preset name"), std::string::npos) << r.err;
    }
    // From the presets folder, `../outside` would land one level up, at this path.
    EXPECT_FALSE(fs::exists(dir / "config" / "velothrix" / "outside.json"));
}

}  // namespace
}  // namespace controltest
