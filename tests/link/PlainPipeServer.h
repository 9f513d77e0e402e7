// Windows only: a pipe server as an independent control application writes one, on plain
// CreateNamedPipeA instances under an owner the test picks (SDDL: "BA", "WD" or a SID string),
// or with default security (no owner given, NULL security attributes). One client at a time:
// it sends each client `greeting`, then keeps what the client sends until it ends the connection.
#pragma once

#include "TestControlApp.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace linktest {

// A descriptor owned by `sddlOwner` that grants this user full access.
class OwnedDescriptor {
public:
    explicit OwnedDescriptor(const std::string& sddlOwner);
    ~OwnedDescriptor();
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
    bool valid() const { return descriptor != nullptr; }
    SECURITY_ATTRIBUTES attributes() const { return {sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE}; }

private:
    PSECURITY_DESCRIPTOR descriptor = nullptr;
};

class PlainPipeServer {
public:
    // No owner: NULL security attributes.
    PlainPipeServer(const char* pipeName, const std::optional<std::string>& sddlOwner, Bytes hello);
    ~PlainPipeServer();
    PlainPipeServer(const PlainPipeServer&) = delete;
    PlainPipeServer& operator=(const PlainPipeServer&) = delete;

    // The first instance is there once the constructor returns.
    bool ready() const { return serving.joinable(); }
    // Connections the client closed from its side.
    std::size_t dropped() const { return droppedByClient.load(); }
    std::size_t bytesReceived() const;
    Bytes received() const;

private:
    enum class Wait { done, failed, stopped };
    enum class Served { dropped, failed, stopped };

    Wait finish(HANDLE pipe, OVERLAPPED& overlapped, BOOL started, DWORD& moved);
    HANDLE createInstance();
    void serve(HANDLE pipe);
    Served serveOne(HANDLE pipe);

    const char* name;
    std::optional<OwnedDescriptor> descriptor;
    Bytes greeting;
    HANDLE stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE ioEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<std::size_t> droppedByClient{0};
    mutable std::mutex lock;
    Bytes got;
    std::thread serving;
};

// This process's user, as a SID string.
std::string thisUserSid();

}  // namespace linktest
