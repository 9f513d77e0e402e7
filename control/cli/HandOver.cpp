// The light `velothrix` (Linux): the live part is not linked in, and a command that needs it is
// handed to the companion program, which parses the same command line and runs it there.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "cli/LivePart.h"
#include "process/PluginLookup.h"

namespace control {

namespace {

// The companion inherits this process's descriptors and signal dispositions: it is called
// before the command has set up any. A candidate that is this very program would hand over
// for ever.
std::string tryCompanion(const std::filesystem::path& candidate, const struct stat& self, char** argv) {
    struct stat found {};
    if (::stat(candidate.c_str(), &found) != 0) return std::strerror(errno);
    if (found.st_dev == self.st_dev && found.st_ino == self.st_ino) return "it is this program, not its companion";
    ::execv(candidate.c_str(), argv);
    return std::strerror(errno);
}

}  // namespace

void reachLivePart(const char* command, char** argv) {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    struct stat selfStat {};
    if (ec || ::stat(self.c_str(), &selfStat) != 0) {
        throw std::runtime_error(
            std::string("`velothrix ") + command + "` runs in the companion program " + companionName +
            ", but this program cannot find its own folder: " + (ec ? ec.message() : std::strerror(errno)));
    }
    // Beside this program, then where an installation puts it; never through PATH, where a
    // program of that name may be anybody's.
    const std::filesystem::path folder = self.parent_path();
    std::string tried;
    for (const auto& candidate : {folder / companionName, folder.parent_path() / companionFolder / companionName}) {
        tried += "\n  " + candidate.string() + ": " + tryCompanion(candidate, selfStat, argv);
    }
    throw std::runtime_error(std::string("`velothrix ") + command + "` runs in the companion program " + companionName +
                             ", which could not be started; looked for it beside this program and in ../" +
                             companionFolder + "/:" + tried);
}

// reachLivePart has handed these over before they could run here.
void livePartAbsent(const std::string& what) {
    throw std::logic_error(what + " needs the live part, which is not linked into this program");
}

}  // namespace control
