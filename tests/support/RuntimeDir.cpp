/*
 * Swaps the process-wide XDG_RUNTIME_DIR for a new temporary folder while the object lives, so
 * nested objects must end in reverse order.
 */
#include "RuntimeDir.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace testsupport {

ScopedRuntimeDir::ScopedRuntimeDir() {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) {
        previous = old;
        hadPrevious = true;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "velothrix-test-XXXXXX").string();
    // mkdtemp writes the real name over the X's in place.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a runtime folder");
    dir = pattern;
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
}

ScopedRuntimeDir::~ScopedRuntimeDir() {
    if (hadPrevious)
        setenv("XDG_RUNTIME_DIR", previous.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
    // With an error_code, remove_all reports a failed removal without throwing from the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace testsupport
