#include <windows.h>

#include <bcrypt.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "page/PageSystem.h"
#include "transport/LocalSocket.h"

namespace control::pagesystem {

namespace fs = std::filesystem;

void randomBytes(unsigned char* bytes, std::size_t size) {
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        throw std::runtime_error("cannot make the page's token: the system's random source failed");
    }
}

std::tm localTime(std::time_t when) {
    std::tm local{};
    ::localtime_s(&local, &when);
    return local;
}

fs::path dataFolder(const char* leaf) {
    // Read wide: a profile folder may have any name.
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    if (local == nullptr || local[0] == L'\0') throw std::runtime_error("LOCALAPPDATA is not set");
    return fs::path(local) / "Velothrix" / leaf;
}

void makePrivateFolder(const fs::path& folder) { control::makePrivateFolder(folder); }

void keepFilePrivate(const fs::path& file) { makeFilePrivate(file); }

void showInBrowser(const std::string& opener) {
    const fs::path file(std::u8string(opener.begin(), opener.end()));
    // The shell may hand the file on through COM; it needs this thread's apartment.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    SHELLEXECUTEINFOW run{};
    run.cbSize = sizeof run;
    // Done before it returns (`velothrix ui` ends right after), and no dialog of its own.
    run.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    run.lpVerb = L"open";
    run.lpFile = file.c_str();
    run.nShow = SW_SHOWNORMAL;
    const bool opened = ShellExecuteExW(&run) != FALSE;
    const DWORD error = GetLastError();
    if (SUCCEEDED(com)) CoUninitialize();
    if (!opened) {
        std::fprintf(stderr, "velothrix: no program opens the page (%s); open %s in a browser\n",
                     errorInWords(error).c_str(), opener.c_str());
    }
}

// The folder of the private files admits this user alone.
std::string readPrivateFile(const char* name, std::size_t maxBytes) {
    std::error_code ec;
    const fs::path path = dataFolder(name);
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return {};
    std::ifstream in(path, std::ios::binary);
    std::string text(maxBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(maxBytes));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

}  // namespace control::pagesystem
