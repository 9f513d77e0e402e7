// Starts a program for a test or a benchmark: argv and envp from strings, standard streams from
// files, and optionally as the leader of a process group of its own so that all it starts can be
// stopped together. POSIX only.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

// This process's environment, NAME=value, for a program that is to inherit it.
inline std::vector<std::string> currentEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    return env;
}

struct Launch {
    std::vector<std::string> args;         // args[0]: the program
    std::vector<std::string> environment;  // NAME=value: the program's whole environment
    std::filesystem::path in = "/dev/null";
    std::filesystem::path out;
    std::filesystem::path err;  // empty: standard error goes with standard output
    bool searchPath = false;    // args[0] is looked up in PATH
    bool newGroup = false;
    pid_t group = 0;  // when not 0: joins this process group (newGroup aside)
};

// The program's pid, or -1 with posix_spawn's error in `error`.
inline pid_t launch(const Launch& what, int& error) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, what.in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, what.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (what.err.empty()) {
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, what.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (what.newGroup || what.group != 0) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, what.newGroup ? 0 : what.group);
    }
    std::vector<char*> argv;
    for (const auto& a : what.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : what.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    error = what.searchPath ? posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data())
                            : posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return error == 0 ? pid : -1;
}

// Runs the program to its end: its exit status, 128 + the signal that ended it, or -1 when it
// could not be started. No hang guard: for tools that end by themselves.
inline int runToEnd(const Launch& what) {
    int error = 0;
    const pid_t pid = launch(what, error);
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace testsupport
