// A command's connection to the running `velothrix serve`: its control socket, one message
// framed at a time. Used from one thread at a time; hangUp() may come from another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "transport/ControlProtocol.h"
#include "transport/LocalSocket.h"

namespace control {

// One connection to the running serve's control socket. Throws std::runtime_error when no
// serve listens, when it stops answering, or with the text of a failure it answers.
class ControlConnection {
public:
    ControlConnection();

    void send(std::uint8_t type, const void* data, std::size_t size);
    void send(std::uint8_t type, const std::string& text) { send(type, text.data(), text.size()); }

    // The next message; nullopt on time-out or when interrupted (timeoutMs < 0: no time-out).
    std::optional<protocol::Message> receive(int timeoutMs);
    protocol::Message expectReply(int timeoutMs = 10000);
    // Sends one request and answers the reply's text.
    std::string request(std::uint8_t type, const std::string& text = {});

    // Ends the connection from another thread; a receive on it then fails.
    void hangUp();

private:
    Fd fd;
    protocol::MessageReader reader;
};

// Makes Ctrl-C, SIGTERM and SIGHUP (on Windows the console's events) end a receive() that waits
// for ever, so a command that streams can keep what it has.
void catchInterrupts();
// Whether one of those has come.
bool interrupted();

}  // namespace control
