/*
 * Supplies the control page's system services through POSIX calls. The functions keep no state
 * between calls and differ in how they fail: making random bytes, choosing a data folder and
 * creating one throw, reading a private file gives an empty string, and starting the browser
 * prints a message. dataFolder only builds a path; creating it is left to makePrivateFolder.
 */
#include "page/PageSystem.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "transport/LocalSocket.h"

extern char** environ;

namespace control::pagesystem {

namespace fs = std::filesystem;

// One getrandom call may return fewer bytes than asked, so the loop asks for the rest: with 300
// wanted and 256 received, the next call writes 44 bytes from offset 256.
void randomBytes(unsigned char* bytes, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::getrandom(bytes + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(std::string("cannot make the page's token: ") + std::strerror(errno));
        got += static_cast<std::size_t>(n);
    }
}

std::tm localTime(std::time_t when) {
    std::tm local{};
    ::localtime_r(&when, &local);
    return local;
}

fs::path dataFolder(const char* leaf) {
    const char* data = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is passed over as if unset: with HOME=/home/u, the value "data"
    // leads to /home/u/.local/share/velothrix/ and the leaf.
    if (data != nullptr && data[0] == '/') return fs::path(data) / "velothrix" / leaf;
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') throw std::runtime_error("neither XDG_DATA_HOME nor HOME is set");
    return fs::path(home) / ".local" / "share" / "velothrix" / leaf;
}

void makePrivateFolder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    // The 0700 mode goes to the last folder alone, while missing parents get the default one.
    // EEXIST counts as success, so a repeated call works.
    if (!ec && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) ec.assign(errno, std::generic_category());
    if (ec) throw std::runtime_error(folder.string() + ": " + ec.message());
}

void keepFilePrivate(const fs::path&) {}

std::string readPrivateFile(const char* name, std::size_t maxBytes) {
    if (!runtimeFolderProblem().empty()) return {};
    const std::string path = runtimeFolder() + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat info {};
    std::string text(maxBytes, '\0');
    // Stays -1 when a check below refuses the file, so a refusal and a failed read both close the
    // descriptor and return empty.
    ssize_t n = -1;
    // fstat examines the file already opened, so a rename in between cannot change which file was
    // checked. Mode 0600 passes; 0640 leaves 040 after the mask and is refused.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0) {
        n = ::read(fd, text.data(), maxBytes);
    }
    ::close(fd);
    if (n < 0) return {};
    text.resize(static_cast<std::size_t>(n));
    return text;
}

void showInBrowser(const std::string& opener) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    // The browser it starts may live on after us: it must not hold our sockets open.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // argv needs writable characters, hence these copies, which must live until the spawn returns.
    std::string program = "xdg-open";
    std::string file = opener;
    char* argv[] = {program.data(), file.data(), nullptr};
    pid_t pid = 0;
    // The error comes back as the result, not in errno.
    const int rc = ::posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::fprintf(stderr, "velothrix: cannot run xdg-open (%s); open %s in a browser\n", std::strerror(rc),
                     opener.c_str());
        return;
    }
    // xdg-open may wait for the browser it starts; it is reaped whenever it ends.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
}

}  // namespace control::pagesystem
