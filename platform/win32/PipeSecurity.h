// Windows only: what every named-pipe server of this project creates its instances with, and
// the check a client makes of the server it reached.
#pragma once

#include <windows.h>

#include <aclapi.h>

#include <string_view>
#include <vector>

namespace win32 {

// A security descriptor whose only entry gives this process's user full access: nobody else,
// administrators included, may open the pipe. Kept in one block for the life of the call.
class OwnerOnlyDescriptor {
public:
    bool build() {
        if (!readUser()) return false;
        PSID const sid = userSid();
        DWORD const aclBytes = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
        acl.resize(aclBytes);
        auto* const list = reinterpret_cast<ACL*>(acl.data());
        return InitializeAcl(list, aclBytes, ACL_REVISION) &&
               AddAccessAllowedAce(list, ACL_REVISION, GENERIC_ALL, sid) &&
               InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
               SetSecurityDescriptorOwner(&descriptor, sid, FALSE) &&
               SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE);
    }
    SECURITY_ATTRIBUTES attributes() {
        SECURITY_ATTRIBUTES sa{};
        sa.nLength = sizeof sa;
        sa.lpSecurityDescriptor = &descriptor;
        sa.bInheritHandle = FALSE;
        return sa;
    }
    // This process's user, once build() or readUser() has succeeded.
    PSID userSid() { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }
    bool readUser() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user.resize(size);
        bool const gotUser = size != 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size);
        CloseHandle(token);
        return gotUser;
    }

private:
    std::vector<unsigned char> user;
    std::vector<unsigned char> acl;
    SECURITY_DESCRIPTOR descriptor{};
};

// "\\.\pipe\NAME" ("pipe" in any case) with NAME printable ASCII without slashes, 256 bytes
// at most in all.
inline bool isValidPipeName(std::string_view pipeName) {
    constexpr std::string_view prefix = R"(\\.\pipe\)";
    if (pipeName.size() <= prefix.size() || pipeName.size() > 256) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char const c = pipeName[i];
        char const lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != prefix[i]) return false;
    }
    for (char const c : pipeName.substr(prefix.size())) {
        if (c < 0x21 || c > 0x7E || c == '\\' || c == '/') return false;
    }
    return true;
}

// True when the pipe behind `handle` (opened with READ_CONTROL) is owned by this process's
// user: a pipe another user made first under our name is not ours to talk to.
inline bool pipeOwnedByThisUser(HANDLE handle) {
    OwnerOnlyDescriptor self;
    if (!self.readUser()) return false;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(handle, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    bool const same = owner != nullptr && EqualSid(owner, self.userSid());
    LocalFree(descriptor);
    return same;
}

}  // namespace win32
