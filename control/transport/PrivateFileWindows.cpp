// The private files of LocalSocket.h on Windows: in %LOCALAPPDATA%\Velothrix, the user's own
// folder, each with an access list that admits this user alone (not even administrators),
// which the folder's other files do not widen.
#include <windows.h>

#include <aclapi.h>

#include <algorithm>
#include <cwchar>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "transport/LocalSocket.h"
#include "PipeSecurity.h"

namespace control {

namespace fs = std::filesystem;

namespace {

// This user alone, and nothing inherited from the folder above.
class PrivateDescriptor {
public:
    // `inherited`: folders and files made inside get the same one entry.
    explicit PrivateDescriptor(bool inherited) {
        PSID sid = nullptr;
        if (user.read()) sid = user.sid();
        auto* const list = reinterpret_cast<ACL*>(acl);
        const DWORD flags = inherited ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
        ok = sid != nullptr && InitializeAcl(list, sizeof acl, ACL_REVISION) &&
             AddAccessAllowedAceEx(list, ACL_REVISION, flags, GENERIC_ALL, sid) &&
             InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
             SetSecurityDescriptorOwner(&descriptor, sid, FALSE) &&
             SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE) &&
             SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
        if (!ok) throw std::runtime_error("cannot describe a file of this user alone: " + errorInWords(GetLastError()));
        attributes.nLength = sizeof attributes;
        attributes.lpSecurityDescriptor = &descriptor;
        attributes.bInheritHandle = FALSE;
    }
    PrivateDescriptor(const PrivateDescriptor&) = delete;
    PrivateDescriptor& operator=(const PrivateDescriptor&) = delete;

    SECURITY_ATTRIBUTES attributes{};
    ACL* list() { return reinterpret_cast<ACL*>(acl); }

private:
    bool ok = false;
    win32::ProcessUser user;
    alignas(ACL) unsigned char acl[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE]{};
    SECURITY_DESCRIPTOR descriptor{};
};

std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path privateFolder() {
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    if (local == nullptr || local[0] == L'\0') throw std::runtime_error("LOCALAPPDATA is not set");
    return fs::path(local) / L"Velothrix";
}

// A plain name of this folder: nothing that could lead out of it or name a device's stream.
bool isPlainName(std::string_view name) {
    const auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    };
    return !name.empty() && name.size() <= 100 && name[0] != '.' && std::all_of(name.begin(), name.end(), plain);
}

fs::path privateFileOf(std::string_view name) {
    if (!isPlainName(name)) throw std::logic_error("not a file name: " + std::string(name));
    return privateFolder() / fs::path(std::u8string(name.begin(), name.end()));
}

}  // namespace

void makePrivateFolder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (ec) throw std::runtime_error(utf8(folder.parent_path()) + ": " + ec.message());
    PrivateDescriptor only(true);
    if (!CreateDirectoryW(folder.c_str(), &only.attributes) && GetLastError() != ERROR_ALREADY_EXISTS) {
        throw std::runtime_error(utf8(folder) + ": cannot make the folder: " + errorInWords(GetLastError()));
    }
    // A junction put there would lead the files elsewhere.
    const DWORD kind = GetFileAttributesW(folder.c_str());
    if (kind == INVALID_FILE_ATTRIBUTES || (kind & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (kind & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        throw std::runtime_error(utf8(folder) + ": not a folder of its own (a file or a link is there)");
    }
}

void makeFilePrivate(const fs::path& file) {
    PrivateDescriptor only(false);
    const DWORD rc = SetNamedSecurityInfoW(const_cast<wchar_t*>(file.c_str()), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, only.list(), nullptr);
    if (rc != ERROR_SUCCESS) throw std::runtime_error(utf8(file) + ": cannot make it private: " + errorInWords(rc));
}

std::string writePrivateFile(std::string_view name, std::string_view content) {
    const fs::path path = privateFileOf(name);
    makePrivateFolder(path.parent_path());
    fs::path temporary = path;
    temporary += L"." + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetCurrentThreadId());
    PrivateDescriptor only(false);
    // Made anew, so never through a link, with its own access list whatever the folder's.
    HANDLE file =
        CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, &only.attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    auto fail = [&](const char* what) {
        const std::string why = errorInWords(GetLastError());
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        DeleteFileW(temporary.c_str());
        throw std::runtime_error(std::string(what) + " " + utf8(path) + ": " + why);
    };
    if (file == INVALID_HANDLE_VALUE) fail("cannot make");
    DWORD written = 0;
    if (!WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) ||
        written != content.size()) {
        fail("cannot write");
    }
    CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
    // A link in its place is replaced, not followed.
    if (!MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) fail("cannot replace");
    return utf8(path);
}

void removePrivateFile(std::string_view name) {
    try {
        DeleteFileW(privateFileOf(name).c_str());
    } catch (const std::runtime_error&) {
        // No folder named: no file to remove.
    }
}

}  // namespace control
