// Desktop stand-ins for the editor suites: a fake dialog tool that records its arguments, and
// the environment (PATH, DISPLAY, WAYLAND_DISPLAY) each test sets for itself.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace editortest {

inline const std::string messageCaption = "VST Velothrix Voice Changer";
inline const std::string messageText =
    "You have to start Velothrix Voice Changer to control this VST.\n\n"
    "For best result is recommended to disable Velothrix audio system integration during VST session.";

// A folder holding fake dialog tools; each run appends its arguments, NUL-terminated, and an
// end-of-run byte to one log.
class FakeDesktop {
public:
    explicit FakeDesktop(const std::filesystem::path& root) : folder(root / "bin"), log(root / "dialog.log") {
        std::filesystem::create_directories(folder);
    }

    void addTool(const std::string& name) {
        const std::filesystem::path file = folder / name;
        std::ofstream script(file);
        script << "#!/bin/sh\nprintf '%s\\0' \"$@\" >> '" << log.string() << "'\nprintf '\\036' >> '" << log.string()
               << "'\n";
        script.close();
        ::chmod(file.c_str(), 0755);
    }

    // PATH holds only the fake tools, so no real dialog can appear during a test.
    void usePath() const { setenv("PATH", folder.c_str(), 1); }

    static void setDisplay(const char* display, const char* wayland) {
        display != nullptr ? setenv("DISPLAY", display, 1) : unsetenv("DISPLAY");
        wayland != nullptr ? setenv("WAYLAND_DISPLAY", wayland, 1) : unsetenv("WAYLAND_DISPLAY");
    }

    // One entry per run of a tool, each the list of its arguments.
    std::vector<std::vector<std::string>> runs() const {
        std::ifstream in(log, std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::vector<std::string>> result;
        std::vector<std::string> current;
        std::string arg;
        for (char c : all) {
            if (c == '\036') {
                result.push_back(current);
                current.clear();
            } else if (c == '\0') {
                current.push_back(arg);
                arg.clear();
            } else {
                arg += c;
            }
        }
        return result;
    }

private:
    std::filesystem::path folder;
    std::filesystem::path log;
};

}  // namespace editortest
