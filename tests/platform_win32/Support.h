// Shared fixture and helpers: every test gets its own runtime folder, because tests run in
// parallel and the pipe names are fixed.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "PipeServer.h"
#include "RuntimeDir.h"

namespace testsupport {

// Unescaped this is \\.\pipe\velothrixtest; the part after the prefix is also the name of the
// socket file below dir.
inline constexpr char pipeName[] = "\\\\.\\pipe\\velothrixtest";

class RuntimeDirTest : public ::testing::Test {
protected:
    void makeDir(mode_t mode) {
        ASSERT_EQ(::mkdir(dir.c_str(), mode), 0);
        ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    }
    void listen(win32::PipeServer& server, int backlog = 8) {
        DWORD error = 0;
        ASSERT_TRUE(server.listen(pipeName, error, backlog)) << "error " << error;
    }
    static HANDLE open(DWORD access = GENERIC_READ | GENERIC_WRITE) {
        return CreateFileA(pipeName, access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }

    const ScopedRuntimeDir runtime;
    const std::string base = runtime.path();
    const std::string dir = base + "/velothrix";
};

// A body run on a CreateThread thread (so that it can be cancelled). The destructor waits
// for it with a hang guard.
class Thread {
public:
    explicit Thread(std::function<void()> work) : body(std::move(work)) {
        // The thread receives the address of body, so this object must stay where it is until the
        // thread ends; that is why copying is deleted and the destructor joins first.
        handle = CreateThread(nullptr, 0, &Thread::run, &body, 0, nullptr);
        if (handle == nullptr) std::abort();
    }
    ~Thread() {
        join();
        CloseHandle(handle);
    }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // May be called again before the destructor does, since an ended thread stays signalled. On a
    // timeout it aborts, because returning would let body be destroyed under a running thread.
    void join() {
        if (WaitForSingleObject(handle, 20000) != WAIT_OBJECT_0) {
            std::fprintf(stderr, "test thread did not end within 20 s\n");
            std::abort();
        }
    }
    HANDLE get() const { return handle; }

private:
    static DWORD WINAPI run(LPVOID parameter) {
        (*static_cast<std::function<void()>*>(parameter))();
        return 0;
    }
    std::function<void()> body;
    HANDLE handle = nullptr;
};

// A socket bound at path that nobody listens on (-1 on failure).
inline int boundSocket(const std::string& path) {
    int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    return fd;
}

inline double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace testsupport
