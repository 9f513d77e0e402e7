// The control application's "window": the presence socket named after its window class, where
// the plug-in's editor finds it and posts its message and its bring-forward request.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "LocalSocket.h"

namespace control {

inline constexpr char windowClassName[] = "VELOTHRIXVOICECHANGER";

class Presence {
public:
    bool listen(std::string& error);
    int fd() const { return listener.fd(); }
    std::vector<int> connections() const;
    // Accepts and reads what is waiting; calls `onRequest` with a description of each request.
    void service(const std::function<void(const std::string&)>& onRequest);

private:
    Listener listener;
    struct Peer {
        Fd fd;
        std::vector<unsigned char> pending;
    };
    std::vector<Peer> peers;
};

}  // namespace control
