// The shared-folder rule: which entries at an output path may be written through.
#include "sound/SharedFolder.h"

#include <gtest/gtest.h>

namespace control {
namespace {

// Checks a pure decision on modes, owners and entry kinds, so no real files or second user are
// needed. Refusal needs all of these at once: the folder is sticky, its group or others may write
// to it, the entry is a link, FIFO, device or regular file, and the entry belongs neither to the
// caller nor to the folder's owner. Each accepted row breaks at least one of these conditions.
TEST(SharedFolderRule, RefusesOnlyAnotherUsersEntryInASharedFolder) {
    constexpr unsigned long us = 1000, folderOwner = 0, other = 1001;
    struct Case {
        const char* name;
        unsigned folderMode;
        unsigned long folderOwner;
        EntryKind kind;
        unsigned long entryOwner;
        bool refused;
    };
    // The modes are octal: the leading 1 in 01777 is the sticky bit. 01770 still lets the group
    // write and is refused, while 01755 leaves writing to the owner and passes.
    const Case cases[] = {
        {"another user's link in /tmp", 01777, folderOwner, EntryKind::link, other, true},
        {"another user's FIFO in /tmp", 01777, folderOwner, EntryKind::fifo, other, true},
        {"another user's device in /tmp", 01777, folderOwner, EntryKind::device, other, true},
        {"another user's file in /tmp", 01777, folderOwner, EntryKind::regular, other, true},
        {"a sticky folder only its group may write to", 01770, folderOwner, EntryKind::link, other, true},
        {"our own link in /tmp", 01777, folderOwner, EntryKind::link, us, false},
        {"our own FIFO in /tmp", 01777, folderOwner, EntryKind::fifo, us, false},
        {"the folder owner's link", 01777, other, EntryKind::link, other, false},
        {"root's link in root's /tmp", 01777, folderOwner, EntryKind::link, folderOwner, false},
        {"nothing there yet", 01777, folderOwner, EntryKind::absent, other, false},
        {"a socket or folder is not written through", 01777, folderOwner, EntryKind::other, other, false},
        {"world-writable but not sticky: anyone may replace it anyway", 0777, folderOwner, EntryKind::link, other,
         false},
        {"sticky but writable by its owner alone", 01755, folderOwner, EntryKind::link, other, false},
        {"another user's link in a private folder", 0700, us, EntryKind::link, other, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sharedFolderRefuses(c.folderMode, c.folderOwner, c.kind, c.entryOwner, us), c.refused);
    }
}

TEST(SharedFolderRule, HoldsForRootToo) {
    // Root follows a user's link in /tmp no more than anyone else does.
    EXPECT_TRUE(sharedFolderRefuses(01777, 0, EntryKind::link, 1000, 0));
    // Here the entry's owner is both the caller and the folder's owner.
    EXPECT_FALSE(sharedFolderRefuses(01777, 0, EntryKind::link, 0, 0));
}

}  // namespace
}  // namespace control
