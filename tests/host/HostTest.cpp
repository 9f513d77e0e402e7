// The host library against small fixture modules: how it loads, refuses and runs plug-ins.
#include <Plugin.h>

#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "RuntimeDir.h"

namespace {

// Gives the text of whichever step threw, loading the module or creating the plug-in from it. When
// neither throws it returns an empty string, in which no expected message can be found, so a
// plug-in accepted by mistake fails its case.
std::string thrownMessage(const std::string& path) {
    try {
        host::Module module(path);
        host::Plugin plugin(module);
    } catch (const host::HostError& error) {
        return error.what();
    }
    return {};
}

}  // namespace

TEST(HostLibraryLoading, RefusesWhatIsNoVstPlugin) {
    const testsupport::ScopedRuntimeDir folder;
    const std::string textFile = folder.path() + "/not-a-module.so";
    std::ofstream(textFile) << "plain text\n";
    struct Case {
        const char* name;
        std::string path;
        const char* message;
    };
    const Case cases[] = {
        {"missing file", "/nonexistent/VSTVelothrix.so", "cannot load plug-in /nonexistent/VSTVelothrix.so"},
        {"not a shared library", textFile, "cannot load plug-in"},
        {"no entry point", FIXTURE_NO_ENTRY_PATH, "exports no entry point"},
        {"no VST record", FIXTURE_BAD_MAGIC_PATH, "answered no VST record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The streamed call loads the file a second time, but only when the expectation has
        // failed.
        EXPECT_NE(thrownMessage(c.path).find(c.message), std::string::npos) << thrownMessage(c.path);
    }
}

TEST(HostLibraryLoading, AnswersTheVersionAndRoutesLaterCallbacksToTheirInstance) {
    host::Module module(FIXTURE_PATH);
    // The fixture's entry returns null when its audioMasterVersion call is answered with 0, and
    // that must surface as a HostError.
    EXPECT_THROW(host::Plugin(module, host::HostOptions{0, nullptr}), host::HostError);
    host::Plugin first(module);
    // Both instances live at once, so a callback credited to the wrong one would show in the lists
    // below.
    host::Plugin second(module);
    first.resume();
    EXPECT_EQ(first.effectName(), "Fixture");
    // The version query comes from inside the entry call, before any record exists; the idle call
    // comes from resume and carries the fixture's own record.
    EXPECT_EQ(first.callbackOpcodes(), (std::vector<VstInt32>{audioMasterVersion, audioMasterIdle}));
    EXPECT_EQ(second.callbackOpcodes(), std::vector<VstInt32>{audioMasterVersion});
    // Closing a resumed plug-in suspends it first (the fixture calls back on every mains change).
    EXPECT_EQ(first.close(), 1);
    EXPECT_EQ(first.callbackOpcodes(), (std::vector<VstInt32>{audioMasterVersion, audioMasterIdle, audioMasterIdle}));
    // The fixture deleted itself on the first effClose, so a second close must not reach it.
    EXPECT_EQ(first.close(), 0);
}

TEST(HostLibraryProcessing, MonoRunsInHostBlocksAndKeepsTheCallersInput) {
    struct Case {
        VstInt32 blockFrames;
        std::size_t totalFrames;
        std::vector<float> blockLengths;  // as the fixture marks each frame
    };
    // With 10 frames in blocks of 4 the fixture sees 4, 4 and 2, so the last block arrives at its
    // true length, not padded.
    const Case cases[] = {
        {4, 10, {4, 4, 4, 4, 4, 4, 4, 4, 2, 2}},
        {5, 10, {5, 5, 5, 5, 5, 5, 5, 5, 5, 5}},
        {16, 3, {3, 3, 3}},
        {8, 0, {}},
    };
    host::Module module(FIXTURE_PATH);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blockFrames);
        host::Plugin plugin(module);
        plugin.setBlockSize(c.blockFrames);
        std::vector<float> input(c.totalFrames);
        std::iota(input.begin(), input.end(), 0.0f);
        const std::vector<float> original = input;
        std::vector<float> output(c.totalFrames, 0.0f);
        plugin.processMono(input, output);
        EXPECT_EQ(input, original);
        for (std::size_t i = 0; i < c.totalFrames; ++i) {
            // For blocks of 4, frame 9 is in the block of 2 and holds 9, so 11 is expected.
            EXPECT_EQ(output[i], c.blockLengths[i] + original[i]) << "frame " << i;
        }
    }
    host::Plugin plugin(module);
    std::vector<float> in(4);
    std::vector<float> out(3);
    // Input and output of different lengths are refused.
    EXPECT_THROW(plugin.processMono(in, out), host::HostError);
}
