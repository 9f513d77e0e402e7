// Windows only: what every named-pipe server of this project creates its instances with, and
// the check a client makes of the server it reached.
#pragma once

#include <windows.h>

#include <string_view>

namespace win32 {

// This process's user, read into storage of its own: nothing is allocated, so the audio thread
// may ask too.
class ProcessUser {
public:
    bool read() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
        DWORD size = 0;
        bool const got = GetTokenInformation(token, TokenUser, user, sizeof user, &size) != FALSE;
        CloseHandle(token);
        return got;
    }
    // Once read() has succeeded.
    PSID sid() { return reinterpret_cast<TOKEN_USER*>(user)->User.Sid; }

private:
    alignas(TOKEN_USER) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE]{};
};

// A security descriptor whose only entry gives this process's user full access: nobody else,
// administrators included, may open the pipe. Kept in one block for the life of the call.
class OwnerOnlyDescriptor {
public:
    OwnerOnlyDescriptor() = default;
    // The descriptor points into the object itself.
    OwnerOnlyDescriptor(const OwnerOnlyDescriptor&) = delete;
    OwnerOnlyDescriptor& operator=(const OwnerOnlyDescriptor&) = delete;

    bool build() {
        if (!self.read()) return false;
        PSID const sid = self.sid();
        auto* const list = reinterpret_cast<ACL*>(acl);
        return InitializeAcl(list, sizeof acl, ACL_REVISION) &&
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
    PSID userSid() { return self.sid(); }
    bool readUser() { return self.read(); }

private:
    ProcessUser self;
    alignas(ACL) unsigned char acl[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE]{};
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

// A descriptor with nothing but an owner: its header and one SID.
struct OwnerDescriptor {
    alignas(SECURITY_DESCRIPTOR) unsigned char bytes[sizeof(SECURITY_DESCRIPTOR) + SECURITY_MAX_SID_SIZE];
};

// The owner of the object behind `handle` (opened with READ_CONTROL), in `descriptor`'s storage;
// null in `owner` when the object has none. False when it cannot be read. Allocates nothing and
// waits for nothing.
inline bool readOwner(HANDLE handle, OwnerDescriptor& descriptor, PSID& owner) {
    owner = nullptr;
    DWORD needed = 0;
    BOOL defaulted = FALSE;
    if (!GetKernelObjectSecurity(handle, OWNER_SECURITY_INFORMATION, descriptor.bytes, sizeof descriptor.bytes,
                                 &needed) ||
        !GetSecurityDescriptorOwner(descriptor.bytes, &owner, &defaulted)) {
        return false;
    }
    return owner == nullptr || IsValidSid(owner);
}

// True when the pipe behind `handle` (opened with READ_CONTROL) is owned by this process's
// user: a pipe another user made first under our name is not ours to talk to. Allocates
// nothing and waits for nothing (three queries of the kernel), so the audio thread may check
// the pipe it has just opened.
inline bool pipeOwnedByThisUser(HANDLE handle) {
    ProcessUser self;
    if (!self.read()) return false;
    OwnerDescriptor descriptor;
    PSID owner = nullptr;
    return readOwner(handle, descriptor, owner) && owner != nullptr && EqualSid(owner, self.sid());
}

// Whether a server whose instances `owner` owns may be talked to by a process of `user` with
// `groups` (null: none known). A squatter is a less privileged user; it can name as owner only
// itself or a group its own token may assign. So the trusted owners are this user, the owners
// only a privileged creator can give (Administrators, LocalSystem: an elevated administrator's
// and a service's default), and a group this process's token may assign as owner itself (the
// default owner of such a token). Everyone, another user or any other group is refused. No
// owner at all (null) passes: Windows gives every object one, and only Wine answers none, for
// a pipe made with default security. Compares only; allocates nothing.
inline bool isTrustedPipeOwner(PSID owner, PSID user, const TOKEN_GROUPS* groups) {
    if (owner == nullptr) return true;
    if (!IsValidSid(owner)) return false;
    if (user != nullptr && EqualSid(owner, user)) return true;
    if (IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || IsWellKnownSid(owner, WinLocalSystemSid)) return true;
    if (groups == nullptr) return false;
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        const SID_AND_ATTRIBUTES& group = groups->Groups[i];
        if ((group.Attributes & SE_GROUP_OWNER) == 0 || (group.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) != 0) continue;
        if (group.Sid != nullptr && EqualSid(owner, group.Sid)) return true;
    }
    return false;
}

}  // namespace win32
