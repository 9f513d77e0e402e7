// A fresh XDG_RUNTIME_DIR for one test process, so that a control-link thread started by an
// engine under test looks for its pipes in a folder of its own (tests run in parallel).
#pragma once

#include <string>

namespace testsupport {

class ScopedRuntimeDir {
public:
    ScopedRuntimeDir();   // makes the folder (mode 0700) and points XDG_RUNTIME_DIR at it
    ~ScopedRuntimeDir();  // restores the previous value and removes the folder
    ScopedRuntimeDir(const ScopedRuntimeDir&) = delete;
    ScopedRuntimeDir& operator=(const ScopedRuntimeDir&) = delete;

    const std::string& path() const { return dir; }

private:
    std::string dir;
    std::string previous;
    bool hadPrevious = false;
};

}  // namespace testsupport
