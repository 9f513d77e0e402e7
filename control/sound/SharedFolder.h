// Writing into a folder that others share. In a sticky folder that others may write to (/tmp),
// anyone may put an entry at the name we are about to write, and the sticky bit only keeps them
// from removing ours. A link there sends our file where they chose; a FIFO, device or file of
// theirs receives what we write. The kernel refuses to follow or open such an entry where
// fs.protected_symlinks, protected_fifos and protected_regular are on; these refuse it where
// they are off, by the same rule: the entry must belong to us or to the folder's owner.
#pragma once

#include <string>

namespace control {

enum class EntryKind { absent, regular, link, fifo, device, other };

// The rule alone. `folderMode` holds the folder's permission bits (the sticky bit included);
// a folder is shared when it is sticky and its group or others may write to it.
bool sharedFolderRefuses(unsigned folderMode, unsigned long folderOwner, EntryKind kind, unsigned long entryOwner,
                         unsigned long ourUid);

// Throws std::runtime_error naming `shown`, the entry's owner and its folder when the rule
// refuses the entry at `path` (looked at without following it). Nothing on Windows, where files
// carry no such owners.
void refuseForeignEntry(const std::string& path, const std::string& shown);

}  // namespace control
