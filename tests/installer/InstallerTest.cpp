// VelothrixSetup.exe /S as Add/Remove Programs and a scripted install use it: each file where it
// belongs (the default VST 2 folders or the ones given), a Start-menu entry that runs
// `velothrix.exe serve --ui`, the uninstall key, the login entry when asked for, and an uninstaller
// that leaves none of it.
#include <windows.h>

#include <objbase.h>
#include <shlobj.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

const wchar_t* const uninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velothrix";
constexpr DWORD hangGuardMs = 120000;

fs::path expand(const std::wstring& text) {
    wchar_t out[MAX_PATH];
    const DWORD n = ExpandEnvironmentStringsW(text.c_str(), out, MAX_PATH);
    return n > 0 && n <= MAX_PATH ? fs::path(out) : fs::path(text);
}

// The installer is a 32-bit program: the key must be in the 64-bit view all the same.
bool readKey(const wchar_t* value, std::wstring* out) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, uninstallKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
        return false;
    }
    wchar_t text[1024] = {};
    DWORD size = sizeof text - sizeof(wchar_t);
    const bool found = value == nullptr || RegQueryValueExW(key, value, nullptr, nullptr, reinterpret_cast<BYTE*>(text),
                                                            &size) == ERROR_SUCCESS;
    RegCloseKey(key);
    if (found && out != nullptr) *out = text;
    return found;
}

bool installed() { return readKey(nullptr, nullptr); }

// The user's login entry for live mode, split as Windows splits a command line; empty when none.
std::vector<std::wstring> loginEntry() {
    wchar_t text[1024] = {};
    DWORD size = sizeof text - sizeof(wchar_t);
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"Velothrix live",
                     RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS) {
        return {};
    }
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(text, &count);
    std::vector<std::wstring> args(argv, argv + count);
    LocalFree(argv);
    return args;
}

// Runs LINE and returns its exit status, or -1 when it did not start or end in time.
int runLine(std::wstring line) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        return -1;
    }
    DWORD status = static_cast<DWORD>(-1);
    if (WaitForSingleObject(process.hProcess, hangGuardMs) == WAIT_OBJECT_0) {
        GetExitCodeProcess(process.hProcess, &status);
    } else {
        TerminateProcess(process.hProcess, 1);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}

// The uninstaller hands its work to a copy of itself in the temporary folder and ends at once;
// the copy removes the key last.
bool uninstall() {
    std::wstring quiet;
    if (!readKey(L"QuietUninstallString", &quiet) || runLine(quiet) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(hangGuardMs);
    while (installed() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !installed();
}

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::path startMenuEntry() {
    PWSTR folder = nullptr;
    fs::path path;
    if (SHGetKnownFolderPath(FOLDERID_CommonPrograms, 0, nullptr, &folder) == S_OK) {
        path = fs::path(folder) / L"Velothrix control page.lnk";
    }
    CoTaskMemFree(folder);
    return path;
}

struct Shortcut {
    fs::path target;
    std::wstring arguments;
};

bool readShortcut(const fs::path& link, Shortcut* out) {
    IShellLinkW* shell = nullptr;
    if (CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                         reinterpret_cast<void**>(&shell)) != S_OK) {
        return false;
    }
    IPersistFile* file = nullptr;
    bool read = false;
    if (shell->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)) == S_OK) {
        wchar_t text[MAX_PATH] = {};
        if (file->Load(link.wstring().c_str(), STGM_READ) == S_OK &&
            shell->GetPath(text, MAX_PATH, nullptr, 0) == S_OK) {
            out->target = text;
            read = shell->GetArguments(text, MAX_PATH) == S_OK;
            out->arguments = text;
        }
        file->Release();
    }
    shell->Release();
    return read;
}

struct InstallCase {
    const char* name;
    std::wstring options;  // after /S
    std::wstring program;  // folders, %VARIABLES% expanded
    std::wstring vst64;
    std::wstring vst32;
    bool login = false;  // started at login (/LOGIN)
};

void PrintTo(const InstallCase& c, std::ostream* out) { *out << c.name; }

class SilentInstall : public ::testing::TestWithParam<InstallCase> {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        // A run stopped halfway leaves an install behind: start from none.
        if (installed()) {
            ASSERT_TRUE(uninstall());
        }
    }
    void TearDown() override {
        if (installed()) uninstall();
        // The picked folders' parents, which the uninstaller leaves as a user's own (empty now).
        std::error_code ignored;
        for (const wchar_t* root : {L"C:\\velothrix test", L"C:\\velothrix-test"}) fs::remove(root, ignored);
        CoUninitialize();
    }
};

TEST_P(SilentInstall, InstallsEverythingAndUninstallsToNothing) {
    const InstallCase& c = GetParam();
    const fs::path program = expand(c.program);
    const fs::path vst64 = expand(c.vst64);
    const fs::path vst32 = expand(c.vst32);
    const std::vector<fs::path> files{program / "velothrix.exe", program / "VSTVelothrix.dll",
                                      program / "LICENSE",       program / "THIRD-PARTY-NOTICES.md",
                                      program / "uninstall.exe", vst64 / "VSTVelothrix.dll",
                                      vst32 / "VSTVelothrix.dll"};
    const fs::path entry = startMenuEntry();
    ASSERT_FALSE(entry.empty());

    const std::wstring setup = fs::path(VELOTHRIX_INSTALLER).wstring();
    ASSERT_EQ(runLine(L"\"" + setup + L"\" /S " + c.options), 0);

    for (const fs::path& f : files) EXPECT_TRUE(fs::is_regular_file(f)) << f.string();
    // Each bitness in its own folder: a swap would load in no host.
    EXPECT_EQ(contents(vst64 / "VSTVelothrix.dll"), contents(VELOTHRIX_PLUGIN64));
    EXPECT_EQ(contents(vst32 / "VSTVelothrix.dll"), contents(VELOTHRIX_PLUGIN32));
    EXPECT_EQ(contents(program / "VSTVelothrix.dll"), contents(VELOTHRIX_PLUGIN64));
    EXPECT_TRUE(fs::is_regular_file(program / "LICENSES" / "rnnoise-obs.COPYING"));

    Shortcut shortcut;
    ASSERT_TRUE(readShortcut(entry, &shortcut)) << entry.string();
    EXPECT_TRUE(fs::equivalent(shortcut.target, program / "velothrix.exe")) << shortcut.target.string();
    EXPECT_EQ(shortcut.arguments, L"serve --ui");

    std::wstring name;
    std::wstring location;
    ASSERT_TRUE(readKey(L"DisplayName", &name));
    EXPECT_EQ(name, L"Velothrix");
    ASSERT_TRUE(readKey(L"InstallLocation", &location));
    EXPECT_TRUE(fs::equivalent(fs::path(location), program));
    // The installed program runs on its own.
    EXPECT_EQ(runLine(L"\"" + (program / "velothrix.exe").wstring() + L"\" effects"), 0);
    const std::vector<std::wstring> login = loginEntry();
    if (c.login) {
        ASSERT_EQ(login.size(), 3u);
        EXPECT_TRUE(fs::equivalent(login[0], program / "velothrix.exe")) << fs::path(login[0]).string();
        EXPECT_EQ(login[1], L"live");
        EXPECT_EQ(login[2], L"--resume");
    } else {
        EXPECT_TRUE(login.empty()) << "started at login unasked";
    }

    ASSERT_TRUE(uninstall());
    EXPECT_TRUE(loginEntry().empty()) << "the login entry outlived the uninstall";
    for (const fs::path& f : files) EXPECT_FALSE(fs::exists(f)) << f.string();
    EXPECT_FALSE(fs::exists(program)) << program.string();
    EXPECT_FALSE(fs::exists(entry)) << entry.string();
}

INSTANTIATE_TEST_SUITE_P(
    Folders, SilentInstall,
    ::testing::Values(InstallCase{"Default", L"", L"%ProgramFiles%\\Velothrix", L"%ProgramFiles%\\VSTPlugins",
                                  L"%ProgramFiles(x86)%\\VSTPlugins"},
                      // /D comes last and unquoted, as NSIS wants it.
                      InstallCase{"Picked",
                                  L"/VST64=\"C:\\velothrix test\\VST 64\" /VST32=C:\\velothrix-test\\vst32 "
                                  L"/D=C:\\velothrix test\\Program",
                                  L"C:\\velothrix test\\Program", L"C:\\velothrix test\\VST 64",
                                  L"C:\\velothrix-test\\vst32"},
                      InstallCase{"StartAtLogin", L"/LOGIN", L"%ProgramFiles%\\Velothrix",
                                  L"%ProgramFiles%\\VSTPlugins", L"%ProgramFiles(x86)%\\VSTPlugins", true}),
    [](const ::testing::TestParamInfo<InstallCase>& param) { return std::string(param.param.name); });

}  // namespace
