// `velothrix render` and `velothrix effects`, run as a user runs them.
#include "support/CliSupport.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <limits>
#include <thread>

namespace controltest {
namespace {

class ControlRender : public CliFixture {
protected:
    Result render(const Sound& input, std::vector<std::string> options, const fs::path& output) {
        writeSound(dir / "in.wav", input);
        std::vector<std::string> args{"render", (dir / "in.wav").string(), output.string(), "--plugin",
                                      VELOTHRIX_PLUGIN};
        args.insert(args.end(), options.begin(), options.end());
        return run(args);
    }
};

TEST_F(ControlRender, PitchUpFourRaisesA220HzSineTo277Hz) {
    const Result r = render(mono(sine(220.0, 0.5, 2.0)), {"--effect", "pitch-up-4"}, dir / "out.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    const Sound out = readSound(dir / "out.wav");
    ASSERT_EQ(out.frames(), 96000u);
    // The second half: the shifter has long filled its queue by then.
    const double hz = frequencyHz(out.samples, 48000, 96000, 48000);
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
        if (std::string(option) == "--delay") opts.push_back("off");
        const Result r = render(in, opts, dir / "out.wav");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readSound(dir / "out.wav").samples, in.samples);
    }
}

TEST_F(ControlRender, StereoKeepsTwoChannelsEachProcessed) {
    Sound in{44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24, {}};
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

// Many channels are made side by side: each must still be its own channel, with the settings
// in force from its first sample. The rectifier is exact, and each channel a tone of its own.
TEST_F(ControlRender, ManyChannelsAreEachRectifiedFromTheFirstSample) {
    constexpr int channels = 24;
    Sound in{48000, channels, 0, {}};
    const std::size_t frames = 4800;
    for (std::size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            in.samples.push_back(static_cast<float>(
                0.5 * std::sin(2.0 * M_PI * (100.0 + 37.0 * c) * static_cast<double>(i) / 48000.0 + c)));
        }
    }
    const Result r = render(in, {"--effect", "half-wave-rectifier"}, dir / "out.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    const Sound out = readSound(dir / "out.wav");
    ASSERT_EQ(out.channels, channels);
    ASSERT_EQ(out.frames(), frames);
    for (int c = 0; c < channels; ++c) {
        SCOPED_TRACE("channel " + std::to_string(c));
        const std::vector<float> got = out.channel(c);
        const std::vector<float> played = in.channel(c);
        for (std::size_t i = 0; i < frames; ++i) ASSERT_EQ(got[i], std::max(played[i], 0.0f)) << "frame " << i;
    }
}

// More channels than the descriptor limit has room for: the message names the limit and what
// would do, not the plug-in.
TEST_F(ControlRender, TooManyChannelsForTheDescriptorLimitSaySo) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // UBSan's type check reads memory through a pipe it cannot make there, and reports a fault.
    GTEST_SKIP() << "at the descriptor limit the sanitizers' own checks fail for want of descriptors";
#endif
    constexpr int channels = 40;
    Sound in{48000, channels, 0, std::vector<float>(4800 * channels, 0.1f)};
    writeSound(dir / "in.wav", in);
    const pid_t limited =
        spawn({"/bin/sh", "-c",
               std::string("ulimit -n 64; exec ") + VELOTHRIX_BIN + " render " + (dir / "in.wav").string() + " " +
                   (dir / "out.wav").string() + " --plugin " + VELOTHRIX_PLUGIN},
              dir / "o.txt", dir / "e.txt");
    EXPECT_EQ(wait(limited), 1);
    const std::string err = slurp(dir / "e.txt");
    EXPECT_NE(err.find("out of file descriptors: this process may open 64 (`ulimit -n`)"), std::string::npos) << err;
    EXPECT_NE(err.find("raise the limit to at least"), std::string::npos) << err;
    EXPECT_EQ(err.find("is it the Velothrix plug-in"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(dir / "out.wav"));
}

TEST_F(ControlRender, TwoRunsGiveIdenticalFiles) {
    // Pitch shifting, denoise, a delay and the chain: every stage with state across blocks.
    Sound in = mono(sine(180.0, 0.4, 1.5));
    for (std::size_t i = 0; i < in.samples.size(); ++i) in.samples[i] += 0.05f * std::sin(static_cast<float>(i) * 1.7f);
    const std::vector<std::string> opts{
        "--chain", "pitch-sweep,fixed-echo", "--denoise", "--delay", "comb", "--bass", "3", "--block", "256"};
    ASSERT_EQ(render(in, opts, dir / "a.wav").status, 0);
    ASSERT_EQ(render(in, opts, dir / "b.wav").status, 0);
    EXPECT_TRUE(slurp(dir / "a.wav") == slurp(dir / "b.wav")) << "the two renders differ";
    EXPECT_NE(readSound(dir / "a.wav").samples, in.samples) << "the settings did something";
}

TEST_F(ControlRender, InjectedToneComesOutAtTheInjectionGain) {
    // At the input's rate the mix is exact: silence plus half the tone, sample for sample,
    // across several fills of the plug-in's store and a padded last block (333 does not
    // divide 72000).
    const std::vector<float> tone = sine(500.0, 0.8, 1.5);
    writeSound(dir / "tone48.wav", mono(tone));
    Result r =
        render(mono(std::vector<float>(96000, 0.0f)),
               {"--inject", (dir / "tone48.wav").string(), "--inject-gain", "0.5", "--block", "333"}, dir / "out.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    Sound out = readSound(dir / "out.wav");
    ASSERT_EQ(out.frames(), 96000u);
    for (std::size_t i = 0; i < out.frames(); ++i) {
        ASSERT_EQ(out.samples[i], i < tone.size() ? 0.5f * tone[i] : 0.0f) << "frame " << i;
    }

    // From another rate it is resampled first: the level and the pitch still hold.
    writeSound(dir / "tone44.wav", mono(sine(500.0, 0.8, 1.5, 44100), 44100));
    r = render(mono(std::vector<float>(96000, 0.0f)),
               {"--inject", (dir / "tone44.wav").string(), "--inject-gain", "0.5"}, dir / "out.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    out = readSound(dir / "out.wav");
    // Over whole periods the RMS of a sine is its peak (0.8 × 0.5) over sqrt(2).
    EXPECT_NEAR(rms(out.samples, 4800, 67200), 0.4 / std::sqrt(2.0), 0.005);
    EXPECT_NEAR(frequencyHz(out.samples, 4800, 67200, 48000), 500.0, 1.0);
    EXPECT_LT(rms(out.samples, 74400, 96000), 1e-4) << "silence after the tone ends";
}

TEST_F(ControlRender, BassSixDbLiftsFiftyHzByAboutFivePointSix) {
    const Sound in = mono(sine(50.0, 0.1, 2.0));
    ASSERT_EQ(render(in, {"--bass", "6"}, dir / "out.wav").status, 0);
    const Sound out = readSound(dir / "out.wav");
    const double gainDb = 20.0 * std::log10(rms(out.samples, 48000, 96000) / rms(in.samples, 48000, 96000));
    EXPECT_NEAR(gainDb, 5.6, 0.4);
}

TEST_F(ControlRender, RecordExchangeWritesWhatThePluginStreams) {
    const Sound in = mono(sine(220.0, 0.5, 0.5));
    const Result r =
        render(in, {"--effect", "half-wave-rectifier", "--record-exchange", (dir / "x.wav").string()}, dir / "out.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    const Sound streamed = readSound(dir / "x.wav");
    ASSERT_EQ(streamed.frames(), in.frames());
    for (std::size_t i = 0; i < in.frames(); ++i) ASSERT_EQ(streamed.samples[i], std::max(0.0f, in.samples[i])) << i;
    // The output itself is the processed voice too, not the silence of an empty replacement.
    EXPECT_EQ(readSound(dir / "out.wav").samples, streamed.samples);
}

TEST_F(ControlRender, ReplaceFilePlaysInPlaceOfTheVoice) {
    writeSound(dir / "other.wav", mono(sine(700.0, 0.3, 0.5)));
    const Result r = render(mono(sine(220.0, 0.5, 0.5)), {"--replace", (dir / "other.wav").string()}, dir / "out.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readSound(dir / "out.wav").samples, readSound(dir / "other.wav").samples);
}

// Every file the render is handed that it cannot use: refused with the reason, exit 1, and
// nothing written or clobbered.
TEST_F(ControlRender, BadFilesAreRefusedAndClobberNothing) {
    writeSound(dir / "in.wav", mono(sine(220.0, 0.5, 0.2)));
    writeSound(dir / "slow.wav", mono(sine(2.0, 0.5, 2.0, 10), 10));
    const std::string in = (dir / "in.wav").string();
    { std::ofstream(dir / "noise.txt") << "not a sound file"; }
    { std::ofstream(dir / "empty.wav"); }
    const std::string existing = "an earlier result";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    };
    const std::string out = (dir / "out.wav").string();
    const std::string plugin = VELOTHRIX_PLUGIN;
    const Case cases[] = {
        {"missing input", {"render", (dir / "absent.wav").string(), out, "--plugin", plugin}, "No such file"},
        {"input is no sound file", {"render", (dir / "noise.txt").string(), out, "--plugin", plugin}, "cannot read"},
        {"input is empty", {"render", (dir / "empty.wav").string(), out, "--plugin", plugin}, "cannot read"},
        {"input is a folder", {"render", dir.string(), out, "--plugin", plugin}, "it is a folder"},
        {"rate the plug-in cannot render",
         {"render", (dir / "slow.wav").string(), out, "--plugin", plugin},
         "is at 10 Hz; the plug-in renders at 25 to 192000 Hz: give --rate"},
        {"ratio the resampler cannot do",
         {"render", (dir / "slow.wav").string(), out, "--plugin", plugin, "--rate", "48000"},
         "ratios from 1/256 to 256"},
        {"plug-in is no VST module", {"render", in, out, "--plugin", NOT_VST_MODULE}, "is not a VST 2.4 plug-in"},
        {"plug-in is not even a library",
         {"render", in, out, "--plugin", (dir / "noise.txt").string()},
         "cannot load plug-in"},
        {"missing plug-in", {"render", in, out, "--plugin", (dir / "none.so").string()}, "cannot read plug-in"},
        {"missing inject file",
         {"render", in, out, "--plugin", plugin, "--inject", (dir / "absent.wav").string()},
         "cannot read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        { std::ofstream(out, std::ios::trunc) << existing; }
        const Result r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(slurp(out), existing) << "the earlier output must survive";
        for (const auto& entry : fs::directory_iterator(dir)) {
            EXPECT_EQ(entry.path().filename().string().find(".out.wav."), std::string::npos) << "temporary file left";
        }
    }
}

// Every mistake on the command line: exit status 2, a message that names it, nothing written.
TEST_F(ControlRender, BadCommandLinesExitTwoAndSayWhy) {
    writeSound(dir / "in.wav", mono(sine(220.0, 0.5, 0.2)));
    const std::string in = (dir / "in.wav").string();
    const std::string out = (dir / "out.wav").string();
    const std::string plugin = VELOTHRIX_PLUGIN;
    fs::create_symlink(dir / "in.wav", dir / "link.wav");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {"unknown command", {"rendr", in, out}, "unknown command 'rendr'"},
        {"no command", {}, "render"},
        {"unknown option", {"render", in, out, "--colour", "red"}, "--colour"},
        {"missing output", {"render", in}, "OUTPUT"},
        {"output is the input", {"render", in, in, "--plugin", plugin}, "is the input"},
        {"output is the input through a link",
         {"render", in, (dir / "link.wav").string(), "--plugin", plugin},
         "is the input"},
        {"exchange record is the input",
         {"render", in, out, "--plugin", plugin, "--record-exchange", in},
         "is the input"},
        {"exchange record is the output",
         {"render", in, out, "--plugin", plugin, "--record-exchange", out},
         "is the output"},
        {"unknown extension",
         {"render", in, (dir / "out.txt").string(), "--plugin", plugin},
         "unknown file type '.txt'; known types: "},
        {"unknown type", {"render", in, out, "--plugin", plugin, "--type", "tape"}, "--type: unknown file type 'tape'"},
        {"rate out of range", {"render", in, out, "--plugin", plugin, "--rate", "200000"}, "25 to 192000 Hz"},
        {"rate not a number", {"render", in, out, "--rate", "fast"}, "--rate"},
        {"unknown sample format", {"render", in, out, "--plugin", plugin, "--sample-format", "pcm12"}, "valid: pcm16"},
        {"unknown effect",
         {"render", in, out, "--plugin", plugin, "--effect", "robot"},
         "valid effects: none, ring-modulation"},
        {"bass out of range", {"render", in, out, "--plugin", plugin, "--bass", "100"}, "-64 and +63.5 dB"},
        {"gate out of range", {"render", in, out, "--plugin", plugin, "--gate", "2"}, "0.001 and 0.255"},
        {"five chain items", {"render", in, out, "--plugin", plugin, "--chain", "mute,mute,mute,mute,mute"}, "1 to 4"},
        {"block out of range", {"render", in, out, "--plugin", plugin, "--block", "0"}, "between 1 and 2048"},
        {"set without a setting", {"set"}, "nothing to change"},
        {"inject at gain 0", {"inject", in, "--gain", "0"}, "--gain 0"},
        {"record for no time", {"record", out, "--seconds", "0"}, "--seconds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = run(c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(readSound(dir / "in.wav").frames(), 9600u) << "the input is untouched";
    }
}

TEST_F(ControlRender, UnwritableOutputFailsBeforeAnyWork) {
    writeSound(dir / "in.wav", mono(sine(220.0, 0.5, 0.2)));
    for (const fs::path& target : {dir / "no-such-folder" / "out.wav", dir / "runtime"}) {
        SCOPED_TRACE(target.string());
        const Result r = run({"render", (dir / "in.wav").string(), target.string(), "--plugin", VELOTHRIX_PLUGIN});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir / "no-such-folder"));
}

// The rendered file starts where the input starts and holds all of its voice: what the
// pitch shifter, the formant stage and the noise suppressor hold back is taken out and flushed at the end, at
// any block size. --keep-latency gives the raw stream, late by that much.
TEST_F(ControlRender, OutputIsAlignedWithTheInput) {
    // A tone from the first frame to 0.5 s, then silence to 0.8 s.
    std::vector<float> burst = sine(440.0, 0.5, 0.5);
    burst.resize(38400, 0.0f);
    const Sound in = mono(burst);
    const long inOnset = onsetFrame(in.samples);
    const long inOffset = offsetFrame(in.samples);
    const long oneMs = 48;
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool rawStartsLate;  // the suppressor passes its first blocks through until its queue fills
    };
    const Case cases[] = {
        {"pitch-up-4", {"--effect", "pitch-up-4"}, true},
        {"pitch-down-3", {"--effect", "pitch-down-3"}, true},
        {"denoise", {"--denoise"}, true},
        {"denoise, block 256", {"--denoise", "--block", "256"}, false},
        {"denoise, block 1000", {"--denoise", "--block", "1000"}, false},
        {"denoise then pitch-up-8", {"--denoise", "--effect", "pitch-up-8"}, true},
        // Held back within the first block and a half: the raw stream starts with the second block.
        {"formant shift alone", {"--formant-shift", "3"}, false},
        {"pitch-down-3, formants kept", {"--effect", "pitch-down-3", "--keep-formants"}, true},
        {"formants kept and shifted, block 1000",
         {"--effect", "pitch-up-4", "--keep-formants", "--formant-shift", "-2", "--block", "1000"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(render(in, c.options, dir / "out.wav").status, 0);
        const Sound out = readSound(dir / "out.wav");
        ASSERT_EQ(out.frames(), in.frames());
        EXPECT_LE(std::labs(onsetFrame(out.samples) - inOnset), oneMs);
        // The end of the voice is there: the plug-in was flushed.
        EXPECT_GT(offsetFrame(out.samples), inOffset - 10 * oneMs);

        std::vector<std::string> raw = c.options;
        raw.push_back("--keep-latency");
        ASSERT_EQ(render(in, raw, dir / "raw.wav").status, 0);
        const Sound late = readSound(dir / "raw.wav");
        ASSERT_EQ(late.frames(), in.frames());
        if (c.rawStartsLate) {
            EXPECT_GT(onsetFrame(late.samples), inOnset + 10 * oneMs) << "the raw stream keeps the latency";
        }
        EXPECT_NE(late.samples, out.samples);
    }
}

// Effects that are late by design stay late: only processing latency is taken out.
TEST_F(ControlRender, LateByDesignStaysLate) {
    std::vector<float> click(48000, 0.0f);
    click[0] = 0.8f;
    ASSERT_EQ(render(mono(click), {"--effect", "fixed-echo"}, dir / "out.wav").status, 0);
    const Sound out = readSound(dir / "out.wav");
    EXPECT_FLOAT_EQ(out.samples[0], 0.4f);
    EXPECT_FLOAT_EQ(out.samples[6000], 0.4f) << "the echo keeps its 6000 frames";
    EXPECT_EQ(out.samples[5999], 0.0f);
}

TEST_F(ControlRender, ReadsStandardInputAndWritesStandardOutput) {
    const Sound in = mono(sine(300.0, 0.25, 0.5));
    writeSound(dir / "in.wav", in);
    const Result r =
        run({"render", "-", "-", "--plugin", VELOTHRIX_PLUGIN, "--type", "flac", "--bypass"}, dir / "in.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    { std::ofstream(dir / "piped.flac", std::ios::binary) << r.out; }
    const Sound out = readSound(dir / "piped.flac");
    EXPECT_EQ(out.format & SF_FORMAT_TYPEMASK, SF_FORMAT_FLAC);
    ASSERT_EQ(out.frames(), in.frames());
    for (std::size_t i = 0; i < in.frames(); ++i) ASSERT_NEAR(out.samples[i], in.samples[i], 1.0 / 32768) << i;
}

// The type follows the extension through libsndfile's own table, lossy types included.
TEST_F(ControlRender, OutputTypeFollowsTheExtension) {
    const Sound in = mono(sine(300.0, 0.25, 1.0));
    struct Case {
        const char* file;
        int format;
    };
    const Case cases[] = {
        {"out.flac", SF_FORMAT_FLAC}, {"out.aiff", SF_FORMAT_AIFF}, {"out.ogg", SF_FORMAT_OGG},
        {"out.opus", SF_FORMAT_OGG},  {"out.mp3", SF_FORMAT_MPEG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Result r = render(in, {"--bypass"}, dir / c.file);
        ASSERT_EQ(r.status, 0) << r.err;
        const Sound out = readSound(dir / c.file);
        EXPECT_EQ(out.format & SF_FORMAT_TYPEMASK, c.format);
        EXPECT_NEAR(frequencyHz(out.samples, 4800, 43200, 48000), 300.0, 3.0);
    }
    // An MP3 goes back out as WAV: the output takes a sample format WAV can hold.
    const Result r =
        run({"render", (dir / "out.mp3").string(), (dir / "back.wav").string(), "--plugin", VELOTHRIX_PLUGIN});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readSound(dir / "back.wav").format & SF_FORMAT_TYPEMASK, SF_FORMAT_WAV);
}

TEST_F(ControlRender, RateOptionRendersAtAnotherRate) {
    const Result r = render(mono(sine(220.0, 0.5, 1.0, 44100), 44100), {"--effect", "pitch-up-12", "--rate", "16000"},
                            dir / "out.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    const Sound out = readSound(dir / "out.wav");
    EXPECT_EQ(out.rateHz, 16000);
    EXPECT_NEAR(static_cast<double>(out.frames()), 16000.0, 2.0);
    EXPECT_NEAR(frequencyHz(out.samples, 4000, 12000, 16000), 440.0, 4.4);
}

// What happened to the audio is said on standard error, and --quiet keeps it to errors.
TEST_F(ControlRender, ReportsClippingBadSamplesAndShortFiles) {
    std::vector<float> loud = sine(100.0, 0.9, 0.5);
    loud[100] = std::numeric_limits<float>::quiet_NaN();
    Sound in = mono(loud);
    in.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    Result r = render(in, {"--bass", "12", "--sample-format", "pcm16"}, dir / "out.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("1 non-finite sample(s)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("went over full scale and were clipped"), std::string::npos) << r.err;
    r = render(in, {"--bass", "12", "--sample-format", "pcm16", "--quiet"}, dir / "out.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // A WAV cut short: its header promises 9600 frames, the file holds 4000.
    Sound whole = mono(sine(100.0, 0.5, 0.2));
    whole.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    writeSound(dir / "whole.wav", whole);
    fs::resize_file(dir / "whole.wav", 44 + 4000 * 2);
    r = run({"render", (dir / "whole.wav").string(), (dir / "cut.wav").string(), "--plugin", VELOTHRIX_PLUGIN});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("shorter than its header says: 5600 frame(s) are missing"), std::string::npos) << r.err;
    EXPECT_EQ(readSound(dir / "cut.wav").frames(), 4000u);
}

// The output lands where the user pointed, and what was there is replaced whole or not at all.
TEST_F(ControlRender, OutputGoesThroughLinksIntoFifosAndKeepsItsMode) {
    const Sound in = mono(sine(300.0, 0.25, 0.2));
    // A link: its target is replaced and the link stays a link.
    fs::create_directory(dir / "takes");
    { std::ofstream(dir / "takes" / "t1.wav") << "old"; }
    fs::permissions(dir / "takes" / "t1.wav", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink("takes/t1.wav", dir / "latest.wav");
    ASSERT_EQ(render(in, {"--bypass"}, dir / "latest.wav").status, 0);
    EXPECT_TRUE(fs::is_symlink(dir / "latest.wav"));
    EXPECT_EQ(readSound(dir / "takes" / "t1.wav").frames(), in.frames());
    EXPECT_EQ(fs::status(dir / "takes" / "t1.wav").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << "a 0600 file stays 0600";

    // A FIFO is written into, not replaced by a regular file.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = slurp(dir / "fifo"); });
    const Result r = render(in, {"--bypass", "--type", "wav"}, dir / "fifo");
    reader.join();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    { std::ofstream(dir / "from-fifo.wav", std::ios::binary) << received; }
    EXPECT_EQ(readSound(dir / "from-fifo.wav").samples, in.samples);
}

// In a shared sticky folder (as /tmp is) the user's own link and FIFO are written through as
// anywhere else.
TEST_F(ControlRender, OwnLinksAndFifosInASharedFolderWork) {
    const Sound in = mono(sine(300.0, 0.25, 0.2));
    const fs::path shared = dir / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, static_cast<fs::perms>(01777));
    { std::ofstream(dir / "mine.wav") << "old"; }
    fs::create_symlink(dir / "mine.wav", shared / "latest.wav");
    Result r = render(in, {"--bypass"}, shared / "latest.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readSound(dir / "mine.wav").frames(), in.frames());

    ASSERT_EQ(::mkfifo((shared / "fifo").c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = slurp(shared / "fifo"); });
    r = render(in, {"--bypass", "--type", "wav"}, shared / "fifo");
    reader.join();
    ASSERT_EQ(r.status, 0) << r.err;
    { std::ofstream(dir / "from-fifo.wav", std::ios::binary) << received; }
    EXPECT_EQ(readSound(dir / "from-fifo.wav").samples, in.samples);
}

// Another user's link, FIFO, device or file at the output path in a shared sticky folder is
// refused, whatever the kernel's own protection is set to: nothing reaches what it points at.
// Only root can give the test an object of another user.
TEST_F(ControlRender, AnotherUsersEntriesInASharedFolderAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's link or FIFO needs root";
    constexpr uid_t other = 65534;
    const Sound in = mono(sine(300.0, 0.25, 0.2));
    const fs::path shared = dir / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, static_cast<fs::perms>(01777));
    const std::string precious = "the victim's own file";
    { std::ofstream(dir / "victim.wav") << precious; }
    auto theirs = [&](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), other, other), 0) << p; };

    fs::create_symlink(dir / "victim.wav", shared / "link.wav");
    theirs(shared / "link.wav");
    ASSERT_EQ(::mkfifo((shared / "fifo.wav").c_str(), 0666), 0);
    theirs(shared / "fifo.wav");
    { std::ofstream(shared / "file.wav") << precious; }
    fs::permissions(shared / "file.wav", fs::perms::all);
    theirs(shared / "file.wav");
    // Our own link in a folder of ours, on to their link in the shared one.
    fs::create_symlink(shared / "link.wav", dir / "hop.wav");
    const bool haveDevice = ::mknod((shared / "null.wav").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    if (haveDevice) theirs(shared / "null.wav");

    // Held open for reading: whatever a render wrote into the FIFO would wait here.
    const int fifoReader = ::open((shared / "fifo.wav").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifoReader, 0);
    struct Case {
        fs::path output;
        const char* message;
    };
    std::vector<Case> cases = {{shared / "link.wav", "is a symbolic link of 'nobody' (uid 65534) in "},
                               {shared / "fifo.wav", "is a FIFO of 'nobody'"},
                               {shared / "file.wav", "is a file of 'nobody'"},
                               {dir / "hop.wav", "link.wav is a symbolic link of 'nobody'"}};
    if (haveDevice) cases.push_back({shared / "null.wav", "is a device of 'nobody'"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output.string());
        const Result r = render(in, {"--bypass", "--type", "wav"}, c.output);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("a folder others can write to"), std::string::npos) << r.err;
    }
    EXPECT_EQ(slurp(dir / "victim.wav"), precious) << "the link's target is unchanged";
    EXPECT_EQ(slurp(shared / "file.wav"), precious);
    char byte = 0;
    EXPECT_LE(::read(fifoReader, &byte, 1), 0) << "the FIFO received something";
    ::close(fifoReader);

    // The folder owner's link is trusted as the kernel trusts it: root's in /tmp, here theirs.
    const fs::path theirFolder = dir / "their-shared";
    fs::create_directory(theirFolder);
    fs::permissions(theirFolder, static_cast<fs::perms>(01777));
    theirs(theirFolder);
    fs::create_symlink(dir / "victim.wav", theirFolder / "link.wav");
    theirs(theirFolder / "link.wav");
    const Result r = render(in, {"--bypass"}, theirFolder / "link.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readSound(dir / "victim.wav").frames(), in.frames());
}

// A file the user may write, in a folder the user may not: no temporary file fits beside it, so
// the render is made in the temporary folder and copied over the file at the end. A render
// that fails leaves the file whole; one that succeeds keeps its mode.
TEST_F(ControlRender, AWritableFileInALockedFolderIsRenderedOverInPlace) {
    // Root writes into any folder unless it gives up that power for the command.
    std::vector<std::string> asUser;
    if (::geteuid() == 0) {
        if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "root needs setpriv to run as a user bound by modes";
        asUser = {"/usr/bin/setpriv", "--bounding-set=-dac_override"};
    }
    auto renderAsUser = [&](const std::string& plugin) {
        std::vector<std::string> args = asUser;
        args.insert(args.end(), {VELOTHRIX_BIN, "render", (dir / "in.wav").string(),
                                 (dir / "locked" / "out.wav").string(), "--plugin", plugin, "--bypass"});
        const fs::path program = args.front();
        args.erase(args.begin());
        return runProgram(program, args);
    };
    const Sound in = mono(sine(300.0, 0.25, 0.2));
    writeSound(dir / "in.wav", in);
    fs::create_directory(dir / "locked");
    { std::ofstream(dir / "locked" / "out.wav") << "an earlier result"; }
    fs::permissions(dir / "locked" / "out.wav", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);

    Result r = renderAsUser(NOT_VST_MODULE);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is not a VST 2.4 plug-in"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(dir / "locked" / "out.wav"), "an earlier result");

    r = renderAsUser(VELOTHRIX_PLUGIN);
    fs::permissions(dir / "locked", fs::perms::owner_all);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readSound(dir / "locked" / "out.wav").samples, in.samples);
    EXPECT_EQ(fs::status(dir / "locked" / "out.wav").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "the temporary file is gone";
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "locked"), fs::directory_iterator()), 1);
}

// Stopped by a signal or by the file-size limit: a message, 128 + the signal, nothing left.
TEST_F(ControlRender, StopSignalsLeaveNothingBehind) {
    writeSound(dir / "in.wav", mono(sine(300.0, 0.25, 0.5)));
    auto leftovers = [&] {
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir / "tmp")) left.push_back(e.path().filename().string());
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().filename().string().rfind(".out.wav.", 0) == 0) left.push_back(e.path().filename().string());
        }
        return left;
    };
    // Waiting for a FIFO's reader that never comes, the render is stopped.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signalNumber);
        const pid_t pid = spawn({VELOTHRIX_BIN, "render", (dir / "in.wav").string(), (dir / "fifo").string(),
                                 "--plugin", VELOTHRIX_PLUGIN, "--type", "wav"},
                                dir / "o.txt", dir / "e.txt");
        // The rendered file waits in the temporary folder until a reader opens the FIFO.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (leftovers().empty() && std::chrono::steady_clock::now() < deadline) ::usleep(5000);
        ::usleep(50000);
        ::kill(pid, signalNumber);
        EXPECT_EQ(wait(pid), 128 + signalNumber);
        EXPECT_NE(slurp(dir / "e.txt").find("stopped by SIG"), std::string::npos) << slurp(dir / "e.txt");
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    }
    // A file-size limit below the result: the existing output is untouched.
    { std::ofstream(dir / "out.wav") << "an earlier result"; }
    const pid_t limited =
        spawn({"/bin/sh", "-c",
               std::string("ulimit -f 8; exec ") + VELOTHRIX_BIN + " render " + (dir / "in.wav").string() + " " +
                   (dir / "out.wav").string() + " --plugin " + VELOTHRIX_PLUGIN},
              dir / "o.txt", dir / "e.txt");
    EXPECT_EQ(wait(limited), 128 + SIGXFSZ);
    EXPECT_NE(slurp(dir / "e.txt").find("SIGXFSZ"), std::string::npos) << slurp(dir / "e.txt");
    EXPECT_EQ(slurp(dir / "out.wav"), "an earlier result");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// The man page and the bash completion come from the program's own help.
TEST_F(ControlRender, ManPageAndCompletionFollowTheHelp) {
    const pid_t make =
        spawn({"/bin/bash", SOURCE_DIR "/scripts/make-shell-files", VELOTHRIX_BIN, (dir / "gen").string()},
              dir / "o.txt", dir / "e.txt");
    ASSERT_EQ(wait(make), 0) << slurp(dir / "e.txt");
    const std::string man = slurp(dir / "gen" / "velothrix.1");
    for (const char* part :
         {".SS velothrix render", "--keep-latency", ".SS velothrix status", "--json", "pitch-up-4"}) {
        EXPECT_NE(man.find(part), std::string::npos) << part;
    }
    // Completing as bash would: the words so far, then what it offers.
    const std::string script =
        "source " + (dir / "gen" / "velothrix.bash").string() +
        "; complete_words() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _velothrix; echo \"${COMPREPLY[*]}\"; };"
        " complete_words velothrix re; complete_words velothrix render --keep-l; complete_words velothrix set --effect "
        "pitch-u";
    const pid_t bash = spawn({"/bin/bash", "-c", script}, dir / "o.txt", dir / "e.txt");
    ASSERT_EQ(wait(bash), 0) << slurp(dir / "e.txt");
    EXPECT_EQ(slurp(dir / "o.txt"), "render record\n--keep-latency\npitch-up-4 pitch-up-8 pitch-up-12\n");
}

TEST_F(ControlRender, EffectsListsEveryEffectAndDelay) {
    const Result r = run({"effects"});
    ASSERT_EQ(r.status, 0);
    for (const char* name :
         {"ring-modulation", "pitch-up-4", "custom-pitch", "mute", "effect-chain", "short-echo", "reverse-echo"}) {
        EXPECT_NE(r.out.find(name), std::string::npos) << name;
    }
}

}  // namespace
}  // namespace controltest
