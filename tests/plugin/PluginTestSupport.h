// Shared by the plug-in suites: the built module, loaded once per test process exactly as a
// host loads it, and a private runtime folder so the plug-in's link never meets another test.
#pragma once

#include <Plugin.h>

#include <gtest/gtest.h>

#include <memory>

#include "RuntimeDir.h"

namespace plugintest {

inline const host::Module& module() {
    static host::Module loaded(VELOTHRIX_PLUGIN_PATH);
    return loaded;
}

class PluginTest : public ::testing::Test {
protected:
    std::unique_ptr<host::Plugin> makePlugin(host::HostOptions options = {}) {
        return std::make_unique<host::Plugin>(module(), options);
    }

    testsupport::ScopedRuntimeDir runtime;
};

}  // namespace plugintest
