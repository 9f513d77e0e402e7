// Where this program and the plug-in it hosts are installed.
#pragma once

#include <string>

namespace control {

// The companion's file name, and where an installation puts it: PREFIX/bin/velothrix beside
// PREFIX/libexec/velothrix/velothrix-live. In the build tree it lies beside `velothrix`.
inline constexpr char companionName[] = "velothrix-live";
inline constexpr char companionFolder[] = "libexec/velothrix";

// The plug-in file to load: `explicitPath` when given, else beside this program, the build
// tree, ~/.vst and the system folders, in that order. Throws when none is found.
std::string findPlugin(const std::string& explicitPath);

}  // namespace control
