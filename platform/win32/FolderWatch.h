// The watch of the runtime folder under the pipe client's pause on POSIX: one inotify instance
// and one watcher thread per process, shared by every thread that waits in it. The first
// waiter starts the thread and the last one to leave stops and joins it and removes the watch,
// so nothing of it runs or watches while no thread waits (the instance itself is kept for the
// next waiter). It wakes every waiter when an entry appears in the runtime folder, or, while
// the folder is missing, when the folder appears in its parent.
//
// Platform code only. Any thread but an audio thread: it allocates the watcher.
#pragma once

#include <string_view>

namespace win32::local {

enum class FolderWait {
    woken,          // wakeFd became readable; it is left as it is
    entryAppeared,  // something appeared: the server may be there now
    timedOut,
    unwatched,  // the socket is there already, or the folder cannot be watched: wait as usual
};

// While the socket `name` is missing from the runtime folder, waits at most timeoutMs for
// wakeFd or for an entry to appear.
FolderWait waitForFolderEntry(std::string_view name, int wakeFd, int timeoutMs);

}  // namespace win32::local
