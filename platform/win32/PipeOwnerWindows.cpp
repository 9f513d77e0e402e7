#include "PipeOwner.h"

#include "PipeSecurity.h"

#include <atomic>

namespace win32 {
namespace {

// This process's user and groups, read once into storage of their own on the first check; the
// check never waits for that read (it may run on the audio thread), and one that meets a read
// under way reads the user alone, as every check did before.
class ProcessToken {
public:
    // The groups, or null while they are not read (another thread reads them now, or they
    // could not be read, or did not fit: then only the user and the fixed owners pass).
    const TOKEN_GROUPS* groups() {
        int seen = state.load(std::memory_order_acquire);
        if (seen == ready) return reinterpret_cast<const TOKEN_GROUPS*>(groupBytes);
        if (seen != unread || !state.compare_exchange_strong(seen, reading, std::memory_order_acquire)) {
            return nullptr;
        }
        const bool got = readGroups();
        // A failed read is tried again by a later check.
        state.store(got ? ready : unread, std::memory_order_release);
        return got ? reinterpret_cast<const TOKEN_GROUPS*>(groupBytes) : nullptr;
    }

private:
    enum : int { unread, reading, ready };

    bool readGroups() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
        DWORD size = 0;
        bool const got = GetTokenInformation(token, TokenGroups, groupBytes, sizeof groupBytes, &size) != FALSE;
        CloseHandle(token);
        return got;
    }

    std::atomic<int> state{unread};
    // Room for some 400 groups with domain SIDs; a larger token still passes its user's servers.
    alignas(TOKEN_GROUPS) unsigned char groupBytes[32 * 1024]{};
};

constinit ProcessToken processToken;

}  // namespace

// Only a pipe: the pseudo-handles of this process and thread (INVALID_HANDLE_VALUE is the
// former) have an owner too, this process's.
bool pipeServerIsOwnUser(HANDLE pipe) {
    if (pipe == nullptr || GetFileType(pipe) != FILE_TYPE_PIPE) return false;
    ProcessUser self;
    if (!self.read()) return false;
    OwnerDescriptor descriptor;
    PSID owner = nullptr;
    return readOwner(pipe, descriptor, owner) && isTrustedPipeOwner(owner, self.sid(), processToken.groups());
}

}  // namespace win32
