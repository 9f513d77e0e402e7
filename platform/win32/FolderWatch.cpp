#include "FolderWatch.h"

#include "UnixSocket.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace win32::local {
namespace {

// A bound socket appears with IN_CREATE, a folder moved into place with IN_MOVED_TO.
constexpr std::uint32_t appearEvents = IN_CREATE | IN_MOVED_TO;
constexpr std::uint32_t goneEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;

// One waiting thread; the watch writes its eventfd when something appears.
struct Waiter {
    int notifyFd = -1;
    Waiter* next = nullptr;
};

// The thread that reads the inotify instance, while somebody waits.
struct Watcher {
    int stopFd = -1;
    std::thread thread;
};

// Everything below is the process's one watch, under `lock`. The inotify instance is made once
// and kept, without a watch while nobody waits: closing one waits for the kernel's grace period
// after its last watch went (14 to 20 ms measured), which the last waiter would pay every time.
constinit std::mutex lock;
constinit int inotifyFd = -1;
constinit int watchFd = -1;       // the watch on the folder or its parent, -1 for none
constinit Path watchedFolder;     // the runtime folder it serves
constinit bool onParent = false;  // the folder was missing: its parent is watched for it
constinit Waiter* waiters = nullptr;
constinit Watcher* current = nullptr;

void wakeAll() {
    std::uint64_t const one = 1;
    for (Waiter* w = waiters; w != nullptr; w = w->next) {
        // Only a saturated count fails, and then the waiter is woken already.
        [[maybe_unused]] ssize_t const written = ::write(w->notifyFd, &one, sizeof one);
    }
}

std::string_view baseName(const Path& folder) {
    std::string_view const path = folder.view();
    return path.substr(path.rfind('/') + 1);
}

// The folder's parent; "/" for a folder at the root.
Path parentOf(const Path& folder) {
    Path parent = folder;
    std::size_t const slash = folder.view().rfind('/');
    parent.length = slash == 0 ? 1 : slash;
    parent.text[parent.length] = '\0';
    return parent;
}

bool exists(const char* path) {
    struct stat info;
    return ::lstat(path, &info) == 0;
}

void unwatch() {
    if (watchFd >= 0) ::inotify_rm_watch(inotifyFd, watchFd);
    watchFd = -1;
}

// watcher thread, under the lock: wakes the waiters when what they wait for may be there.
void take(const char* events, std::size_t bytes) {
    bool appeared = false;
    std::size_t at = 0;
    while (bytes - at >= sizeof(inotify_event)) {
        inotify_event event;
        std::memcpy(&event, events + at, sizeof event);
        if (bytes - at - sizeof event < event.len) break;
        const char* const nameField = events + at + sizeof event;
        std::string_view const name(nameField, ::strnlen(nameField, event.len));
        at += sizeof event + event.len;
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            appeared = true;  // events were lost: anything may have appeared
        } else if (event.wd != watchFd) {
            continue;  // left over from a watch that has been replaced
        } else if ((event.mask & goneEvents) != 0) {
            // The waiters look again and the next one watches what is there now.
            watchFd = -1;
            appeared = true;
        } else if ((event.mask & appearEvents) != 0) {
            appeared = appeared || !onParent || name == baseName(watchedFolder);
        }
    }
    if (appeared) wakeAll();
}

void run(int stopFd) {
    alignas(inotify_event) char events[4096];
    for (;;) {
        pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;  // the waiters still end at their safety time
        }
        if (fds[1].revents != 0) return;
        ssize_t const got = ::read(inotifyFd, events, sizeof events);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) return;
        std::lock_guard<std::mutex> guard(lock);
        take(events, static_cast<std::size_t>(got));
    }
}

// Under the lock. Null when the system has no inotify instance, descriptor or thread to spare.
Watcher* start() {
    if (inotifyFd < 0) inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotifyFd < 0) return nullptr;
    auto* const watcher = new (std::nothrow) Watcher;
    if (watcher == nullptr) return nullptr;
    watcher->stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (watcher->stopFd >= 0) {
        try {
            watcher->thread = std::thread(run, watcher->stopFd);
            return watcher;
        } catch (const std::system_error&) {
            // No thread to spare: the waiters pause as they would without a watch.
        }
        ::close(watcher->stopFd);
    }
    delete watcher;
    return nullptr;
}

// Outside the lock: the thread may be waiting for it.
void stop(Watcher* watcher) {
    std::uint64_t const one = 1;
    [[maybe_unused]] ssize_t const written = ::write(watcher->stopFd, &one, sizeof one);
    watcher->thread.join();
    ::close(watcher->stopFd);
    delete watcher;
}

// Under the lock: points the watch at the folder, or at its parent while the folder is missing.
// False when neither can be watched (a folder that is not ours, no parent to watch).
bool aim(const Path& folder, bool& parent) {
    DWORD const state = checkRuntimeDir(folder);
    if (state != ERROR_SUCCESS && state != ERROR_FILE_NOT_FOUND) return false;
    parent = state == ERROR_FILE_NOT_FOUND;
    bool const sameFolder = watchedFolder.view() == folder.view();
    if (watchFd >= 0 && sameFolder && onParent == parent) return true;
    unwatch();
    watchedFolder = folder;
    onParent = parent;
    if (parent) {
        watchFd = ::inotify_add_watch(inotifyFd, parentOf(folder).text, appearEvents | goneEvents | IN_ONLYDIR);
    } else {
        watchFd = ::inotify_add_watch(inotifyFd, folder.text, appearEvents | goneEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
    }
    // Threads that wait for another folder (the environment changed) look again, and come back
    // for this one.
    if (!sameFolder) wakeAll();
    return watchFd >= 0;
}

// A waiter for the length of one wait; it stops the watcher when it is the last to leave.
class Registration {
public:
    Registration(Waiter& w, const Path& folder, bool& watching, bool& parent) : self(w) {
        std::lock_guard<std::mutex> guard(lock);
        if (current == nullptr) current = start();
        if (current == nullptr) return;
        watching = aim(folder, parent);
        self.next = waiters;
        waiters = &self;
        registered = true;
    }
    ~Registration() {
        if (!registered) return;
        Watcher* stopping = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock);
            Waiter** link = &waiters;
            while (*link != &self) link = &(*link)->next;
            *link = self.next;
            if (waiters == nullptr) {
                unwatch();
                std::swap(stopping, current);
            }
        }
        if (stopping != nullptr) stop(stopping);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

private:
    Waiter& self;
    bool registered = false;
};

FolderWait await(int wakeFd, int notifyFd, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    auto const deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {notifyFd, POLLIN, 0}};
        int const rc = ::poll(fds, 2, left > 0 ? static_cast<int>(left) : 0);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return FolderWait::timedOut;
        if (fds[0].revents != 0) return FolderWait::woken;
        if (fds[1].revents != 0) return FolderWait::entryAppeared;
        if (rc == 0) return FolderWait::timedOut;
    }
}

}  // namespace

FolderWait waitForFolderEntry(std::string_view name, int wakeFd, int timeoutMs) {
    Path folder;
    if (runtimeDir(folder) != ERROR_SUCCESS) return FolderWait::unwatched;
    Path socket = folder;
    if (socket.length + 1 + name.size() >= maxPathBytes) return FolderWait::unwatched;
    socket.text[socket.length++] = '/';
    std::memcpy(socket.text + socket.length, name.data(), name.size());
    socket.length += name.size();
    socket.text[socket.length] = '\0';

    // Where nothing is to be watched for, the watch is not started: a client facing a socket
    // nobody listens on looks ten times a second.
    DWORD const state = checkRuntimeDir(folder);
    if (state != ERROR_SUCCESS && state != ERROR_FILE_NOT_FOUND) return FolderWait::unwatched;
    if (state == ERROR_SUCCESS && exists(socket.text)) return FolderWait::unwatched;

    Waiter self;
    self.notifyFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (self.notifyFd < 0) return FolderWait::unwatched;
    FolderWait result = FolderWait::unwatched;
    {
        bool watching = false;
        bool parent = false;
        Registration const registration(self, folder, watching, parent);
        // Looked at once the watch is in place, so that nothing made from here on goes unseen.
        if (!watching) {
            result = FolderWait::unwatched;
        } else if (parent) {
            result = exists(folder.text) ? FolderWait::entryAppeared : await(wakeFd, self.notifyFd, timeoutMs);
        } else {
            result = exists(socket.text) ? FolderWait::unwatched : await(wakeFd, self.notifyFd, timeoutMs);
        }
    }
    ::close(self.notifyFd);
    return result;
}

}  // namespace win32::local
