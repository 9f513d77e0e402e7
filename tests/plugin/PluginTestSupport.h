// Shared by the plug-in suites: the built module, loaded once per test process exactly as a
// host loads it, and a private runtime folder so the plug-in's link never meets another test.
#pragma once

#include <Plugin.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

namespace plugintest {

inline const host::Module& module() {
    static host::Module loaded(VELOTHRIX_PLUGIN_PATH);
    return loaded;
}

// Points XDG_RUNTIME_DIR at a fresh folder for the whole test and removes it afterwards.
class RuntimeFolder {
public:
    RuntimeFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velothrix-plugin-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        root = pattern;
        setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    }
    ~RuntimeFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    RuntimeFolder(const RuntimeFolder&) = delete;
    RuntimeFolder& operator=(const RuntimeFolder&) = delete;

    const std::string& path() const { return root; }

private:
    std::string root;
};

class PluginTest : public ::testing::Test {
protected:
    std::unique_ptr<host::Plugin> makePlugin(host::HostOptions options = {}) {
        return std::make_unique<host::Plugin>(module(), options);
    }

    RuntimeFolder runtime;
};

}  // namespace plugintest
