/*
 * Turns local connections into requests for the control application. After listen succeeds, a
 * caller can wait on the descriptors from connections and call service, which accepts, reads and
 * reports without waiting.
 */
#include "Presence.h"

namespace control {

bool Presence::listen(std::string& error) {
    const auto r = listener.listen(windowClassName, error);
    if (r == Listener::Result::alreadyServed) {
        error = "another control application owns the window class " + std::string(windowClassName);
    }
    return r == Listener::Result::ok;
}

std::vector<int> Presence::connections() const {
    std::vector<int> fds;
    for (const auto& p : peers) fds.push_back(p.fd.get());
    return fds;
}

void Presence::service(const std::function<void(const std::string&)>& onRequest) {
    for (;;) {
        Fd fd = listener.accept(0);
        if (!fd.valid()) break;
        peers.push_back(Peer{std::move(fd), {}});
    }
    for (auto& p : peers) {
        unsigned char buffer[512];
        for (;;) {
            std::size_t got = 0;
            const IoResult r = readSome(p.fd.get(), buffer, sizeof buffer, got, 0);
            // Reads until nothing is left. A closed or failed peer is only marked here, so the
            // loop's iterators stay valid.
            if (r == IoResult::timedOut) break;
            if (r != IoResult::ok) {
                p.fd.reset();
                break;
            }
            p.pending.insert(p.pending.end(), buffer, buffer + got);
        }
        // The bytes' content is not examined; however many arrived, they make one request, even if
        // the peer has since closed.
        if (!p.pending.empty()) {
            onRequest("the plug-in's editor was opened");
            p.pending.clear();
        }
    }
    std::erase_if(peers, [](const Peer& p) { return !p.fd.valid(); });
}

}  // namespace control
