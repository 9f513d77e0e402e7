/*
 * Serves one named pipe from a background thread, one client at a time: it sends each client a
 * fixed greeting, if there is one, and collects what the client writes until it leaves. Owner and
 * access come from a security descriptor built from SDDL text, or from the system's defaults when
 * no owner is given. Pipe calls are overlapped and share one event, as only one is in flight at a
 * time; a second event stops the thread from any wait. The collected bytes are shared with callers
 * under a mutex.
 */
#include "PlainPipeServer.h"

#include <sddl.h>

namespace linktest {

std::string thisUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    // The SID that User.Sid points to lies in this same buffer, behind the structure, hence the
    // extra room.
    alignas(TOKEN_USER) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    const BOOL got = GetTokenInformation(token, TokenUser, user, sizeof user, &size);
    CloseHandle(token);
    char* text = nullptr;
    if (!got || !ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &text)) return {};
    std::string sid(text);
    LocalFree(text);
    return sid;
}

OwnedDescriptor::OwnedDescriptor(const std::string& sddlOwner) {
    // For owner "BA" the text is O:BAD:(A;;GA;;;S-1-...): whoever owns the pipe, this user gets
    // full access.
    const std::string sddl = "O:" + sddlOwner + "D:(A;;GA;;;" + thisUserSid() + ")";
    ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr);
}

OwnedDescriptor::~OwnedDescriptor() { LocalFree(descriptor); }

PlainPipeServer::PlainPipeServer(const char* pipeName, const std::optional<std::string>& sddlOwner, Bytes hello)
    : name(pipeName), greeting(std::move(hello)) {
    if (sddlOwner) descriptor.emplace(*sddlOwner);
    // Made here, not on the thread, so a client can connect as soon as the constructor returns. An
    // invalid descriptor leaves no instance and no thread.
    const HANDLE first = !descriptor || descriptor->valid() ? createInstance() : INVALID_HANDLE_VALUE;
    if (first != INVALID_HANDLE_VALUE) serving = std::thread([this, first] { serve(first); });
}

PlainPipeServer::~PlainPipeServer() {
    SetEvent(stopEvent);
    if (serving.joinable()) serving.join();
    CloseHandle(stopEvent);
    CloseHandle(ioEvent);
}

std::size_t PlainPipeServer::bytesReceived() const {
    std::lock_guard<std::mutex> guard(lock);
    return got.size();
}

Bytes PlainPipeServer::received() const {
    std::lock_guard<std::mutex> guard(lock);
    return got;
}

// One overlapped call's end, or the stop (the call is then taken back).
PlainPipeServer::Wait PlainPipeServer::finish(HANDLE pipe, OVERLAPPED& overlapped, BOOL started, DWORD& moved) {
    // With any other error nothing is in flight, so the event would not be signalled by this call.
    // A call that finished at once does signal it.
    if (!started && GetLastError() != ERROR_IO_PENDING) return Wait::failed;
    HANDLE waits[] = {ioEvent, stopEvent};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIoEx(pipe, &overlapped);
        // Waits until the cancelled call has really ended, since the system may use the caller's
        // OVERLAPPED and buffer, both on the stack, until then.
        GetOverlappedResult(pipe, &overlapped, &moved, TRUE);
        return Wait::stopped;
    }
    return GetOverlappedResult(pipe, &overlapped, &moved, FALSE) ? Wait::done : Wait::failed;
}

HANDLE PlainPipeServer::createInstance() {
    SECURITY_ATTRIBUTES attributes{};
    if (descriptor) attributes = descriptor->attributes();
    return CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE | PIPE_WAIT,
                            PIPE_UNLIMITED_INSTANCES, 64 * 1024, 64 * 1024, 0, descriptor ? &attributes : nullptr);
}

// The next instance is made before a dropped client is counted: a client that comes back at
// once always finds one.
void PlainPipeServer::serve(HANDLE pipe) {
    while (pipe != INVALID_HANDLE_VALUE) {
        const Served served = serveOne(pipe);
        const HANDLE next = served == Served::stopped ? INVALID_HANDLE_VALUE : createInstance();
        CloseHandle(pipe);
        if (served == Served::dropped) droppedByClient.fetch_add(1);
        pipe = next;
    }
}

PlainPipeServer::Served PlainPipeServer::serveOne(HANDLE pipe) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = ioEvent;
    DWORD moved = 0;
    const BOOL connectedAtOnce = ConnectNamedPipe(pipe, &overlapped);
    const DWORD error = connectedAtOnce ? ERROR_SUCCESS : GetLastError();
    // ERROR_NO_DATA: the client came and left before the server looked.
    if (error == ERROR_NO_DATA) return Served::dropped;
    // ERROR_PIPE_CONNECTED means the client came between creation and this call; nothing is
    // pending then, so waiting would hang.
    if (error != ERROR_PIPE_CONNECTED) {
        SetLastError(error);
        const Wait connect = finish(pipe, overlapped, connectedAtOnce, moved);
        if (connect == Wait::stopped) return Served::stopped;
        if (connect == Wait::failed) return Served::failed;
    }
    if (!greeting.empty()) {
        overlapped = OVERLAPPED{};
        overlapped.hEvent = ioEvent;
        const BOOL wrote = WriteFile(pipe, greeting.data(), static_cast<DWORD>(greeting.size()), nullptr, &overlapped);
        // A failed write is passed over: if the client has left, the read below fails and counts
        // it as dropped.
        if (finish(pipe, overlapped, wrote, moved) == Wait::stopped) return Served::stopped;
    }
    for (;;) {
        BYTE buffer[4096];
        overlapped = OVERLAPPED{};
        overlapped.hEvent = ioEvent;
        const BOOL read = ReadFile(pipe, buffer, sizeof buffer, nullptr, &overlapped);
        const Wait outcome = finish(pipe, overlapped, read, moved);
        if (outcome == Wait::stopped) return Served::stopped;
        if (outcome == Wait::failed) return Served::dropped;
        // Locked only after the wait, so callers asking for the bytes are not held up by a silent
        // client.
        std::lock_guard<std::mutex> guard(lock);
        got.insert(got.end(), buffer, buffer + moved);
    }
}

}  // namespace linktest
