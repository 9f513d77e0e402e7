/*
 * Makes `live --resume` start at login by way of a systemd user unit, and undoes that. Installing
 * picks the executable to name, writes the unit over whatever was there, writes an options file
 * only when there is none, and then has systemctl reload and enable. Removing disables and stops
 * the unit while its file still exists, deletes the file and reloads. Trouble with files throws; a
 * systemctl that is absent or refuses leaves the files in place and is told to the user.
 */
#include "live/LiveService.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "process/PluginLookup.h"

namespace control {

namespace fs = std::filesystem;

namespace {

fs::path configHome() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative or empty value counts as unset: a relative one would make the unit's place depend
    // on the folder the command is run from.
    if (xdg != nullptr && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') throw std::runtime_error("HOME is not set: no place for the service");
    return fs::path(home) / ".config";
}

// The `velothrix` beside this program, or the one an installation put in PREFIX/bin for its
// companion in PREFIX/libexec/velothrix; this program itself when there is none.
fs::path frontProgram() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw std::runtime_error("cannot tell where this program is: " + ec.message());
    const fs::path folder = self.parent_path();
    // The slash in front makes the match start at a whole folder name. For a program in
    // /usr/libexec/velothrix, two parents up is /usr, so the front program is /usr/bin/velothrix.
    const bool installed = folder.generic_string().ends_with(std::string("/") + companionFolder);
    const fs::path front = installed ? folder.parent_path().parent_path() / "bin" / "velothrix" : folder / "velothrix";
    return ::access(front.c_str(), X_OK) == 0 ? front : self;
}

bool onPath(const char* program) {
    const char* path = std::getenv("PATH");
    // Without a PATH the two usual folders are searched; empty entries are skipped below.
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// `systemctl --user ARGS...`, its output left on ours; whether it succeeded.
bool systemctl(const std::vector<std::string>& args) {
    std::vector<std::string> line{"systemctl", "--user"};
    line.insert(line.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of `line`, which must therefore stay unchanged until
    // the child has called execvp.
    for (std::string& a : line) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Puts our earlier messages ahead of systemctl's output when stdout is a pipe or a file and so
    // buffered.
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::execvp("systemctl", argv.data());
        ::_exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait; only another error gives up, and the child's result is then
    // unknown.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    // False too when a signal ended the child or when execvp failed, which the child reports as
    // 127.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Paths in a unit are taken whole only when quoted; a quote or backslash inside is escaped.
std::string quoted(const std::string& text) {
    // For example /opt/a"b%c becomes "/opt/a\"b%%c".
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '%') out += '%';  // a specifier otherwise
        out += c;
    }
    return out + "\"";
}

void writeFile(const fs::path& path, const std::string& text) {
    std::error_code ec;
    // The error is left unread: without the folder the open below fails, and that is reported.
    fs::create_directories(path.parent_path(), ec);
    // The text goes to a hidden file in the same folder first (live.env by way of .live.env.new),
    // so the rename replaces the old file in one step and a failed write leaves it as it was.
    const fs::path temp = path.parent_path() / ("." + path.filename().string() + ".new");
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) throw std::runtime_error(path.string() + ": cannot write it");
    }
    fs::rename(temp, path, ec);
    if (ec) throw std::runtime_error(path.string() + ": cannot write it: " + ec.message());
}

constexpr char environmentExample[] =
    "# Options for `velothrix live` as velothrix-live.service starts it at login. Without any it\n"
    "# starts with the settings in force when live last ran; a preset instead:\n"
    "#VELOTHRIX_LIVE_OPTIONS=--preset NAME\n"
    "VELOTHRIX_LIVE_OPTIONS=\n";

}  // namespace

fs::path serviceFile() { return configHome() / "systemd" / "user" / serviceName; }

// Apart from the unit, so that installing again can rewrite the unit and keep the user's options;
// removeService leaves it too.
fs::path serviceEnvironmentFile() { return configHome() / "velothrix" / "live.env"; }

std::string serviceUnit(const fs::path& program) {
    std::ostringstream unit;
    // The minus before the environment file lets the unit start when that file is gone. The
    // variable stands unquoted so that systemd splits it at spaces: `--preset NAME` becomes two
    // arguments, an empty value none.
    unit << "[Unit]\n"
            "Description=Velothrix voice changer (velothrix live)\n"
            "After=pipewire.service wireplumber.service pipewire-pulse.service\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
         << "EnvironmentFile=-" << serviceEnvironmentFile().string() << "\n"
         << "ExecStart=" << quoted(program.string()) << " live --resume $VELOTHRIX_LIVE_OPTIONS\n"
         << "Restart=on-failure\n"
            "RestartSec=2\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n";
    return unit.str();
}

int installService() {
    const fs::path program = frontProgram();
    const fs::path unit = serviceFile();
    writeFile(unit, serviceUnit(program));
    std::printf("velothrix: wrote %s (runs %s live --resume)\n", unit.c_str(), program.c_str());
    const fs::path env = serviceEnvironmentFile();
    if (!fs::exists(env)) {
        writeFile(env, environmentExample);
        std::printf("velothrix: wrote %s: its VELOTHRIX_LIVE_OPTIONS are added to the line (e.g. --preset NAME)\n",
                    env.c_str());
    }
    if (!onPath("systemctl")) {
        std::printf(
            "velothrix: systemctl is not here, so nothing starts it: a systemd user session would start it "
            "at login once enabled (`systemctl --user enable %s`)\n",
            serviceName);
        return 0;
    }
    // The reload comes first so that the running manager knows the new text; when it fails, enable
    // is not tried.
    if (!systemctl({"daemon-reload"}) || !systemctl({"enable", serviceName})) {
        std::printf(
            "velothrix: systemctl --user did not take it (no user session here?); in your session run "
            "`systemctl --user daemon-reload && systemctl --user enable %s`\n",
            serviceName);
        return 1;
    }
    std::printf("velothrix: enabled: live starts at your next login (now: `systemctl --user start %s`)\n", serviceName);
    return 0;
}

int removeService() {
    const fs::path unit = serviceFile();
    const bool tell = onPath("systemctl");
    // Before the file goes, since disable reads its [Install] section to find the links to take
    // away. The result is ignored: the file is removed even when systemctl refuses.
    if (tell && fs::exists(unit)) systemctl({"disable", "--now", serviceName});
    std::error_code ec;
    // A file that is not there gives false without an error, which leads to the "there is no"
    // message and still returns 0.
    const bool removed = fs::remove(unit, ec);
    if (ec) throw std::runtime_error(unit.string() + ": cannot remove it: " + ec.message());
    if (tell && removed) systemctl({"daemon-reload"});
    std::printf(removed ? "velothrix: removed %s\n" : "velothrix: there is no %s to remove\n", unit.c_str());
    return 0;
}

}  // namespace control
