#include "windows.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <string_view>

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "FolderWatch.h"
#include "PipeOwner.h"
#include "PipeWait.h"
#include "UnixSocket.h"

namespace {

// Static TLS (a few bytes): in a plug-in loaded at run time the default model allocates a
// thread's block on its first access, and that first access may be on the host's audio thread.
#define VELOTHRIX_STATIC_TLS __attribute__((tls_model("initial-exec")))

thread_local DWORD lastError VELOTHRIX_STATIC_TLS = ERROR_SUCCESS;

DWORD fail(DWORD error) {
    lastError = error;
    return error;
}

// ---- threads -------------------------------------------------------------------------

struct ThreadObject {
    std::atomic<int> references{2};  // the handle and the running thread
    LPTHREAD_START_ROUTINE routine = nullptr;
    LPVOID parameter = nullptr;
    DWORD id = 0;
    int cancelFd = -1;
    // Set before cancelFd is signalled; the blocking call that consumes it drains cancelFd.
    std::atomic<bool> cancelPending{false};
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    DWORD exitCode = STILL_ACTIVE;
};

void unreference(ThreadObject* thread) {
    if (thread->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        if (thread->cancelFd >= 0) ::close(thread->cancelFd);
        delete thread;
    }
}

std::atomic<DWORD> nextThreadId{1};
thread_local DWORD currentThreadId VELOTHRIX_STATIC_TLS = 0;
thread_local ThreadObject* currentThread VELOTHRIX_STATIC_TLS = nullptr;

void drainCancel(int fd) {
    std::uint64_t count;
    while (::read(fd, &count, sizeof count) > 0) {}
}

// A cancel that landed while the thread was between calls fails the next call at once.
bool takePendingCancel() {
    ThreadObject* const self = currentThread;
    if (self == nullptr || !self->cancelPending.exchange(false, std::memory_order_acq_rel)) return false;
    drainCancel(self->cancelFd);
    return true;
}

int cancelFdOfCurrent() { return currentThread != nullptr ? currentThread->cancelFd : -1; }

// Waits for events on fd, or for a cancel of the calling thread. A wake on the cancel fd
// without a pending flag is a leftover of a cancel already consumed.
win32::local::Wait waitCancellable(int fd, short events, int timeoutMs) {
    using win32::local::Wait;
    for (;;) {
        Wait const w = win32::local::waitFd(fd, events, cancelFdOfCurrent(), timeoutMs);
        if (w != Wait::cancelled) return w;
        drainCancel(currentThread->cancelFd);
        if (currentThread->cancelPending.exchange(false, std::memory_order_acq_rel)) return Wait::cancelled;
    }
}

// ---- handle table --------------------------------------------------------------------

// Slot state: bit 31 open, bits 16..30 generation, bits 0..15 calls using the slot. A slot
// with users but not open is draining: the last user releases the descriptor or thread and
// only then makes the slot free, so a descriptor number is never reused under a live call.
constexpr std::uint32_t openBit = 0x80000000u;
constexpr std::uint32_t usersMask = 0xFFFFu;
constexpr std::uint32_t generationMask = 0x7FFFu;
constexpr unsigned indexBits = 12;
constexpr std::uint32_t slotCount = 1u << indexBits;

enum class Kind : std::uint8_t { none, pipe, thread, event };

struct Slot {
    std::atomic<std::uint32_t> state{0};
    std::atomic<Kind> kind{Kind::none};
    std::atomic<int> fd{-1};
    std::atomic<DWORD> access{0};
    std::atomic<bool> noWait{false};       // PIPE_NOWAIT: a write takes what fits and returns
    std::atomic<bool> manualReset{false};  // events: a wait leaves it set
    std::atomic<ThreadObject*> thread{nullptr};
};

constinit Slot slots[slotCount];
constinit std::atomic<std::uint32_t> nextSlot{0};

std::uint32_t generationOf(std::uint32_t state) { return (state >> 16) & generationMask; }

HANDLE encode(std::uint32_t index, std::uint32_t generation) {
    std::uintptr_t const value = ((std::uintptr_t{generation} << indexBits) | index) << 1 | 1u;
    return reinterpret_cast<HANDLE>(value);
}

// Allocates nothing: the audio thread may open its pipe.
HANDLE allocate(Kind kind, int fd, DWORD access, ThreadObject* thread) {
    for (std::uint32_t attempt = 0; attempt < slotCount; ++attempt) {
        std::uint32_t const index = nextSlot.fetch_add(1, std::memory_order_relaxed) % slotCount;
        Slot& slot = slots[index];
        std::uint32_t state = slot.state.load(std::memory_order_acquire);
        if ((state & (openBit | usersMask)) != 0) continue;
        std::uint32_t const generation = (generationOf(state) + 1) & generationMask;
        // Reserved: one user, not open, so nobody else can take or use it meanwhile.
        std::uint32_t const reserved = (generation << 16) | 1u;
        if (!slot.state.compare_exchange_strong(state, reserved, std::memory_order_acq_rel)) continue;
        slot.kind.store(kind, std::memory_order_relaxed);
        slot.fd.store(fd, std::memory_order_relaxed);
        slot.access.store(access, std::memory_order_relaxed);
        slot.noWait.store(false, std::memory_order_relaxed);
        slot.manualReset.store(false, std::memory_order_relaxed);
        slot.thread.store(thread, std::memory_order_relaxed);
        slot.state.store(openBit | (generation << 16), std::memory_order_release);
        return encode(index, generation);
    }
    return nullptr;
}

void finalize(Slot& slot) {
    Kind const kind = slot.kind.load(std::memory_order_relaxed);
    if (kind == Kind::pipe || kind == Kind::event) {
        ::close(slot.fd.load(std::memory_order_relaxed));
    } else if (kind == Kind::thread) {
        unreference(slot.thread.load(std::memory_order_relaxed));
    }
    slot.kind.store(Kind::none, std::memory_order_relaxed);
    slot.fd.store(-1, std::memory_order_relaxed);
    slot.thread.store(nullptr, std::memory_order_relaxed);
}

void release(Slot& slot) {
    std::uint32_t state = slot.state.load(std::memory_order_acquire);
    for (;;) {
        if ((state & usersMask) == 1 && (state & openBit) == 0) {
            // Sole user of a closed slot: nobody can join, so finish it before freeing it.
            finalize(slot);
            slot.state.store(state - 1, std::memory_order_release);
            return;
        }
        if (slot.state.compare_exchange_weak(state, state - 1, std::memory_order_acq_rel)) return;
    }
}

Slot* acquire(HANDLE handle, Kind kind) {
    auto const value = reinterpret_cast<std::uintptr_t>(handle);
    if ((value & 1u) == 0) return nullptr;
    std::uintptr_t const bits = value >> 1;
    std::uintptr_t const index = bits & (slotCount - 1);
    std::uintptr_t const generation = bits >> indexBits;
    if (generation > generationMask) return nullptr;
    Slot& slot = slots[index];
    std::uint32_t state = slot.state.load(std::memory_order_acquire);
    for (;;) {
        if ((state & openBit) == 0 || generationOf(state) != generation) return nullptr;
        if ((state & usersMask) == usersMask) return nullptr;
        if (slot.state.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel)) break;
    }
    if (kind != Kind::none && slot.kind.load(std::memory_order_relaxed) != kind) {
        release(slot);
        return nullptr;
    }
    return &slot;
}

// Clears the open bit; false when another close got there first.
bool markClosed(Slot& slot) {
    std::uint32_t state = slot.state.load(std::memory_order_acquire);
    for (;;) {
        if ((state & openBit) == 0) return false;
        if (slot.state.compare_exchange_weak(state, state & ~openBit, std::memory_order_acq_rel)) return true;
    }
}

class SlotUse {
public:
    explicit SlotUse(Slot* s) : slot(s) {}
    ~SlotUse() {
        if (slot != nullptr) release(*slot);
    }
    SlotUse(const SlotUse&) = delete;
    SlotUse& operator=(const SlotUse&) = delete;
    Slot* operator->() const { return slot; }
    explicit operator bool() const { return slot != nullptr; }

private:
    Slot* slot;
};

// ---- thread start --------------------------------------------------------------------

// How late the kernel may end a timed wait of a platform thread. These threads only pause and
// wait on pipes, where a few milliseconds do not matter; the slack lets the kernel end the
// waits of many idle threads in one timer interrupt instead of one each.
constexpr unsigned long threadTimerSlackNs = 10'000'000;

void* threadMain(void* argument) {
    ::prctl(PR_SET_TIMERSLACK, threadTimerSlackNs, 0, 0, 0);
    auto* const self = static_cast<ThreadObject*>(argument);
    currentThread = self;
    currentThreadId = self->id;
    DWORD code;
    try {
        code = self->routine(self->parameter);
    } catch (...) {
        code = threadExitUncaught;
    }
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        self->done = true;
        self->exitCode = code;
    }
    self->ended.notify_all();
    currentThread = nullptr;
    unreference(self);
    return nullptr;
}

pthread_mutex_t* mutexOf(LPCRITICAL_SECTION section) {
    return std::launder(reinterpret_cast<pthread_mutex_t*>(section->opaque));
}

static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::opaque));
static_assert(alignof(pthread_mutex_t) <= alignof(CRITICAL_SECTION));

}  // namespace

DWORD GetLastError() { return lastError; }

void SetLastError(DWORD errorCode) { lastError = errorCode; }

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD /*dwShareMode*/,
                   LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE /*hTemplateFile*/) {
    constexpr DWORD readWrite = GENERIC_READ | GENERIC_WRITE;
    std::string_view name;
    if (lpFileName == nullptr || dwCreationDisposition != OPEN_EXISTING || (dwDesiredAccess & readWrite) == 0 ||
        (dwDesiredAccess & ~(readWrite | READ_CONTROL)) != 0 || (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0 ||
        !win32::local::pipeSocketName(lpFileName, name)) {
        fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (takePendingCancel()) {
        fail(ERROR_OPERATION_ABORTED);
        return INVALID_HANDLE_VALUE;
    }
    int fd;
    if (DWORD const error = win32::local::connectSocket(name, fd); error != ERROR_SUCCESS) {
        fail(error);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE const handle = allocate(Kind::pipe, fd, dwDesiredAccess, nullptr);
    if (handle == nullptr) {
        ::close(fd);
        fail(ERROR_NO_SYSTEM_RESOURCES);
        return INVALID_HANDLE_VALUE;
    }
    lastError = ERROR_SUCCESS;
    return handle;
}

// CreateFileA let no other user's server through.
bool win32::pipeServerIsOwnUser(HANDLE pipe) {
    SlotUse const slot(acquire(pipe, Kind::pipe));
    return static_cast<bool>(slot);
}

BOOL WaitNamedPipeA(LPCSTR lpNamedPipeName, DWORD nTimeOut) {
    using Clock = std::chrono::steady_clock;
    std::string_view name;
    if (lpNamedPipeName == nullptr || !win32::local::pipeSocketName(lpNamedPipeName, name)) {
        fail(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (takePendingCancel()) {
        fail(ERROR_OPERATION_ABORTED);
        return FALSE;
    }
    // A pipe server's default wait on Windows is 50 ms; there is no server-set default here.
    DWORD const timeoutMs = nTimeOut == NMPWAIT_USE_DEFAULT_WAIT ? 50 : nTimeOut;
    bool const forever = nTimeOut == NMPWAIT_WAIT_FOREVER;
    auto const deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    // A full backlog gives no event to wait on, so it is probed; the gap between probes grows
    // to 50 ms, which keeps a long wait nearly free and a short one short.
    constexpr int firstProbeStepMs = 1;
    constexpr int longestProbeStepMs = 50;
    int probeStepMs = firstProbeStepMs;
    for (;;) {
        int fd;
        DWORD const error = win32::local::connectSocket(name, fd);
        if (error == ERROR_SUCCESS) {
            ::close(fd);
            lastError = ERROR_SUCCESS;
            return TRUE;
        }
        // As on Windows, only a pipe that exists is waited for: no server fails at once.
        if (error != ERROR_PIPE_BUSY) {
            fail(error);
            return FALSE;
        }
        int stepMs = probeStepMs;
        probeStepMs = probeStepMs * 2 < longestProbeStepMs ? probeStepMs * 2 : longestProbeStepMs;
        if (!forever) {
            auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                fail(ERROR_SEM_TIMEOUT);
                return FALSE;
            }
            if (left < stepMs) stepMs = static_cast<int>(left);
        }
        if (currentThread != nullptr) {
            if (waitCancellable(-1, 0, stepMs) == win32::local::Wait::cancelled) {
                fail(ERROR_OPERATION_ABORTED);
                return FALSE;
            }
        } else {
            Sleep(static_cast<DWORD>(stepMs));
        }
    }
}

BOOL SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD lpMaxCollectionCount,
                             LPDWORD lpCollectDataTimeout) {
    // Collection settings concern remote pipes only, and these pipes are byte streams.
    if (lpMaxCollectionCount != nullptr || lpCollectDataTimeout != nullptr ||
        (lpMode != nullptr && (*lpMode & ~PIPE_NOWAIT) != 0)) {
        fail(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SlotUse const slot(acquire(hNamedPipe, Kind::pipe));
    if (!slot) {
        fail(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // As on Windows, changing the state of a client end takes write access.
    if ((slot->access.load(std::memory_order_relaxed) & GENERIC_WRITE) == 0) {
        fail(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (lpMode != nullptr) slot->noWait.store((*lpMode & PIPE_NOWAIT) != 0, std::memory_order_relaxed);
    lastError = ERROR_SUCCESS;
    return TRUE;
}

namespace {

// The checks ReadFile and WriteFile share: the arguments, a live pipe handle opened for
// `access`, and a cancel that landed before the call. An empty use has set the last error.
SlotUse beginPipeIo(HANDLE handle, LPCVOID buffer, DWORD bytes, LPOVERLAPPED overlapped, DWORD access) {
    if (overlapped != nullptr || (buffer == nullptr && bytes > 0)) {
        fail(ERROR_INVALID_PARAMETER);
        return SlotUse(nullptr);
    }
    Slot* const slot = acquire(handle, Kind::pipe);
    if (slot == nullptr) {
        fail(ERROR_INVALID_HANDLE);
        return SlotUse(nullptr);
    }
    DWORD error = ERROR_SUCCESS;
    if ((slot->access.load(std::memory_order_relaxed) & access) == 0) {
        error = ERROR_ACCESS_DENIED;
    } else if (takePendingCancel()) {
        error = ERROR_OPERATION_ABORTED;
    }
    if (error != ERROR_SUCCESS) {
        release(*slot);
        fail(error);
        return SlotUse(nullptr);
    }
    return SlotUse(slot);
}

}  // namespace

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
    SlotUse const slot(beginPipeIo(hFile, lpBuffer, nNumberOfBytesToRead, lpOverlapped, GENERIC_READ));
    if (!slot) return FALSE;
    if (nNumberOfBytesToRead == 0) {
        lastError = ERROR_SUCCESS;
        return TRUE;
    }
    int const fd = slot->fd.load(std::memory_order_relaxed);
    for (;;) {
        ssize_t const got = ::recv(fd, lpBuffer, nNumberOfBytesToRead, MSG_DONTWAIT);
        if (got > 0) {
            if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = static_cast<DWORD>(got);
            lastError = ERROR_SUCCESS;
            return TRUE;
        }
        if (got == 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        if (slot->noWait.load(std::memory_order_relaxed)) {
            fail(ERROR_NO_DATA);
            return FALSE;
        }
        win32::local::Wait const w = waitCancellable(fd, POLLIN, -1);
        if (w == win32::local::Wait::cancelled) {
            fail(ERROR_OPERATION_ABORTED);
            return FALSE;
        }
        if (w != win32::local::Wait::ready) break;
    }
    fail(ERROR_BROKEN_PIPE);
    return FALSE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
    SlotUse const slot(beginPipeIo(hFile, lpBuffer, nNumberOfBytesToWrite, lpOverlapped, GENERIC_WRITE));
    if (!slot) return FALSE;
    int const fd = slot->fd.load(std::memory_order_relaxed);
    auto const* bytes = static_cast<const unsigned char*>(lpBuffer);
    DWORD sent = 0;
    DWORD error = ERROR_SUCCESS;
    while (sent < nNumberOfBytesToWrite) {
        ssize_t const put = ::send(fd, bytes + sent, nNumberOfBytesToWrite - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put > 0) {
            sent += static_cast<DWORD>(put);
            if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = sent;
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (slot->noWait.load(std::memory_order_relaxed)) break;  // what fitted went out
            win32::local::Wait const w = waitCancellable(fd, POLLOUT, -1);
            if (w == win32::local::Wait::ready) continue;
            error = w == win32::local::Wait::cancelled ? ERROR_OPERATION_ABORTED : ERROR_BROKEN_PIPE;
            break;
        }
        error = put < 0 && errno == EPIPE ? ERROR_NO_DATA : ERROR_BROKEN_PIPE;
        break;
    }
    if (error != ERROR_SUCCESS) {
        fail(error);
        return FALSE;
    }
    lastError = ERROR_SUCCESS;
    return TRUE;
}

BOOL CloseHandle(HANDLE hObject) {
    Slot* const slot = acquire(hObject, Kind::none);
    if (slot == nullptr) {
        fail(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!markClosed(*slot)) {
        release(*slot);
        fail(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Wakes a call blocked on this pipe in another thread; the descriptor itself goes when
    // the last such call has left.
    if (slot->kind.load(std::memory_order_relaxed) == Kind::pipe) {
        ::shutdown(slot->fd.load(std::memory_order_relaxed), SHUT_RDWR);
    }
    release(*slot);
    return TRUE;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES /*lpThreadAttributes*/, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                    LPDWORD lpThreadId) {
    if (lpStartAddress == nullptr || (dwCreationFlags & ~STACK_SIZE_PARAM_IS_A_RESERVATION) != 0) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* const thread = new (std::nothrow) ThreadObject;
    if (thread == nullptr) {
        fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    thread->routine = lpStartAddress;
    thread->parameter = lpParameter;
    thread->id = nextThreadId.fetch_add(1, std::memory_order_relaxed);
    thread->cancelFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (thread->cancelFd < 0) {
        delete thread;
        fail(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    HANDLE const handle = allocate(Kind::thread, -1, 0, thread);
    if (handle == nullptr) {
        ::close(thread->cancelFd);
        delete thread;
        fail(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (dwStackSize != 0) {
        std::size_t const page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        std::size_t const least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
        std::size_t size = dwStackSize < least ? least : dwStackSize;
        size = (size + page - 1) / page * page;
        pthread_attr_setstacksize(&attributes, size);
    }
    pthread_t native;
    int const rc = pthread_create(&native, &attributes, threadMain, thread);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        unreference(thread);  // the thread's own reference; closing the handle drops the other
        CloseHandle(handle);
        fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (lpThreadId != nullptr) *lpThreadId = thread->id;
    return handle;
}

namespace {

// An event is an eventfd: set while its count is non-zero. A wait on an auto-reset event
// reads the count back to zero, and only one waiter's read can succeed.
DWORD waitForEvent(Slot& slot, DWORD dwMilliseconds) {
    using Clock = std::chrono::steady_clock;
    int const fd = slot.fd.load(std::memory_order_relaxed);
    bool const forever = dwMilliseconds == INFINITE;
    auto const deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : dwMilliseconds);
    for (;;) {
        int timeoutMs = -1;
        if (!forever) {
            auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            timeoutMs = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd ready{fd, POLLIN, 0};
        int const rc = ::poll(&ready, 1, timeoutMs);
        if (rc < 0 && errno != EINTR) {
            fail(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        if (rc > 0) {
            if (slot.manualReset.load(std::memory_order_relaxed)) return WAIT_OBJECT_0;
            std::uint64_t count;
            if (::read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) return WAIT_OBJECT_0;
        }
        if (rc == 0) return WAIT_TIMEOUT;
    }
}

}  // namespace

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES /*lpEventAttributes*/, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
    // Named events would be shared between processes; nothing here needs one.
    if (lpName != nullptr) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int const fd = ::eventfd(bInitialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        fail(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    HANDLE const handle = allocate(Kind::event, fd, 0, nullptr);
    if (handle == nullptr) {
        ::close(fd);
        fail(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    // Set before anyone but the creator holds the handle.
    std::uint32_t const index = (reinterpret_cast<std::uintptr_t>(handle) >> 1) & (slotCount - 1);
    slots[index].manualReset.store(bManualReset != FALSE, std::memory_order_relaxed);
    lastError = ERROR_SUCCESS;
    return handle;
}

BOOL SetEvent(HANDLE hEvent) {
    SlotUse const slot(acquire(hEvent, Kind::event));
    if (!slot) {
        fail(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::uint64_t const one = 1;
    // Only EAGAIN can fail here (count saturated), and then the event is set already.
    [[maybe_unused]] ssize_t const written = ::write(slot->fd.load(std::memory_order_relaxed), &one, sizeof one);
    return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
    SlotUse const slot(acquire(hEvent, Kind::event));
    if (!slot) {
        fail(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::uint64_t count;
    [[maybe_unused]] ssize_t const got = ::read(slot->fd.load(std::memory_order_relaxed), &count, sizeof count);
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    SlotUse const slot(acquire(hHandle, Kind::none));
    Kind const kind = slot ? slot->kind.load(std::memory_order_relaxed) : Kind::none;
    if (kind != Kind::thread && kind != Kind::event) {
        fail(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    if (kind == Kind::event) return waitForEvent(*slot.operator->(), dwMilliseconds);
    ThreadObject* const thread = slot->thread.load(std::memory_order_relaxed);
    std::unique_lock<std::mutex> lock(thread->mutex);
    if (dwMilliseconds == INFINITE) {
        thread->ended.wait(lock, [thread] { return thread->done; });
        return WAIT_OBJECT_0;
    }
    bool const done =
        thread->ended.wait_for(lock, std::chrono::milliseconds(dwMilliseconds), [thread] { return thread->done; });
    return done ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

namespace {

// How late a server is found at worst when the folder watch misses its socket (a file system
// that reports no events): idle clients look this often instead of ten times a second.
constexpr int serverWatchSafetyMs = 3000;

}  // namespace

DWORD win32::waitForPipeServer(LPCSTR pipeName, HANDLE wake, DWORD pauseMs) {
    std::string_view name;
    if (pipeName != nullptr && win32::local::pipeSocketName(pipeName, name)) {
        SlotUse const slot(acquire(wake, Kind::event));
        if (slot) {
            using win32::local::FolderWait;
            switch (
                win32::local::waitForFolderEntry(name, slot->fd.load(std::memory_order_relaxed), serverWatchSafetyMs)) {
                case FolderWait::woken: return waitForEvent(*slot.operator->(), 0);
                case FolderWait::entryAppeared:
                case FolderWait::timedOut: return WAIT_TIMEOUT;
                case FolderWait::unwatched: break;
            }
        }
    }
    return WaitForSingleObject(wake, pauseMs);
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    SlotUse const slot(acquire(hThread, Kind::thread));
    if (!slot) {
        fail(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpExitCode == nullptr) {
        fail(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ThreadObject* const thread = slot->thread.load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(thread->mutex);
    *lpExitCode = thread->exitCode;
    return TRUE;
}

BOOL CancelSynchronousIo(HANDLE hThread) {
    SlotUse const slot(acquire(hThread, Kind::thread));
    if (!slot) {
        fail(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    ThreadObject* const thread = slot->thread.load(std::memory_order_relaxed);
    thread->cancelPending.store(true, std::memory_order_release);
    std::uint64_t const one = 1;
    // Only EAGAIN can fail here (counter saturated), and then a wake is already pending.
    [[maybe_unused]] ssize_t const written = ::write(thread->cancelFd, &one, sizeof one);
    return TRUE;
}

DWORD GetCurrentThreadId() {
    if (currentThreadId == 0) currentThreadId = nextThreadId.fetch_add(1, std::memory_order_relaxed);
    return currentThreadId;
}

void Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == 0) {
        ::sched_yield();
        return;
    }
    timespec left{static_cast<time_t>(dwMilliseconds / 1000), static_cast<long>(dwMilliseconds % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    auto* const mutex = new (lpCriticalSection->opaque) pthread_mutex_t;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) { pthread_mutex_destroy(mutexOf(lpCriticalSection)); }

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) { pthread_mutex_lock(mutexOf(lpCriticalSection)); }

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    return pthread_mutex_trylock(mutexOf(lpCriticalSection)) == 0 ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) { pthread_mutex_unlock(mutexOf(lpCriticalSection)); }
