// Running `velothrix` as a user does, in a temporary folder of its own with its own runtime
// folder (POSIX).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ProcessLauncher.h"
#include "RuntimeDir.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/SoundSupport.h"

namespace controltest {

namespace fs = std::filesystem;

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// A temporary folder and runtime folder of this test alone.
class CliFixture : public ::testing::Test {
protected:
    void SetUp() override {
        runtime = dir / "runtime";
        fs::create_directory(runtime);
        fs::create_directory(dir / "tmp");
        fs::permissions(runtime, fs::perms::owner_all);
    }
    void TearDown() override {
        for (pid_t pid : background) stop(pid);
    }

    std::vector<std::string> environment() const {
        std::vector<std::string> env;
        // Presets, sounds and recordings stay in the test's folder too.
        std::vector<std::string> own = extraEnvironment;
        own.push_back("XDG_RUNTIME_DIR=" + runtime.string());
        own.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
        own.push_back("XDG_DATA_HOME=" + (dir / "data").string());
        // Temporary files of the program land here, where the test can see what is left.
        own.push_back("TMPDIR=" + (dir / "tmp").string());
        for (const std::string& entry : testsupport::currentEnvironment()) {
            const bool replaced = std::any_of(own.begin(), own.end(), [&](const std::string& o) {
                return entry.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0;
            });
            if (!replaced) env.push_back(entry);
        }
        env.insert(env.end(), own.begin(), own.end());
        return env;
    }

    // Starts a program with its output going to files; returns its pid.
    pid_t spawn(const std::vector<std::string>& args, const fs::path& out, const fs::path& err,
                const fs::path& in = "/dev/null") {
        int error = 0;
        const pid_t pid = testsupport::launch({args, environment(), in, out, err}, error);
        EXPECT_EQ(error, 0) << "cannot start " << args[0];
        return pid;
    }

    // Waits for a program, killing it after a generous hang guard.
    static int wait(pid_t pid, int guardSeconds = 120) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(guardSeconds);
        int status = 0;
        for (;;) {
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) break;
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ADD_FAILURE() << "hang guard: killed a program after " << guardSeconds << " s";
                return -1;
            }
            ::usleep(10000);
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    static void stop(pid_t pid) {
        if (::kill(pid, SIGTERM) == 0) wait(pid, 20);
    }

    Result run(std::vector<std::string> args, const fs::path& in = "/dev/null") {
        return runProgram(VELOTHRIX_BIN, std::move(args), in);
    }

    // Another program, or `velothrix` from elsewhere, the same way.
    Result runProgram(const fs::path& program, std::vector<std::string> args, const fs::path& in = "/dev/null") {
        args.insert(args.begin(), program.string());
        const fs::path out = dir / "stdout.txt";
        const fs::path err = dir / "stderr.txt";
        Result r;
        r.status = wait(spawn(args, out, err, in));
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    // `velothrix serve ARGS...` in the background; returns once its control socket is there.
    static bool acceptsConnections(const fs::path& socketPath) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
        const bool listening = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return listening;
    }

    pid_t startServe(std::vector<std::string> args = {}) {
        args.insert(args.begin(), {VELOTHRIX_BIN, "serve"});
        const pid_t pid = spawn(args, dir / "serve.out", dir / "serve.err");
        background.push_back(pid);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The socket's file appears at bind, before serve listens: wait until it takes a connection.
        while (!acceptsConnections(runtime / "velothrix" / "velothrix-control")) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "serve did not start: " << slurp(dir / "serve.err");
                break;
            }
            ::usleep(10000);
        }
        return pid;
    }

    const testsupport::ScopedRuntimeDir scratch;
    const fs::path dir = scratch.path();  // the programs' own runtime folder is inside it
    fs::path runtime;
    std::vector<std::string> extraEnvironment;  // NAME=value for every program the test starts
    std::vector<pid_t> background;
};

}  // namespace controltest
