// LocalSocket.h on real named pipes. An Fd names an entry in this process's table of pipe ends:
// a connection, a listener (the instances clients connect to next) or an event (a stop).
// Every connection keeps one overlapped read in flight into a buffer of its own and at most one
// overlapped write whose bytes it owns, so that a loop over many of them never blocks on a peer.
#include "transport/LocalSocket.h"

#include <windows.h>

#include <sddl.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "FrameKinds.h"
#include "PipeSecurity.h"

namespace control {

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD chunkBytes = 64 * 1024;
constexpr int maxWaitingInstances = 64;
constexpr std::string_view pipePrefix = R"(\\.\pipe\)";

struct Op {
    Op() { overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~Op() {
        if (overlapped.hEvent != nullptr) CloseHandle(overlapped.hEvent);
    }
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;
    bool done() const { return WaitForSingleObject(overlapped.hEvent, 0) == WAIT_OBJECT_0; }
    OVERLAPPED overlapped{};
    bool pending = false;
};

// An instance of a listener with its connect in flight. The listener's instances share one event:
// which of them has a client is read from each one's own state.
struct Waiting {
    ~Waiting() {
        if (handle == INVALID_HANDLE_VALUE) return;
        DWORD ignored = 0;
        CancelIoEx(handle, &overlapped);
        if (pending) GetOverlappedResult(handle, &overlapped, &ignored, TRUE);
        CloseHandle(handle);
    }
    HANDLE handle = INVALID_HANDLE_VALUE;
    OVERLAPPED overlapped{};
    bool pending = false;
    bool connected = false;
};

struct Entry {
    enum class Kind { connection, listener, event } kind = Kind::connection;
    HANDLE handle = INVALID_HANDLE_VALUE;  // the pipe; for an event, the caller's event
    // connection
    Op read;
    std::vector<std::uint8_t> in = std::vector<std::uint8_t>(chunkBytes);
    std::size_t inStart = 0, inEnd = 0;
    bool ended = false;
    std::atomic<bool> hungUp{false};
    Op write;
    std::vector<std::uint8_t> out;
    bool writeFailed = false;
    // listener
    std::string name;
    DWORD outBufferBytes = chunkBytes;
    std::size_t instances = 1;  // waiting for clients at any time
    std::vector<std::unique_ptr<Waiting>> waiting;
    Op connect;  // only its event, shared by the waiting instances

    ~Entry() {
        waiting.clear();
        if (kind == Kind::event || handle == INVALID_HANDLE_VALUE) return;
        // The system writes into our buffers until each operation is taken back.
        CancelIoEx(handle, nullptr);
        DWORD ignored = 0;
        for (Op* op : {&read, &write}) {
            if (op->pending) GetOverlappedResult(handle, &op->overlapped, &ignored, TRUE);
        }
        CloseHandle(handle);
    }
};

std::mutex tableLock;
std::map<int, std::unique_ptr<Entry>> table;
int nextFd = 3;

int add(std::unique_ptr<Entry> entry) {
    std::lock_guard<std::mutex> hold(tableLock);
    const int fd = nextFd++;
    table.emplace(fd, std::move(entry));
    return fd;
}

Entry* find(int fd, Entry::Kind kind) {
    std::lock_guard<std::mutex> hold(tableLock);
    const auto it = table.find(fd);
    return it == table.end() || it->second->kind != kind ? nullptr : it->second.get();
}

DWORD waitTime(int timeoutMs) { return timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs); }

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::string narrow(const wchar_t* text, int length) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, s.data(), n, nullptr, nullptr);
    return s;
}

// This user's own pipe for a bare name (the control channel): pipe names are global on
// Windows, so the user's SID is part of it.
std::string pipeNameOf(std::string_view name) {
    if (win32::isValidPipeName(name)) return std::string(name);
    std::string full = std::string(pipePrefix) + std::string(name);
    win32::OwnerOnlyDescriptor self;
    wchar_t* sid = nullptr;
    if (self.readUser() && ConvertSidToStringSidW(self.userSid(), &sid)) {
        full += "-" + narrow(sid, -1);
        full.pop_back();  // the terminator the length -1 counted
        LocalFree(sid);
    }
    return full;
}

// Starts the one read a connection keeps in flight; false when the peer is gone.
void startRead(Entry& e) {
    if (e.read.pending || e.ended) return;
    if (!ReadFile(e.handle, e.in.data(), static_cast<DWORD>(e.in.size()), nullptr, &e.read.overlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
        e.ended = true;
        return;
    }
    e.read.pending = true;
}

// Takes a finished read's bytes into the buffer.
void finishRead(Entry& e) {
    if (!e.read.pending || !e.read.done()) return;
    DWORD got = 0;
    const BOOL ok = GetOverlappedResult(e.handle, &e.read.overlapped, &got, FALSE);
    if (!ok && GetLastError() == ERROR_IO_INCOMPLETE) return;
    e.read.pending = false;
    if (ok || GetLastError() == ERROR_MORE_DATA) {
        e.inStart = 0;
        e.inEnd = got;
    } else {
        e.ended = true;
    }
}

// Takes back a finished write; false while it is still in flight.
bool finishWrite(Entry& e) {
    if (!e.write.pending) return true;
    if (!e.write.done()) return false;
    DWORD put = 0;
    const BOOL ok = GetOverlappedResult(e.handle, &e.write.overlapped, &put, FALSE);
    if (!ok && GetLastError() == ERROR_IO_INCOMPLETE) return false;
    e.write.pending = false;
    if (!ok || put != e.out.size()) e.writeFailed = true;
    return true;
}

bool startWrite(Entry& e, const void* data, std::size_t size) {
    e.out.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
    if (!WriteFile(e.handle, e.out.data(), static_cast<DWORD>(e.out.size()), nullptr, &e.write.overlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
        e.writeFailed = true;
        return false;
    }
    e.write.pending = true;
    return true;
}

// Waits for the write in flight; false on time-out.
bool awaitWrite(Entry& e, int timeoutMs) {
    if (!e.write.pending) return true;
    if (WaitForSingleObject(e.write.overlapped.hEvent, waitTime(timeoutMs)) != WAIT_OBJECT_0) return false;
    return finishWrite(e);
}

// One more instance of a listener, with its connect in flight.
DWORD openInstance(Entry& l, bool first) {
    win32::OwnerOnlyDescriptor descriptor;
    if (!descriptor.build()) return GetLastError();
    SECURITY_ATTRIBUTES attributes = descriptor.attributes();
    const DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    const DWORD pipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    auto w = std::make_unique<Waiting>();
    w->handle = CreateNamedPipeW(widen(l.name).c_str(), openMode, pipeMode, PIPE_UNLIMITED_INSTANCES, l.outBufferBytes,
                                 chunkBytes, 0, &attributes);
    if (w->handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return first && error == ERROR_ACCESS_DENIED ? ERROR_ALREADY_EXISTS : error;
    }
    w->overlapped.hEvent = l.connect.overlapped.hEvent;
    for (;;) {
        DWORD error = ERROR_PIPE_CONNECTED;
        if (!ConnectNamedPipe(w->handle, &w->overlapped)) error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            w->pending = true;
        } else if (error == ERROR_PIPE_CONNECTED) {
            w->connected = true;
        } else if (error == ERROR_NO_DATA) {
            // A client came and went before we looked: take the instance back and wait again.
            DisconnectNamedPipe(w->handle);
            continue;
        } else {
            return error;
        }
        l.waiting.push_back(std::move(w));
        return ERROR_SUCCESS;
    }
}

// Tops the listener's waiting instances up to their number; false when none waits.
bool refill(Entry& l) {
    while (l.waiting.size() < l.instances && openInstance(l, false) == ERROR_SUCCESS) {}
    return !l.waiting.empty();
}

// The first waiting instance that has a client, taken out of the listener; instances whose
// client came and went are dropped (refill replaces them). INVALID_HANDLE_VALUE when none.
HANDLE takeConnected(Entry& l) {
    for (auto it = l.waiting.begin(); it != l.waiting.end(); ++it) {
        Waiting& w = **it;
        if (!w.connected && w.pending && HasOverlappedIoCompleted(&w.overlapped)) {
            DWORD ignored = 0;
            w.pending = false;
            w.connected = GetOverlappedResult(w.handle, &w.overlapped, &ignored, FALSE) != FALSE;
            if (!w.connected) {
                l.waiting.erase(it);
                return takeConnected(l);
            }
        }
        if (w.connected) {
            HANDLE const pipe = std::exchange(w.handle, INVALID_HANDLE_VALUE);
            l.waiting.erase(it);
            return pipe;
        }
    }
    return INVALID_HANDLE_VALUE;
}

// True when a waiting instance has a client or its connect has ended.
bool anyConnectDone(const Entry& l) {
    for (const auto& w : l.waiting) {
        if (w->connected || (w->pending && HasOverlappedIoCompleted(&w->overlapped))) return true;
    }
    return false;
}

bool sameProcess(HANDLE pipe) {
    ULONG client = 0;
    return GetNamedPipeClientProcessId(pipe, &client) && client == GetCurrentProcessId();
}

std::unique_ptr<Entry> connectionOf(HANDLE pipe) {
    auto e = std::make_unique<Entry>();
    e->kind = Entry::Kind::connection;
    e->handle = pipe;
    return e;
}

}  // namespace

void Fd::reset() {
    if (fd < 0) return;
    std::unique_ptr<Entry> gone;
    {
        std::lock_guard<std::mutex> hold(tableLock);
        const auto it = table.find(fd);
        if (it != table.end()) {
            gone = std::move(it->second);
            table.erase(it);
        }
    }
    fd = -1;
}

Listener::Result Listener::listen(std::string_view name, std::string& error, int backlog) {
    close();
    const std::string pipe = pipeNameOf(name);
    if (!win32::isValidPipeName(pipe)) {
        error = "cannot listen on " + pipe + ": " + errorInWords(ERROR_INVALID_PARAMETER);
        return Result::failed;
    }
    // Another server's instance, even a busy one, is found by name; this catches it where the
    // first-instance flag is not enforced (Wine), and the flag closes the race on Windows.
    if (WaitNamedPipeW(widen(pipe).c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND) {
        error = "another control application serves " + pipe;
        return Result::alreadyServed;
    }
    auto l = std::make_unique<Entry>();
    l->kind = Entry::Kind::listener;
    l->name = pipe;
    // Toward the plug-in nothing is buffered: a write completes only once the plug-in has read
    // all of it, which is how unreadBytes sees its reads. Elsewhere a reply written just before
    // a close stays in the pipe's buffer for the peer to read.
    if (pipe == wire::readPipeName) l->outBufferBytes = 0;
    // As many instances wait as clients may wait to be accepted: a client that finds none
    // waiting takes the pipe for busy.
    l->instances = static_cast<std::size_t>(std::clamp(backlog, 1, maxWaitingInstances));
    const DWORD rc = openInstance(*l, true);
    if (rc == ERROR_ALREADY_EXISTS) {
        error = "another control application serves " + pipe;
        return Result::alreadyServed;
    }
    if (rc != ERROR_SUCCESS) {
        error = "cannot listen on " + pipe + ": " + errorInWords(rc);
        return Result::failed;
    }
    refill(*l);
    socket = Fd(add(std::move(l)));
    socketPath = pipe;
    return Result::ok;
}

Fd Listener::accept(int timeoutMs) {
    Entry* l = find(socket.get(), Entry::Kind::listener);
    if (l == nullptr) return Fd();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        if (!refill(*l)) return Fd();
        // Reset before the look, so that a client arriving after it sets the event again.
        ResetEvent(l->connect.overlapped.hEvent);
        HANDLE const pipe = takeConnected(*l);
        if (pipe == INVALID_HANDLE_VALUE) {
            const int wait = timeoutMs < 0 ? -1 : remainingMs(deadline);
            if (WaitForSingleObject(l->connect.overlapped.hEvent, waitTime(wait)) != WAIT_OBJECT_0) return Fd();
            continue;
        }
        refill(*l);
        if (thisProcessOnly && !sameProcess(pipe)) {
            CloseHandle(pipe);
            continue;
        }
        return Fd(add(connectionOf(pipe)));
    }
}

void Listener::close() {
    socket.reset();
    socketPath.clear();
}

std::string errorInWords(unsigned long code) {
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string words;
    if (length > 0 && text != nullptr) words = narrow(text, static_cast<int>(length));
    if (text != nullptr) LocalFree(text);
    while (!words.empty() &&
           (words.back() == '\n' || words.back() == '\r' || words.back() == ' ' || words.back() == '.')) {
        words.pop_back();
    }
    if (!words.empty()) return words;
    switch (code) {
        case ERROR_FILE_NOT_FOUND: return "no such pipe";
        case ERROR_ACCESS_DENIED: return "permission denied";
        case ERROR_NOT_ENOUGH_MEMORY: return "out of memory";
        case ERROR_INVALID_PARAMETER: return "the name is too long or not valid";
        case ERROR_ALREADY_EXISTS: return "it is already in use";
        case ERROR_PIPE_BUSY: return "every instance of the pipe is busy";
        case ERROR_BROKEN_PIPE: return "the other end closed the pipe";
        case ERROR_NO_SYSTEM_RESOURCES: return "out of system resources";
        default: return "an unknown system error (code " + std::to_string(code) + ")";
    }
}

Fd connectTo(std::string_view name, ConnectFailure& failure) {
    const std::wstring pipe = widen(pipeNameOf(name));
    const auto deadline = Clock::now() + std::chrono::milliseconds(connectBusyWaitMs);
    for (;;) {
        // Identification only: the server may learn who we are, never act as us.
        HANDLE const h =
            CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            if (!win32::pipeOwnedByThisUser(h)) {
                CloseHandle(h);
                failure = ConnectFailure::foreign;
                return Fd();
            }
            failure = ConnectFailure::none;
            return Fd(add(connectionOf(h)));
        }
        const DWORD error = GetLastError();
        if (error != ERROR_PIPE_BUSY || Clock::now() >= deadline) {
            failure = error == ERROR_PIPE_BUSY       ? ConnectFailure::busy
                      : error == ERROR_ACCESS_DENIED ? ConnectFailure::foreign
                                                     : ConnectFailure::absent;
            return Fd();
        }
        WaitNamedPipeW(pipe.c_str(), static_cast<DWORD>(remainingMs(deadline)));
    }
}

std::string runtimeFolder() { return std::string(pipePrefix); }

// Pipe names carry no folder of their own to be taken.
std::string runtimeFolderProblem() { return {}; }

IoResult readSome(int fd, void* data, std::size_t capacity, std::size_t& received, int timeoutMs) {
    received = 0;
    Entry* e = find(fd, Entry::Kind::connection);
    if (e == nullptr) return IoResult::failed;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        if (e->hungUp.load()) return IoResult::closed;
        if (e->inStart < e->inEnd) {
            const std::size_t n = std::min(capacity, e->inEnd - e->inStart);
            std::memcpy(data, e->in.data() + e->inStart, n);
            e->inStart += n;
            received = n;
            return IoResult::ok;
        }
        startRead(*e);
        if (e->ended) return IoResult::closed;
        const int wait = timeoutMs < 0 ? -1 : remainingMs(deadline);
        if (WaitForSingleObject(e->read.overlapped.hEvent, waitTime(wait)) != WAIT_OBJECT_0) return IoResult::timedOut;
        finishRead(*e);
    }
}

IoResult writeAll(int fd, const void* data, std::size_t size, int timeoutMs) {
    Entry* e = find(fd, Entry::Kind::connection);
    if (e == nullptr) return IoResult::failed;
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    for (;;) {
        if (e->hungUp.load()) return IoResult::closed;
        if (!awaitWrite(*e, timeoutMs)) return IoResult::timedOut;
        if (e->writeFailed) return IoResult::closed;
        if (done == size) return IoResult::ok;
        const std::size_t n = std::min<std::size_t>(chunkBytes, size - done);
        if (!startWrite(*e, p + done, n)) return IoResult::closed;
        done += n;
    }
}

// The plug-in's read pipe has no output buffer: a write stays whole until it is read.
void keepWritesOfOneReadWhole(int) {}

std::size_t unreadBytes(int fd) {
    Entry* e = find(fd, Entry::Kind::connection);
    if (e == nullptr || finishWrite(*e)) return 0;
    return e->out.size();
}

bool waitUntilRead(int fd, int timeoutMs) {
    Entry* e = find(fd, Entry::Kind::connection);
    return e == nullptr || awaitWrite(*e, timeoutMs);
}

IoResult writeBehind(int fd, const void* data, std::size_t size, int timeoutMs) {
    Entry* e = find(fd, Entry::Kind::connection);
    if (e == nullptr) return IoResult::failed;
    if (!awaitWrite(*e, timeoutMs)) return IoResult::timedOut;
    if (e->writeFailed || e->hungUp.load()) return IoResult::closed;
    return startWrite(*e, data, size) ? IoResult::ok : IoResult::closed;
}

long sendSome(int fd, const void* data, std::size_t size) {
    Entry* e = find(fd, Entry::Kind::connection);
    if (e == nullptr) return -1;
    if (!finishWrite(*e)) return 0;
    if (e->writeFailed || e->hungUp.load()) return -1;
    const std::size_t n = std::min<std::size_t>(chunkBytes, size);
    return startWrite(*e, data, n) ? static_cast<long>(n) : -1;
}

bool peerClosed(int fd) {
    Entry* e = find(fd, Entry::Kind::connection);
    if (e == nullptr) return true;
    for (int turn = 0; turn < 4 && !e->ended; ++turn) {
        e->inStart = e->inEnd;
        startRead(*e);
        if (!e->read.done()) break;
        finishRead(*e);
    }
    e->inStart = e->inEnd;
    return e->ended || e->writeFailed;
}

void hangUp(int fd) {
    Entry* e = find(fd, Entry::Kind::connection);
    if (e == nullptr) return;
    e->hungUp.store(true);
    CancelIoEx(e->handle, nullptr);
}

bool waitForActivity(int stopFd, const std::vector<int>& fds, int timeoutMs) {
    Entry* stop = find(stopFd, Entry::Kind::event);
    std::vector<HANDLE> handles;
    if (stop != nullptr) handles.push_back(stop->handle);
    bool ready = false;
    for (const int fd : fds) {
        if (Entry* e = find(fd, Entry::Kind::connection)) {
            // A finished write means room for the next one; a finished read, bytes to take.
            if (e->write.pending && finishWrite(*e)) ready = true;
            finishRead(*e);
            if (e->inStart == e->inEnd) startRead(*e);
            if (e->inStart < e->inEnd || e->ended || e->read.done()) ready = true;
            if (e->read.pending) handles.push_back(e->read.overlapped.hEvent);
            if (e->write.pending) handles.push_back(e->write.overlapped.hEvent);
        } else if (Entry* l = find(fd, Entry::Kind::listener)) {
            refill(*l);
            ResetEvent(l->connect.overlapped.hEvent);
            if (anyConnectDone(*l)) ready = true;
            handles.push_back(l->connect.overlapped.hEvent);
        }
    }
    if (stop != nullptr && WaitForSingleObject(stop->handle, 0) == WAIT_OBJECT_0) return true;
    if (ready || handles.empty()) {
        if (!ready && timeoutMs > 0) Sleep(static_cast<DWORD>(timeoutMs));
        return false;
    }
    // Beyond what one wait can watch, the rest are looked at again after a short wait.
    DWORD wait = waitTime(timeoutMs);
    if (handles.size() > MAXIMUM_WAIT_OBJECTS) {
        handles.resize(MAXIMUM_WAIT_OBJECTS);
        wait = std::min<DWORD>(wait, 5);
    }
    const DWORD woke = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, wait);
    if (woke == WAIT_FAILED) throw std::runtime_error("waiting for the pipes failed: " + errorInWords(GetLastError()));
    return stop != nullptr && WaitForSingleObject(stop->handle, 0) == WAIT_OBJECT_0;
}

Fd reserveDescriptor() { return Fd(); }

bool atDescriptorLimit() { return false; }

int eventDescriptor(void* event) {
    auto e = std::make_unique<Entry>();
    e->kind = Entry::Kind::event;
    e->handle = static_cast<HANDLE>(event);
    return add(std::move(e));
}

void* eventOf(int fd) {
    Entry* e = find(fd, Entry::Kind::event);
    return e != nullptr ? e->handle : nullptr;
}

}  // namespace control
