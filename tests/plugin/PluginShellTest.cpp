/*
 * Drives the built plug-in module the way a VST 2 host does and checks what comes back: entry
 * points, the effect record, dispatcher answers, audio blocks, call orders and unloading. Tests on
 * the PluginTest fixture mostly get an instance from makePlugin and talk to it through
 * host::Plugin; the entry-point and unloading tests handle the effect or module themselves. Audio
 * tests feed blocks from ramp and compare them exactly, with sentinel marking output that nobody
 * may have written. Outside Windows, two more tests read the module file itself with nm, objdump
 * and ldd.
 */
#include "PluginTestSupport.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <HostQuery.h>

#ifndef _WIN32
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ProcessLauncher.h"
#endif

using plugintest::module;
using plugintest::PluginTest;

namespace {

// Lies far outside what ramp can produce (about -0.5 to 0.5006), so a frame still holding it was
// not written. The value is exact in a float, which lets the tests compare with ==.
constexpr float sentinel = -7.25f;

// A slow sine plus a small sawtooth of period 7. Near a sine peak neighbouring samples differ by
// only about 0.000025; the sawtooth's steps of 0.0001 keep them distinct, so a block shifted by a
// frame does not pass for a copy. Frame 8, for example, is 0.5 * sin(0.08) + 0.0001, about
// 0.04006.
std::vector<float> ramp(std::size_t frames) {
    std::vector<float> values(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        values[i] = 0.5f * std::sin(0.01f * static_cast<float>(i)) + 1e-4f * static_cast<float>(i % 7);
    }
    return values;
}

}  // namespace

// ---- entry points -------------------------------------------------------------------------

TEST(PluginEntry, AnswersNullOnlyToAHostOfVersionZero) {
    struct Case {
        const char* symbol;
        VstIntPtr version;
        bool created;
    };
    // Both exported names are tried with version 0 and with later ones. The 2 and 2300 rows show
    // that an old but nonzero version is enough to get an effect.
    const Case cases[] = {
        {"VSTPluginMain", 0, false}, {"MAIN", 0, false},         {"VSTPluginMain", 2400, true},
        {"MAIN", 2400, true},        {"VSTPluginMain", 2, true}, {"MAIN", 2300, true},
    };
    // A plain TEST has no fixture to provide a runtime folder, so this one makes its own. It is
    // declared before the loop so that it outlives each effect created there.
    testsupport::ScopedRuntimeDir runtime;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.symbol) + " version " + std::to_string(c.version));
        VstPluginEntryProc entry = module().entry(c.symbol);
        ASSERT_NE(entry, nullptr);
        AEffect* effect = host::Plugin::callEntry(entry, host::HostOptions{c.version, nullptr});
        EXPECT_EQ(effect != nullptr, c.created);
        if (effect != nullptr) {
            EXPECT_EQ(effect->magic, kEffectMagic);
            // No host::Plugin owns this effect, so it has to be closed by hand through its own
            // dispatcher. The record belongs to the plug-in and must not be touched after
            // effClose.
            EXPECT_EQ(effect->dispatcher(effect, effClose, 0, 0, nullptr, 0.0f), 1);
        }
    }
}

TEST_F(PluginTest, AsksTheHostOnlyForItsVersion) {
    auto plugin = makePlugin();
    plugin->open();
    plugin->resume();
    plugin->suspend();
    // Comparing the whole list checks the count as well as the kind: creation, open, resume and
    // suspend together may make one callback, and a second version query would fail too.
    EXPECT_EQ(plugin->callbackOpcodes(), std::vector<VstInt32>{audioMasterVersion});
}

// ---- the record -----------------------------------------------------------------------------

TEST_F(PluginTest, RecordAsTheHostFindsIt) {
    auto plugin = makePlugin();
    // Refers to the plug-in's own record, not a copy, so it is valid only while the instance is
    // open.
    const AEffect& e = *plugin->effect();
    struct Field {
        const char* name;
        long long actual;
        long long expected;
    };
    // The expected values are written out as numbers because hosts read this record as raw memory.
    // Flags 17 is 16 + 1, so the bit for program chunks (32) is clear, in line with effGetChunk
    // answering 0. The record's size depends on the pointer width: 192 bytes with 8-byte pointers,
    // 144 otherwise.
    const Field fields[] = {
        {"magic", e.magic, 0x56737450},
        {"numPrograms", e.numPrograms, 1},
        {"numParams", e.numParams, 1},
        {"numInputs", e.numInputs, 1},
        {"numOutputs", e.numOutputs, 1},
        {"flags", e.flags, 17},
        {"uniqueID", e.uniqueID, 0x56746878},
        {"version", e.version, 1},
        {"initialDelay", e.initialDelay, 0},
        {"sizeof", static_cast<long long>(sizeof(AEffect)), sizeof(void*) == 8 ? 192 : 144},
    };
    for (const Field& f : fields) {
        EXPECT_EQ(f.actual, f.expected) << f.name;
    }
    EXPECT_EQ(e.ioRatio, 1.0f);
    EXPECT_NE(e.object, nullptr);
    EXPECT_NE(e.processReplacing, nullptr);
    EXPECT_NE(e.processDoubleReplacing, nullptr);
    // A host falls back to the accumulating entry when the two are the same.
    EXPECT_NE(reinterpret_cast<void*>(e.process), reinterpret_cast<void*>(e.processReplacing));
    EXPECT_TRUE(std::all_of(std::begin(e.future), std::end(e.future), [](char c) { return c == 0; }));
}

// ---- text answers ---------------------------------------------------------------------------

TEST_F(PluginTest, TextAnswersHaveTheirTextLimitAndZero) {
    struct Case {
        VstInt32 opcode;
        VstInt32 index;
        const char* text;
        std::size_t limit;
        VstIntPtr answer;
    };
    // The limit is the last position that must be zero, not the size of the text. For "UseGUI"
    // with limit 8, bytes 0 to 5 hold the text, 6 to 8 are zero and 9 still holds the filler. Rows
    // with index 3, 5 or 9 lie beyond the single parameter and expect the same text as index 0.
    const Case cases[] = {
        {effGetEffectName, 0, "Velothrix Voice Changer", 32, 1},
        {effGetProductString, 0, "Velothrix Voice Changer", 64, 1},
        {effGetVendorString, 0, "Kestrune Labs, Dorvik", 64, 1},
        {effGetProgramName, 0, "Velothrix Voice Changer", 24, 0},
        {effGetParamName, 0, "UseGUI", 8, 0},
        {effGetParamName, 5, "UseGUI", 8, 0},
        {effGetParamLabel, 0, "vlox", 8, 0},
        {effGetParamLabel, 3, "vlox", 8, 0},
        {effGetParamDisplay, 0, "vlox", 8, 0},
        {effGetParamDisplay, 9, "vlox", 8, 0},
    };
    auto plugin = makePlugin();
    for (const Case& c : cases) {
        SCOPED_TRACE("opcode " + std::to_string(c.opcode) + " index " + std::to_string(c.index));
        std::array<char, 256> buffer;
        // Filling with a visible character tells a zero the plug-in wrote from a byte it never
        // touched.
        buffer.fill('#');
        EXPECT_EQ(plugin->dispatch(c.opcode, c.index, 0, buffer.data()), c.answer);
        const std::size_t length = std::strlen(c.text);
        EXPECT_EQ(std::string(buffer.data(), length), c.text);
        // Zero-filled up to and including position limit, nothing written beyond it.
        for (std::size_t i = length; i <= c.limit; ++i) {
            EXPECT_EQ(buffer[i], '\0') << "byte " << i;
        }
        EXPECT_EQ(buffer[c.limit + 1], '#');
    }
}

TEST_F(PluginTest, ProgramNameKeepsAtMost24Characters) {
    struct Case {
        std::string given;
        std::string kept;
    };
    // The first name has 30 characters and is cut after the 24th, 'x'; the second fits exactly. In
    // each case byte 24 is the terminator and byte 25 stays untouched.
    const Case cases[] = {
        {"abcdefghijklmnopqrstuvwxyz0123", "abcdefghijklmnopqrstuvwx"},  // 30 characters
        {"exactly-twenty-four-char", "exactly-twenty-four-char"},
        {"Short", "Short"},
        {"", ""},
    };
    // One instance takes all the names in turn, so "Short" and the empty name also show that
    // nothing of the longer name before them remains readable.
    auto plugin = makePlugin();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        plugin->setProgramName(c.given);
        std::array<char, 64> buffer;
        buffer.fill('#');
        plugin->dispatch(effGetProgramName, 0, 0, buffer.data());
        EXPECT_EQ(std::string(buffer.data()), c.kept);
        EXPECT_EQ(buffer[24], '\0');
        EXPECT_EQ(buffer[25], '#');
    }
}

// ---- other answers --------------------------------------------------------------------------

TEST_F(PluginTest, DispatcherAnswers) {
    // The dispatcher takes a plain void*, so the constant query texts are copied into writable
    // memory first.
    char canDoText[64] = {};
    struct Case {
        const char* name;
        VstInt32 opcode;
        VstInt32 index;
        VstIntPtr value;
        const char* text;
        VstIntPtr answer;
    };
    // All rows run on one instance, in order. The last one depends on that: no row may process
    // audio, or "before any block" would no longer hold. The unknown opcode and the foreign
    // vendor-specific index must get a plain 0, as must each effCanDo query.
    const Case cases[] = {
        {"vendor version", effGetVendorVersion, 0, 0, nullptr, 169},
        {"vst version", effGetVstVersion, 0, 0, nullptr, 2400},
        {"canDo receiveVstMidiEvent", effCanDo, 0, 0, "receiveVstMidiEvent", 0},
        {"canDo bypass", effCanDo, 0, 0, "bypass", 0},
        {"canDo hasCockosExtensions", effCanDo, 0, 0, "hasCockosExtensions", 0},
        {"canDo empty", effCanDo, 0, 0, "", 0},
        {"identify", effIdentify, 0, 0, nullptr, 0x4E764566},
        {"category", effGetPlugCategory, 0, 0, nullptr, 0},
        {"tail", effGetTailSize, 0, 0, nullptr, 0},
        {"program", effGetProgram, 0, 0, nullptr, 0},
        {"automatable", effCanBeAutomated, 0, 0, nullptr, 1},
        {"midi program", effGetCurrentMidiProgram, 0, 0, nullptr, -1},
        {"bypass", effSetBypass, 0, 1, nullptr, 0},
        {"precision", effSetProcessPrecision, 0, 1, nullptr, 0},
        {"start process", effStartProcess, 0, 0, nullptr, 0},
        {"unknown opcode", 4711, 0, 0, nullptr, 0},
        {"vendor-specific, another index", effVendorSpecific, 4711, 0, nullptr, 0},
        {"effect frames before any block", effVendorSpecific, wire::query::effectFrames, 0, nullptr, 0},
    };
    auto plugin = makePlugin();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* ptr = nullptr;
        if (c.text != nullptr) {
            // strncpy fills the rest of its range with zeros, so a short text leaves no tail of
            // the longer one before it. The last byte is never written and stays zero, which keeps
            // the text terminated.
            std::strncpy(canDoText, c.text, sizeof canDoText - 1);
            ptr = canDoText;
        }
        EXPECT_EQ(plugin->dispatch(c.opcode, c.index, c.value, ptr), c.answer);
    }
}

TEST_F(PluginTest, SavesNoStateAndIgnoresItsParameter) {
    auto plugin = makePlugin();
    // effGetChunk answers the number of bytes to save, so 0 means there is no state, for the bank
    // (index 0) and for a single program (index 1) alike. The odd pointer value is only a non-null
    // start; the test never follows it.
    void* chunk = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(plugin->dispatch(effGetChunk, 0, 0, &chunk), 0);
    EXPECT_EQ(plugin->dispatch(effGetChunk, 1, 0, &chunk), 0);

    plugin->setParameter(0, 0.7f);
    EXPECT_EQ(plugin->getParameter(0), 0.0f);
    // Index 3 is beyond the one parameter the record declares; setting and reading it must be
    // harmless too.
    plugin->setParameter(3, 1.0f);
    EXPECT_EQ(plugin->getParameter(3), 0.0f);

    // Only program 0 exists.
    plugin->dispatch(effSetProgram, 0, 1);
    EXPECT_EQ(plugin->dispatch(effGetProgram), 0);
    plugin->dispatch(effSetProgram, 0, -1);
    EXPECT_EQ(plugin->dispatch(effGetProgram), 0);

    int dummyIn = 0;
    int dummyOut = 0;
    // Both pointers start out non-null so that finding null afterwards proves the plug-in wrote
    // them. The address of the input pointer travels in the value argument, that of the output
    // pointer in ptr.
    void* input = &dummyIn;
    void* output = &dummyOut;
    EXPECT_EQ(plugin->dispatch(effGetSpeakerArrangement, 0, reinterpret_cast<VstIntPtr>(&input), &output), 0);
    EXPECT_EQ(input, nullptr);
    EXPECT_EQ(output, nullptr);
}

// ---- audio ----------------------------------------------------------------------------------

// The engine copies blocks through until the control application switches processing on, so
// an exact copy of the whole block shows it reached the engine whole.
TEST_F(PluginTest, BlocksPassWholeAndExactly) {
    struct Case {
        const char* name;
        bool resumed;
        bool inPlace;
        VstInt32 frames;
    };
    const Case cases[] = {
        {"1024 frames", true, false, 1024},
        {"1024 frames in place", true, true, 1024},
        {"480 frames", true, false, 480},
        {"one frame", true, false, 1},
        {"a block far beyond 480 frames", true, false, 65536},
        {"0 frames", true, false, 0},
        {"before any resume", false, false, 1024},
        {"before any resume, in place", false, true, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto plugin = makePlugin();
        plugin->open();
        if (c.resumed) {
            plugin->resume();
        }
        // The 16 extra frames are a guard zone behind the block. They also keep the buffers
        // non-empty in the 0-frame case, so there are valid pointers to hand over.
        const std::size_t capacity = static_cast<std::size_t>(c.frames) + 16;
        const std::vector<float> source = ramp(capacity);
        // The plug-in gets a copy because processing in place overwrites its input; source stays
        // as the reference for both modes.
        std::vector<float> input = source;
        std::vector<float> output(capacity, sentinel);
        float* in = input.data();
        float* out = c.inPlace ? input.data() : output.data();
        plugin->processReplacing(&in, &out, c.frames);
        const std::vector<float>& result = c.inPlace ? input : output;
        for (std::size_t i = 0; i < static_cast<std::size_t>(c.frames); ++i) {
            // ASSERT stops at the first wrong frame; with EXPECT a broken block of 65536 frames
            // could print as many failures.
            ASSERT_EQ(result[i], source[i]) << "frame " << i;
        }
        for (std::size_t i = static_cast<std::size_t>(c.frames); i < capacity; ++i) {
            // In place, the guard zone was filled from source and must still hold it; with a
            // separate output it must still hold the sentinel.
            ASSERT_EQ(result[i], c.inPlace ? source[i] : sentinel) << "written past the block at " << i;
        }
    }
}

TEST_F(PluginTest, MalformedBlocksAreEmpty) {
    auto plugin = makePlugin();
    plugin->open();
    plugin->resume();
    std::vector<float> input = ramp(64);
    std::vector<float> output(64, sentinel);
    float* in = input.data();
    float* out = output.data();
    float* none = nullptr;

    // The smallest VstInt32 is included because it cannot be negated without overflow, and a
    // negative count turned into an unsigned size becomes huge.
    for (VstInt32 frames : {-1, -480, std::numeric_limits<VstInt32>::min()}) {
        plugin->processReplacing(&in, &out, frames);
    }
    // Two kinds of missing buffer are tried on each side: no channel array at all, and an array
    // whose only channel is null. The frame count is valid here, so only the pointers can make the
    // block empty.
    plugin->processReplacing(nullptr, &out, 64);
    plugin->processReplacing(&in, nullptr, 64);
    plugin->processReplacing(&none, &out, 64);
    plugin->processReplacing(&in, &none, 64);
    // Looked at once after all seven calls, since a write by any of them would replace a sentinel.
    EXPECT_TRUE(std::all_of(output.begin(), output.end(), [](float v) { return v == sentinel; }));

    // Still a working effect afterwards.
    plugin->processReplacing(&in, &out, 64);
    EXPECT_EQ(output, input);
}

TEST_F(PluginTest, DoubleReplacingCopiesExactlyItsFrames) {
    struct Case {
        VstInt32 frames;
        std::size_t copied;
    };
    // Both buffers hold six samples, so with 4 frames the last two outputs must keep their 9.0, a
    // value not found in the input. A count of -3 copies nothing. The instance is neither opened
    // nor resumed first.
    const Case cases[] = {{4, 4}, {1, 1}, {0, 0}, {-3, 0}};
    auto plugin = makePlugin();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        std::vector<double> input{0.25, -0.5, 0.75, -1.0, 0.125, 0.0625};
        std::vector<double> output(input.size(), 9.0);
        double* in = input.data();
        double* out = output.data();
        plugin->processDoubleReplacing(&in, &out, c.frames);
        for (std::size_t i = 0; i < output.size(); ++i) {
            EXPECT_EQ(output[i], i < c.copied ? input[i] : 9.0) << "sample " << i;
        }
    }
}

// ---- lifecycle and host orders --------------------------------------------------------------

TEST_F(PluginTest, SurvivesTheOrdersHostsReallySend) {
    using Step = void (*)(host::Plugin&);
    // Passes one 480-frame block through the instance and expects an exact copy, whatever state
    // the steps before have left it in.
    auto block = [](host::Plugin& p) {
        std::vector<float> input = ramp(480);
        std::vector<float> output(480, sentinel);
        float* in = input.data();
        float* out = output.data();
        p.processReplacing(&in, &out, 480);
        EXPECT_EQ(output, input);
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Each row is a call order that must neither break the audio nor the closing. The steps are
    // lambdas without captures, so they convert to the plain function pointer Step. In the last
    // row the dispatcher carries the block size 256 as the value and the rate 32000 as the float
    // argument.
    const Case cases[] = {
        {"queries and rate before open", {[](host::Plugin& p) {
             EXPECT_EQ(p.effectName(), "Velothrix Voice Changer");
             EXPECT_EQ(p.vendorString(), "Kestrune Labs, Dorvik");
             p.setSampleRate(48000.0f);
             p.setBlockSize(512);
             p.open();
             p.resume();
         }}},
        {"open twice",
         {[](host::Plugin& p) { p.open(); }, [](host::Plugin& p) { p.open(); }, [](host::Plugin& p) { p.resume(); }}},
        {"resume twice", {[](host::Plugin& p) { p.resume(); }, [](host::Plugin& p) { p.resume(); }}},
        {"rate change while resumed",
         {[](host::Plugin& p) { p.resume(); }, [](host::Plugin& p) { p.setSampleRate(96000.0f); },
          [](host::Plugin& p) { p.setBlockSize(64); }}},
        {"rate change and resume while resumed",
         {[](host::Plugin& p) { p.resume(); }, [](host::Plugin& p) { p.setSampleRate(22050.0f); },
          [](host::Plugin& p) { p.resume(); }}},
        {"suspend without resume", {[](host::Plugin& p) { p.suspend(); }}},
        {"nothing at all", {}},
        {"block size and rate together",
         {[](host::Plugin& p) { p.dispatch(effSetBlockSizeAndSampleRate, 0, 256, nullptr, 32000.0f); },
          [](host::Plugin& p) { p.resume(); }}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto plugin = makePlugin();
        for (Step step : c.steps) {
            step(*plugin);
        }
        // Audio is tried both before and after the suspend, because a block may arrive in either
        // state. For the row with no steps this is an instance never opened or resumed.
        block(*plugin);
        plugin->suspend();
        block(*plugin);
        EXPECT_EQ(plugin->close(), 1);
        EXPECT_EQ(plugin->effect(), nullptr);
    }
}

TEST_F(PluginTest, UnusableRatesLeaveAudioPassingThrough) {
    // Zero, negative, non-finite, very large and very small rates. Only the audio is looked at
    // here; that NaN and zero give the engine no format is checked through the control link in
    // PluginFormatTest.cpp.
    const float rates[] = {0.0f,
                           -48000.0f,
                           std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(),
                           1e12f,
                           192001.0f,
                           24.9f,
                           1.0f};
    for (float rate : rates) {
        SCOPED_TRACE(rate);
        auto plugin = makePlugin();
        plugin->setSampleRate(rate);
        plugin->resume();
        std::vector<float> input = ramp(1024);
        std::vector<float> output(1024, sentinel);
        float* in = input.data();
        float* out = output.data();
        plugin->processReplacing(&in, &out, 1024);
        EXPECT_EQ(output, input);
        // A good rate afterwards brings the engine up as usual.
        plugin->setSampleRate(48000.0f);
        plugin->resume();
        // Without this refill the second comparison could pass on what the first block left in the
        // output.
        std::fill(output.begin(), output.end(), sentinel);
        plugin->processReplacing(&in, &out, 1024);
        EXPECT_EQ(output, input);
        EXPECT_EQ(plugin->close(), 1);
    }
}

TEST_F(PluginTest, CloseAnswersOneAndManyInstancesLiveSideBySide) {
    std::vector<std::unique_ptr<host::Plugin>> plugins;
    for (int i = 0; i < 4; ++i) {
        plugins.push_back(makePlugin());
        // Gives each instance a rate of its own: 44100, 44200, 44300 and 44400.
        plugins.back()->setSampleRate(44100.0f + static_cast<float>(i) * 100.0f);
        plugins.back()->resume();
    }
    // A set drops duplicates, so its size equals the number of instances only if no two share an
    // object. All of them must still be open at this point, since a freed address could be handed
    // out again.
    std::set<void*> objects;
    for (auto& p : plugins) {
        objects.insert(p->effect()->object);
    }
    EXPECT_EQ(objects.size(), plugins.size());
    // Closed one after another while the later ones are still resumed, so closing one must not
    // disturb the rest.
    for (auto& p : plugins) {
        p->suspend();
        EXPECT_EQ(p->close(), 1);
        EXPECT_EQ(p->close(), 0) << "a closed instance is gone";
    }
}

// ---- the module file ------------------------------------------------------------------------
// (The Windows DLL's tables are read by scripts/check-dll-tables, outside Wine.)
#ifndef _WIN32

namespace {

// Runs a tool from PATH without a shell and answers its standard output.
std::string runTool(const std::vector<std::string>& argv) {
    // Holds the output file in a folder of this call's own, so tests running in parallel do not
    // overwrite each other's. The file is read into the returned string before the folder object
    // goes out of scope.
    const testsupport::ScopedRuntimeDir folder;
    const std::filesystem::path out = std::filesystem::path(folder.path()) / "out.txt";
    testsupport::Launch what{argv, testsupport::currentEnvironment(), "/dev/null", out, "/dev/null"};
    what.searchPath = true;
    // A failed launch gives an empty text. Callers that check for the absence of a name must first
    // make sure there is a text, or they would pass without having looked.
    if (testsupport::runToEnd(what) < 0) return {};
    std::ifstream in(out, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Takes the last space-separated word of each line of an nm listing: "0000000000001a30 T MAIN"
// gives "MAIN". A line without a space counts whole and empty lines are skipped. The result is a
// set, so the order of the listing does not matter.
std::set<std::string> symbolNames(const std::string& listing) {
    std::set<std::string> names;
    std::size_t start = 0;
    while (start < listing.size()) {
        std::size_t end = listing.find('\n', start);
        if (end == std::string::npos) {
            // The last line may lack its newline; it then runs to the end of the text, and start
            // moves past the size and ends the loop.
            end = listing.size();
        }
        const std::string line = listing.substr(start, end - start);
        const std::size_t lastSpace = line.find_last_of(' ');
        if (!line.empty()) {
            names.insert(lastSpace == std::string::npos ? line : line.substr(lastSpace + 1));
        }
        start = end + 1;
    }
    return names;
}

}  // namespace

TEST(PluginModule, ExportsExactlyItsTwoEntryPoints) {
    const std::string defined = runTool({"nm", "-D", "--defined-only", VELOTHRIX_PLUGIN_PATH});
    // Comparing whole sets catches an extra export as well as a missing one, and an empty listing
    // from a failed nm fails too.
    EXPECT_EQ(symbolNames(defined), (std::set<std::string>{"MAIN", "VSTPluginMain"})) << defined;
}

// A shared pitch-shifting library would have to be installed beside every host, and the
// distribution's one switches its loader's floating-point mode at load time.
TEST(PluginModule, CarriesNoiseSuppressionAndPitchShiftingInside) {
    const std::string undefined = runTool({"nm", "-D", "--undefined-only", VELOTHRIX_PLUGIN_PATH});
    // The two searches below succeed when they find nothing, so an empty listing has to be ruled
    // out first.
    ASSERT_FALSE(undefined.empty());
    EXPECT_EQ(undefined.find("rnnoise_"), std::string::npos) << "noise suppression must be linked in";
    // The search is case-sensitive: lower case matches the C++ namespace as it appears in mangled
    // symbols, while the library's file name, searched for further down, is spelled SoundTouch.
    EXPECT_EQ(undefined.find("soundtouch"), std::string::npos) << "pitch shifting must be linked in";
    // objdump names the libraries the module itself asks for; ldd also follows the ones those need
    // in turn. Finding libc.so proves that ldd really resolved something.
    const std::string needed = runTool({"objdump", "-p", VELOTHRIX_PLUGIN_PATH});
    const std::string resolved = runTool({"ldd", VELOTHRIX_PLUGIN_PATH});
    ASSERT_NE(resolved.find("libc.so"), std::string::npos) << resolved;
    for (const std::string& listing : {needed, resolved}) {
        EXPECT_EQ(listing.find("rnnoise"), std::string::npos) << listing;
        EXPECT_EQ(listing.find("SoundTouch"), std::string::npos) << listing;
    }
}
#endif

// Hosts unload the file right after effClose (some on every rescan); the control link's thread
// may still be on its way out of the module's code then.
TEST_F(PluginTest, UnloadingRightAfterCloseIsSafe) {
    // Whether the thread is still running at the unload is a matter of timing, so the sequence is
    // repeated. A failure would show as a crash of the test process rather than as a failed check.
    for (int round = 0; round < 30; ++round) {
        // The module must be declared before the plugin: locals are destroyed in reverse order, so
        // the plugin object goes first, while the code it may call is still loaded.
        host::Module loaded(VELOTHRIX_PLUGIN_PATH);
        host::Plugin plugin(loaded);
        plugin.setSampleRate(48000.0f);
        plugin.resume();
        // Closing explicitly leaves nothing but the destructors between effClose and the unload,
        // which keeps the gap as short as in a real host.
        EXPECT_EQ(plugin.close(), 1);
    }
}
