// Running velothrix.exe as a Windows user does: a child process with its standard output and
// error in files of a temporary folder of this test alone.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "RuntimeDir.h"
#include "support/SoundSupport.h"

namespace controltest {

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// This process's user as its token names it (a TOKEN_USER); empty when the token cannot be read.
inline std::vector<unsigned char> thisUser() {
    std::vector<unsigned char> user;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return user;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user.resize(size);
    if (!GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
    CloseHandle(token);
    return user;
}
inline PSID sidOf(std::vector<unsigned char>& user) { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }

// One child process; its output files stay readable while it runs.
class Child {
public:
    // `input`, when given, is its standard input.
    Child(const std::vector<std::string>& args, const fs::path& folder, const std::string& tag,
          const fs::path& input = {}) {
        outPath = folder / (tag + ".out");
        errPath = folder / (tag + ".err");
        std::wstring line;
        for (const auto& a : args) {
            if (!line.empty()) line += L' ';
            line += L'"' + wide(a) + L'"';
        }
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        auto open = [&](const fs::path& p) {
            return CreateFileW(p.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        };
        HANDLE out = open(outPath);
        HANDLE err = open(errPath);
        HANDLE in = input.empty() ? nullptr
                                  : CreateFileW(input.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit,
                                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in != nullptr ? in : GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = out;
        startup.hStdError = err;
        // Its own process group, so that a Ctrl-Break reaches it and not this test.
        started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP, nullptr,
                                 folder.wstring().c_str(), &startup, &process) != FALSE;
        CloseHandle(out);
        CloseHandle(err);
        if (in != nullptr) CloseHandle(in);
        EXPECT_TRUE(started) << "cannot start " << args.front() << ": error " << GetLastError();
    }
    ~Child() {
        if (!started) return;
        if (WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT) {
            TerminateProcess(process.hProcess, 99);
            WaitForSingleObject(process.hProcess, 10000);
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    DWORD id() const { return process.dwProcessId; }
    std::string out() const { return text(outPath); }
    std::string err() const { return text(errPath); }

    // Waits until standard output holds `text`; false after timeoutMs or when the child ended.
    bool waitForOutput(const std::string& text, int timeoutMs = 20000) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (out().find(text) != std::string::npos) return true;
            if (started && WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0) {
                return out().find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // The exit status once it has ended; -1 if it did not end in time.
    int finish(int timeoutMs = 30000) {
        if (!started) return -1;
        if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) return -1;
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        return static_cast<int>(code);
    }

private:
    // Standard output and error are text streams on Windows: lines end in CR LF there.
    static std::string text(const fs::path& p) {
        std::string s = slurp(p);
        std::erase(s, '\r');
        return s;
    }

public:
    fs::path outPath, errPath;

private:
    PROCESS_INFORMATION process{};
    bool started = false;
};

// A temporary folder of this test alone.
class WindowsCliFixture : public ::testing::Test {
protected:
    // `input`, when given, is its standard input; `output` receives its standard output as is.
    Result run(std::vector<std::string> args, int timeoutMs = 120000, const fs::path& input = {},
               fs::path* output = nullptr) {
        args.insert(args.begin(), VELOTHRIX_BIN);
        Child child(args, dir, "run" + std::to_string(++runs), input);
        if (output != nullptr) *output = child.outPath;
        Result r;
        r.status = child.finish(timeoutMs);
        r.out = child.out();
        r.err = child.err();
        return r;
    }

    std::unique_ptr<Child> start(std::vector<std::string> args, const std::string& tag) {
        args.insert(args.begin(), VELOTHRIX_BIN);
        return std::make_unique<Child>(args, dir, tag);
    }

    const testsupport::ScopedRuntimeDir folder;
    const fs::path dir = folder.path();
    int runs = 0;
};

}  // namespace controltest
