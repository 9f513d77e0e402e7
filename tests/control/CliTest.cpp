// `velothrix render` and `velothrix effects`, run as a user runs them.
#include "CliSupport.h"

namespace controltest {
namespace {

// Renders generated tones through the plug-in from the command line and checks the resulting files
// by pitch, level, exact samples or error text. The render helper writes the input to in.wav, puts
// the fixed arguments before the test's options and returns the exit status with both output
// streams; the test then reads the output file back. Tests of refused arguments build the whole
// command line themselves and call run directly. Checks of pitch and gain skip the start of the
// output, where the processing has not settled, while pass-through and mixing are compared sample
// for sample.
class ControlRender : public CliFixture {
protected:
    Result render(const Sound& input, std::vector<std::string> options, const fs::path& output) {
        writeSound(dir / "in.wav", input);
        std::vector<std::string> args{"render", (dir / "in.wav").string(), output.string(), "--plugin", VELOTHRIX_PLUGIN};
        args.insert(args.end(), options.begin(), options.end());
        return run(args);
    }
};

TEST_F(ControlRender, PitchUpFourRaisesA220HzSineTo277Hz) {
    const Result r = render(mono(sine(220.0, 0.5, 2.0)), {"--effect", "pitch-up-4"}, dir / "out.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    const Sound out = readSound(dir / "out.wav");
    // As many frames as went in, 2 s at 48000 Hz: the shifter's delay must neither lengthen nor
    // shorten the file.
    ASSERT_EQ(out.frames(), 96000u);
    // The second half: the shifter has long filled its queue by then.
    const double hz = frequencyHz(out.samples, 48000, 96000, 48000);
    // Four semitones are a factor of 2^(4/12), about 1.26, which gives 277.18 Hz. The 1 %
    // tolerance is well below a semitone's 6 %, so a shift by three or five would fail.
    EXPECT_NEAR(hz, 220.0 * std::pow(2.0, 4.0 / 12.0), 277.18 * 0.01);
}

TEST_F(ControlRender, MuteGivesSilence) {
    const Result r = render(mono(sine(220.0, 0.5, 1.0)), {"--effect", "mute"}, dir / "out.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    const Sound out = readSound(dir / "out.wav");
    ASSERT_EQ(out.frames(), 48000u);
    EXPECT_EQ(peak(out.samples), 0.0) << "the settings must be in force from the very first sample";
}

TEST_F(ControlRender, BypassAndNoEffectPassAudioThroughExactly) {
    const Sound in = mono(sine(300.0, 0.25, 0.5));
    for (const char* option : {"--bypass", "--delay"}) {
        SCOPED_TRACE(option);
        std::vector<std::string> opts{option};
        // --delay takes a value and --bypass takes none. Switching the delay off is a setting that
        // changes nothing, so the audio must pass as it does under --bypass.
        if (std::string(option) == "--delay") opts.push_back("off");
        const Result r = render(in, opts, dir / "out.wav");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readSound(dir / "out.wav").samples, in.samples);
    }
}

TEST_F(ControlRender, StereoKeepsTwoChannelsEachProcessed) {
    Sound in{44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24, {}};
    // Different tones left and right, so swapped or mixed channels would show. An octave up they
    // must read 440 and 660 Hz.
    const auto left = sine(220.0, 0.5, 2.0, 44100);
    const auto right = sine(330.0, 0.5, 2.0, 44100);
    for (std::size_t i = 0; i < left.size(); ++i) {
        in.samples.push_back(left[i]);
        in.samples.push_back(right[i]);
    }
    const Result r = render(in, {"--effect", "pitch-up-12"}, dir / "out.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    const Sound out = readSound(dir / "out.wav");
    EXPECT_EQ(out.channels, 2);
    EXPECT_EQ(out.rateHz, 44100);
    EXPECT_EQ(out.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24) << "the input's sample format is kept";
    ASSERT_EQ(out.frames(), left.size());
    // Clear of the end, where the aligned output stops with the input's last frame.
    EXPECT_NEAR(frequencyHz(out.channel(0), 44100, 80000, 44100), 440.0, 4.4);
    EXPECT_NEAR(frequencyHz(out.channel(1), 44100, 80000, 44100), 660.0, 6.6);
}

TEST_F(ControlRender, TwoRunsGiveIdenticalFiles) {
    // Pitch shifting, denoise, a delay and the chain: every stage with state across blocks.
    Sound in = mono(sine(180.0, 0.4, 1.5));
    // Adds a faint second tone: 1.7 radians a sample is about 13 kHz at 48000 Hz.
    for (std::size_t i = 0; i < in.samples.size(); ++i) in.samples[i] += 0.05f * std::sin(static_cast<float>(i) * 1.7f);
    const std::vector<std::string> opts{"--chain", "pitch-sweep,fixed-echo", "--denoise", "--delay", "comb", "--bass", "3",
                                        "--block", "256"};
    ASSERT_EQ(render(in, opts, dir / "a.wav").status, 0);
    ASSERT_EQ(render(in, opts, dir / "b.wav").status, 0);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both whole files on a mismatch.
    EXPECT_TRUE(slurp(dir / "a.wav") == slurp(dir / "b.wav")) << "the two renders differ";
    // Two untouched copies of the input would be identical too, so this shows that the stages
    // really ran.
    EXPECT_NE(readSound(dir / "a.wav").samples, in.samples) << "the settings did something";
}

TEST_F(ControlRender, InjectedToneComesOutAtTheInjectionGain) {
    // At the input's rate the mix is exact: silence plus half the tone, sample for sample,
    // across several fills of the plug-in's store and a padded last block (333 does not
    // divide 72000).
    const std::vector<float> tone = sine(500.0, 0.8, 1.5);
    writeSound(dir / "tone48.wav", mono(tone));
    Result r = render(mono(std::vector<float>(96000, 0.0f)),
                      {"--inject", (dir / "tone48.wav").string(), "--inject-gain", "0.5", "--block", "333"},
                      dir / "out.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    Sound out = readSound(dir / "out.wav");
    ASSERT_EQ(out.frames(), 96000u);
    for (std::size_t i = 0; i < out.frames(); ++i) {
        // Equality is fair here, as halving a float of this size only lowers its exponent and
        // rounds nothing. The tone has 72000 frames, so the last 24000 must be exactly 0. ASSERT
        // stops at the first wrong frame instead of reporting thousands.
        ASSERT_EQ(out.samples[i], i < tone.size() ? 0.5f * tone[i] : 0.0f) << "frame " << i;
    }

    // From another rate it is resampled first: the level and the pitch still hold.
    writeSound(dir / "tone44.wav", mono(sine(500.0, 0.8, 1.5, 44100), 44100));
    r = render(mono(std::vector<float>(96000, 0.0f)), {"--inject", (dir / "tone44.wav").string(), "--inject-gain", "0.5"},
               dir / "out.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    out = readSound(dir / "out.wav");
    // Over whole periods the RMS of a sine is its peak (0.8 × 0.5) over sqrt(2).
    EXPECT_NEAR(rms(out.samples, 4800, 67200), 0.4 / std::sqrt(2.0), 0.005);
    // The range of 62400 frames is 1.3 s, or 650 whole periods of 500 Hz.
    EXPECT_NEAR(frequencyHz(out.samples, 4800, 67200, 48000), 500.0, 1.0);
    // The tone ends at frame 72000. Starting 2400 frames later leaves 50 ms for the resampler's
    // tail to die away.
    EXPECT_LT(rms(out.samples, 74400, 96000), 1e-4) << "silence after the tone ends";
}

TEST_F(ControlRender, BassSixDbLiftsFiftyHzByAboutFivePointSix) {
    const Sound in = mono(sine(50.0, 0.1, 2.0));
    ASSERT_EQ(render(in, {"--bass", "6"}, dir / "out.wav").status, 0);
    const Sound out = readSound(dir / "out.wav");
    // Both levels are taken over the second half, 50 whole periods of 50 Hz, so the ratio holds
    // the gain alone and not the filter's start. At 5.6 dB the amplitude of 0.1 grows to about
    // 0.19, far from full scale.
    const double gainDb = 20.0 * std::log10(rms(out.samples, 48000, 96000) / rms(in.samples, 48000, 96000));
    EXPECT_NEAR(gainDb, 5.6, 0.4);
}

TEST_F(ControlRender, RecordExchangeWritesWhatThePluginStreams) {
    const Sound in = mono(sine(220.0, 0.5, 0.5));
    const Result r = render(in, {"--effect", "half-wave-rectifier", "--record-exchange", (dir / "x.wav").string()},
                            dir / "out.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    const Sound streamed = readSound(dir / "x.wav");
    ASSERT_EQ(streamed.frames(), in.frames());
    // The recording must hold the voice after the effect: -0.3 becomes 0 and 0.3 stays 0.3.
    for (std::size_t i = 0; i < in.frames(); ++i) ASSERT_EQ(streamed.samples[i], std::max(0.0f, in.samples[i])) << i;
}

TEST_F(ControlRender, ReplaceFilePlaysInPlaceOfTheVoice) {
    writeSound(dir / "other.wav", mono(sine(700.0, 0.3, 0.5)));
    const Result r = render(mono(sine(220.0, 0.5, 0.5)), {"--replace", (dir / "other.wav").string()}, dir / "out.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    // Both files have 24000 frames at the same rate, so the vectors can match in length as well as
    // in value.
    EXPECT_EQ(readSound(dir / "out.wav").samples, readSound(dir / "other.wav").samples);
}

TEST_F(ControlRender, RefusalsWriteAndClobberNothing) {
    writeSound(dir / "in.wav", mono(sine(220.0, 0.5, 0.2)));
    const std::string in = (dir / "in.wav").string();
    { std::ofstream(dir / "noise.txt") << "not a sound file"; }
    const std::string existing = "an earlier result";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    };
    const std::string out = (dir / "out.wav").string();
    const std::string plugin = VELOTHRIX_PLUGIN;
    // Each row has one thing wrong and the rest valid, so the refusal can be put down to that one.
    // The message is a fragment looked for in the error output.
    const Case cases[] = {
        {"missing input", {"render", (dir / "absent.wav").string(), out, "--plugin", plugin}, "cannot read"},
        {"input is no sound file", {"render", (dir / "noise.txt").string(), out, "--plugin", plugin}, "cannot read"},
        {"input is a folder", {"render", dir.string(), out, "--plugin", plugin}, "cannot read"},
        {"unknown effect", {"render", in, out, "--plugin", plugin, "--effect", "robot"}, "valid effects: none, ring-modulation"},
        {"bass out of range", {"render", in, out, "--plugin", plugin, "--bass", "100"}, "-64 and +63.5 dB"},
        {"gate out of range", {"render", in, out, "--plugin", plugin, "--gate", "2"}, "0.001 and 0.255"},
        {"five chain items", {"render", in, out, "--plugin", plugin, "--chain", "mute,mute,mute,mute,mute"}, "1 to 4"},
        {"block out of range", {"render", in, out, "--plugin", plugin, "--block", "0"}, "between 1 and 2048"},
        {"plug-in is no VST module", {"render", in, out, "--plugin", NOT_VST_MODULE}, "is not a VST 2.4 plug-in"},
        {"plug-in is not even a library", {"render", in, out, "--plugin", (dir / "noise.txt").string()}, "cannot load plug-in"},
        {"missing plug-in", {"render", in, out, "--plugin", (dir / "none.so").string()}, "cannot read plug-in"},
        {"missing inject file", {"render", in, out, "--plugin", plugin, "--inject", (dir / "absent.wav").string()}, "cannot read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        { std::ofstream(out, std::ios::trunc) << existing; }
        const Result r = run(c.args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(slurp(out), existing) << "the earlier output must survive";
        // Looks through the folder for a leftover whose name contains .out.wav. with something
        // after it, which the output file's own name does not match.
        for (const auto& entry : fs::directory_iterator(dir)) {
            EXPECT_EQ(entry.path().filename().string().find(".out.wav."), std::string::npos) << "temporary file left";
        }
    }
}

TEST_F(ControlRender, UnwritableOutputFailsBeforeAnyWork) {
    writeSound(dir / "in.wav", mono(sine(220.0, 0.5, 0.2)));
    // Two ways to be unwritable: the parent folder is missing, or the target is itself an existing
    // folder.
    for (const fs::path& target : {dir / "no-such-folder" / "out.wav", dir / "runtime"}) {
        SCOPED_TRACE(target.string());
        const Result r = run({"render", (dir / "in.wav").string(), target.string(), "--plugin", VELOTHRIX_PLUGIN});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
    }
    // The failed run must not have created the missing folder on its way.
    EXPECT_FALSE(fs::exists(dir / "no-such-folder"));
}

TEST_F(ControlRender, EffectsListsEveryEffectAndDelay) {
    const Result r = run({"effects"});
    ASSERT_EQ(r.status, 0);
    for (const char* name : {"ring-modulation", "pitch-up-4", "custom-pitch", "mute", "effect-chain", "short-echo",
                             "reverse-echo"}) {
        // EXPECT lets the loop go on, so one run reports every name that is missing.
        EXPECT_NE(r.out.find(name), std::string::npos) << name;
    }
}

}  // namespace
}  // namespace controltest
