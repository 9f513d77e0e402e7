// `velothrix` starts without the live part's libraries and hands `live`, `ui` and `serve --ui`
// to its companion `velothrix-live`, found beside it or where an installation puts it.
#include "support/CliSupport.h"

namespace controltest {
namespace {

enum class Layout {
    buildTree,        // the programs as built, side by side
    alone,            // `velothrix` copied into a folder of its own
    installed,        // PREFIX/bin/velothrix and PREFIX/libexec/velothrix/velothrix-live
    linkToBuildTree,  // a symbolic link to the built `velothrix`, elsewhere
    companionIsSelf,  // a `velothrix-live` that is a link to `velothrix` itself
};

class ControlCompanion : public CliFixture {
protected:
    // The `velothrix` to run for a layout, laid out under the test's folder.
    fs::path lay(Layout layout) {
        const fs::path bin = dir / "prefix" / "bin";
        fs::create_directories(bin);
        switch (layout) {
            case Layout::buildTree: return VELOTHRIX_BIN;
            case Layout::linkToBuildTree:
                fs::create_symlink(VELOTHRIX_BIN, bin / "velothrix");
                return bin / "velothrix";
            case Layout::installed:
                fs::create_directories(dir / "prefix" / "libexec" / "velothrix");
                fs::copy_file(VELOTHRIX_LIVE_BIN, dir / "prefix" / "libexec" / "velothrix" / "velothrix-live");
                break;
            case Layout::companionIsSelf: fs::create_symlink("velothrix", bin / "velothrix-live"); break;
            case Layout::alone: break;
        }
        fs::copy_file(VELOTHRIX_BIN, bin / "velothrix");
        return bin / "velothrix";
    }
};

// Only the live part can give these answers: `velothrix`'s stand-ins for it never answer.
TEST_F(ControlCompanion, LiveCommandsReachTheCompanionOrSayWhyNot) {
    const std::string missing = "runs in the companion program velothrix-live, which could not be started";
    struct Case {
        const char* name;
        Layout layout;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> says;  // each in standard error, or in standard output on success
    };
    const std::vector<Case> cases = {
        {"live's own option check",
         Layout::buildTree,
         {"live", "--backend", "nonsense"},
         2,
         {"--backend: 'nonsense' is not one of pipewire, jack"}},
        {"live's range check",
         Layout::buildTree,
         {"live", "--backend", "jack", "--rate", "5"},
         2,
         {"--rate: must be between 8000 and 192000 Hz"}},
        {"ui asks serve", Layout::buildTree, {"ui"}, 1, {"no `velothrix serve` is running"}},
        {"installed companion", Layout::installed, {"live", "--backend", "nonsense"}, 2, {"'nonsense' is not one of"}},
        {"through a link", Layout::linkToBuildTree, {"live", "--backend", "nonsense"}, 2, {"'nonsense' is not one of"}},
        {"live alone",
         Layout::alone,
         {"live"},
         1,
         {"`velothrix live` " + missing, "prefix/bin/velothrix-live: No such file or directory",
          "prefix/libexec/velothrix/velothrix-live: No such file or directory"}},
        {"ui alone", Layout::alone, {"ui"}, 1, {"`velothrix ui` " + missing}},
        {"serve --ui alone",
         Layout::alone,
         {"serve", "--ui", "--effect", "mute"},
         1,
         {"`velothrix serve --ui` " + missing}},
        {"live --ui alone", Layout::alone, {"live", "--ui"}, 1, {"`velothrix live` " + missing}},
        {"companion is itself",
         Layout::companionIsSelf,
         {"live"},
         1,
         {"prefix/bin/velothrix-live: it is this program, not its companion"}},
        // What needs no live part stays with `velothrix`: parsing, help and the other commands.
        {"live --help alone", Layout::alone, {"live", "--help"}, 0, {"--backend", "--connect-input"}},
        {"bad live option alone", Layout::alone, {"live", "--rate", "fast"}, 2, {"--rate"}},
        {"serve --ui --help alone", Layout::alone, {"serve", "--ui", "--help"}, 0, {"--recordings"}},
        {"effects alone", Layout::alone, {"effects"}, 0, {"pitch-up-4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "prefix");
        fs::remove_all(runtime / "velothrix");
        const Result r = runProgram(lay(c.layout), c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        for (const std::string& part : c.says) {
            EXPECT_NE((c.status == 0 ? r.out : r.err).find(part), std::string::npos) << part << "\n" << r.err << r.out;
        }
        if (c.layout == Layout::alone || c.layout == Layout::companionIsSelf) {
            EXPECT_FALSE(fs::exists(runtime / "velothrix")) << "made its runtime folder before handing over";
        }
    }
}

// What the dynamic loader maps for each program, as ldd shows it.
TEST_F(ControlCompanion, OnlyTheCompanionLoadsTheLiveLibraries) {
    const auto loaded = [&](const char* program) {
        extraEnvironment = {"LD_TRACE_LOADED_OBJECTS=1"};
        const Result r = runProgram(program, {});
        extraEnvironment.clear();
        EXPECT_EQ(r.status, 0) << r.out;
        return r.out;
    };
    const std::string light = loaded(VELOTHRIX_BIN);
    const std::string companion = loaded(VELOTHRIX_LIVE_BIN);
    for (const char* library : {"libsndfile.so", "libsamplerate.so"}) {
        EXPECT_NE(light.find(library), std::string::npos) << library << " in\n" << light;
    }
    for (const char* library : {"libpipewire-0.3.so", "libjack.so"}) {
        EXPECT_NE(companion.find(library), std::string::npos) << library << " in\n" << companion;
        EXPECT_EQ(light.find(library), std::string::npos) << library << " in\n" << light;
    }
    // The page is plain HTTP on loopback: neither program loads a TLS or compression library.
    for (const std::string* program : {&light, &companion}) {
        for (const char* library : {"libcpp-httplib.so", "libssl.so", "libcrypto.so", "libbrotli", "libz.so"}) {
            EXPECT_EQ(program->find(library), std::string::npos) << library << " in\n" << *program;
        }
    }
}

}  // namespace
}  // namespace controltest
