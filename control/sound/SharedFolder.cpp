/*
 * Decides whether an entry already sitting at an output path may be written to when its folder is
 * shared. The rule itself is a pure function of modes, owners and kind; refuseForeignEntry gathers
 * those from the file system and turns a refusal into an exception.
 */
#include "sound/SharedFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "transport/LocalSocket.h"

namespace control {

// With folder mode 01777 owned by 0 and our uid 1000, a link owned by 1001 is refused, while one
// owned by 1000 or 0 passes. Mode 0777 without the sticky bit is not covered by the rule.
bool sharedFolderRefuses(unsigned folderMode, unsigned long folderOwner, EntryKind kind, unsigned long entryOwner,
                         unsigned long ourUid) {
    constexpr unsigned sticky = 01000;
    constexpr unsigned othersWrite = 0002;
    constexpr unsigned groupWrite = 0020;
    const bool shared = (folderMode & sticky) != 0 && (folderMode & (othersWrite | groupWrite)) != 0;
    if (!shared || kind == EntryKind::absent || kind == EntryKind::other) return false;
    return entryOwner != ourUid && entryOwner != folderOwner;
}

#ifdef _WIN32
void refuseForeignEntry(const std::string&, const std::string&) {}
#else
namespace {

EntryKind kindOf(mode_t mode) {
    if (S_ISREG(mode)) return EntryKind::regular;
    if (S_ISLNK(mode)) return EntryKind::link;
    if (S_ISFIFO(mode)) return EntryKind::fifo;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return EntryKind::device;
    return EntryKind::other;
}

const char* kindInWords(EntryKind kind) {
    switch (kind) {
        case EntryKind::link: return "a symbolic link";
        case EntryKind::fifo: return "a FIFO";
        case EntryKind::device: return "a device";
        default: return "a file";
    }
}

}  // namespace

void refuseForeignEntry(const std::string& path, const std::string& shown) {
    struct stat entry {};
    // With no entry to look at there is nothing to refuse, so a new file passes.
    if (::lstat(path.c_str(), &entry) != 0) return;
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // A bare name such as out.wav has no parent path; it lies in the current folder.
    if (folder.empty()) folder = ".";
    struct stat where {};
    if (::stat(folder.c_str(), &where) != 0) {
        throw std::runtime_error("cannot write " + shown + ": " + folder.string() + ": " + std::strerror(errno));
    }
    const EntryKind kind = kindOf(entry.st_mode);
    if (!sharedFolderRefuses(where.st_mode & 07777, where.st_uid, kind, entry.st_uid, ::geteuid())) return;
    // When links were followed, path differs from the name the user gave, so the message spells it
    // out.
    const std::string what = "'" + path + "'" == shown ? "it" : path;
    throw std::runtime_error("cannot write " + shown + ": " + what + " is " + kindInWords(kind) + " of " +
                             describeUser(entry.st_uid) + " in " + folder.string() +
                             ", a folder others can write to, and neither yours nor the folder owner's: refusing to " +
                             (kind == EntryKind::link ? "write through it" : "write into it") +
                             " (remove it, or write elsewhere)");
}
#endif

}  // namespace control
